// Numbered frames (-t): the count stops at the first missing number, and a
// gap before later numbers is named on standard error; the job is otherwise
// the job of the frames before the gap.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scene.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Runs the same numbered-frame job twice, first with frames 1 to 12 alone and then with more files
// beside them, and asks for the same stream and console text both times. Only standard error may
// differ: it must name the first missing frame if a later one exists that the template can
// produce, and stay empty otherwise. Each case supplies a template and the extra names, which the
// helpers below build from the template itself.
struct gap_case {
    const char* name;
    std::string name_template;      // as given to -t1
    std::vector<std::string> files;  // written besides frames 1..12 of the template
    std::string err;
};

// GoogleTest finds this by the argument's namespace and prints the case name with it, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const gap_case& c, std::ostream* out) { *out << c.name; }

// Cuts the conversion out of the template and lets snprintf format it: "f%03d.ppm" with 14 gives
// "f" + "014" + ".ppm". The search for "d" starts at the percent sign, so the first letter of
// "d%d/f.ppm" isn't taken for its end. The template must hold such a conversion, and only the
// first is replaced.
std::string numbered(const std::string& name_template, int number)
{
    const size_t at = name_template.find('%');
    const std::string conversion = name_template.substr(at, name_template.find('d', at) + 1 - at);
    char text[32];
    std::snprintf(text, sizeof text, conversion.c_str(), number);
    return name_template.substr(0, at) + text + name_template.substr(at + conversion.size());
}

std::vector<std::string> numbers(const std::string& name_template, std::initializer_list<int> values)
{
    std::vector<std::string> names;
    for (const int v : values) names.push_back(numbered(name_template, v));
    return names;
}

// The console lines without those that time the run.
std::string untimed(const std::string& out)
{
    std::istringstream lines(out);
    std::string line, kept;
    while (std::getline(lines, line)) {
        // Drops picture lines whole, bit counts included; the comparison of the stream bytes
        // covers what that loses.
        if (line.find("seconds") == std::string::npos && line.rfind("total encoding time", 0) != 0) kept += line + "\n";
    }
    return kept;
}

class FrameNumberGaps : public ::testing::TestWithParam<gap_case> {};

TEST_P(FrameNumberGaps, AreNamedAndTheJobIsThatOfTheFramesBefore)
{
    const gap_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.file("ibp.ctl"), "I 6\nB 8 1 0 1 0\nP 7 1 0\n");
    const auto write_frame = [&](const std::string& name, int frame) {
        // Needed for templates with folders; "d%d/f.ppm" puts every frame into a folder of its
        // own.
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        write_ppm(dir.file(name), 32, 32, sample::render_frame(32, 32, frame, {3, -2, 5, 1, 2}));
    };
    for (int frame = 1; frame <= 12; ++frame) write_frame(numbered(c.name_template, frame), frame);
    // This reference run must come before the extra files are written. Its empty standard error
    // also shows that a plain end of the numbering is no gap.
    const auto before = run_kavel({"-v1", "-t1", "ibp.ctl", c.name_template, "before.mpg"}, dir.path().string());
    ASSERT_EQ(before.exit_status, 0) << before.err;
    ASSERT_EQ(before.err, "");

    // The extra pictures continue the motion from frame 13 whatever their names say; if one were
    // coded, the stream would differ from before.mpg.
    for (size_t k = 0; k < c.files.size(); ++k) write_frame(c.files[k], 13 + static_cast<int>(k));
    const auto result = run_kavel({"-v1", "-t1", "ibp.ctl", c.name_template, "out.mpg"}, dir.path().string());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(untimed(result.out), untimed(before.out));
    EXPECT_TRUE(read_file(dir.file("out.mpg")) == read_file(dir.file("before.mpg")));
}

const std::string gap = "frame f013.ppm is missing; 12 frames coded\n";

// Only the first missing number is named, however many follow: "one_missing" also lacks 21 to 27,
// and "three_missing" lacks 13 to 15. The width in %03d is a minimum, so f1000.ppm does belong to
// the template, while f14.ppm and f0014.ppm don't, as 14 is written f014.ppm. The closing function
// turns case names into test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameNumberGaps,
    ::testing::Values(
        gap_case{"one_missing", "f%03d.ppm", numbers("f%03d.ppm", {14, 15, 16, 17, 18, 19, 20, 28}), gap},
        gap_case{"three_missing", "f%03d.ppm", numbers("f%03d.ppm", {16, 17}), gap},
        gap_case{"a_later_number_wider_than_the_field", "f%03d.ppm", {"f1000.ppm"}, gap},
        gap_case{"in_a_folder", "seq/f%03d.ppm", numbers("seq/f%03d.ppm", {14}),
                 "frame seq/f013.ppm is missing; 12 frames coded\n"},
        gap_case{"numbers_in_folder_names", "d%d/f.ppm", numbers("d%d/f.ppm", {20}),
                 "frame d13/f.ppm is missing; 12 frames coded\n"},
        // names the template cannot give are not frames of the job
        gap_case{"no_gap_among_other_names", "f%03d.ppm", {"f14.ppm", "f0014.ppm", "f014.tga", "g014.ppm", "f000.ppm"},
                 ""},
        gap_case{"no_later_frames", "f%03d.ppm", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::testing
