// An output file that is one of the job's inputs, under any spelling or link,
// ends the job before it is created, and every file stays as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// The output has to stay last, because the expected message is built from args.back().
struct guard_case {
    const char* name;
    std::vector<std::string> args;  // output file last
};

void PrintTo(const guard_case& c, std::ostream* out) { *out << c.name; }

class OutputGuard : public ::testing::TestWithParam<guard_case> {};

TEST_P(OutputGuard, RefusesAnInputAndTouchesNothing)
{
    const guard_case& c = GetParam();
    scratch_dir dir;
    // Four frames give frame0.ppm to frame3.ppm, which the cases and the hard link below refer to
    // by name.
    write_scene(dir.path().string(), image_kind::ppm, 32, 16, 4, {2, 1, -3, 1, 2});
    write_file(dir.file("ip.ctl"), "I 6\nP 7 1 0\n");
    std::string matrix;
    for (int i = 0; i < 64; ++i) matrix += std::to_string(16 + i % 5) + " ";
    write_file(dir.file("intra.mat"), matrix);
    write_file(dir.file("inter.mat"), matrix);
    // The directory must exist before the links are made, and also for sub/../frame2.ppm to
    // resolve at all.
    std::filesystem::create_directory(dir.file("sub"));
    // A hard link is a second name for the same file, with no path leading back to frame3.ppm, so
    // comparing resolved paths cannot reveal it; the file's identity must be compared.
    ASSERT_EQ(::link(dir.file("frame3.ppm").c_str(), dir.file("sub/linked.ppm").c_str()), 0);
    // A relative link target is resolved from the link's own directory, hence the leading ../ to
    // reach ip.ctl.
    std::filesystem::create_symlink("../ip.ctl", dir.file("sub/control.lnk"));

    // Taken after the last setup step and before the run. is_regular_file follows symbolic links,
    // so control.lnk is recorded too, with the bytes of ip.ctl.
    std::map<std::string, std::vector<uint8_t>> before;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) before[entry.path().string()] = read_file(entry.path().string());
    }
    const auto result = run_kavel(c.args, dir.path().string());
    EXPECT_EQ(result.exit_status, 1);
    // The message repeats the output name exactly as typed, not in a resolved form.
    EXPECT_EQ(result.err, "output file " + c.args.back() + " is also an input\n");
    for (const auto& [path, bytes] : before) EXPECT_EQ(read_file(path), bytes) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, OutputGuard,
    ::testing::Values(guard_case{"first_frame", {"-t0", "ip.ctl", "frame%d.ppm", "frame0.ppm"}},
                      guard_case{"later_frame_by_another_path", {"ip.ctl", "frames.txt", "sub/../frame2.ppm"}},
                      guard_case{"later_frame_by_a_hard_link", {"ip.ctl", "frames.txt", "sub/linked.ppm"}},
                      guard_case{"control_file_by_a_symbolic_link", {"ip.ctl", "frames.txt", "sub/control.lnk"}},
                      guard_case{"intra_matrix", {"intra.mat", "ip.ctl", "frames.txt", "intra.mat"}},
                      guard_case{"non_intra_matrix", {"intra.mat", "inter.mat", "ip.ctl", "frames.txt", "inter.mat"}},
                      guard_case{"frame_list", {"-v1", "ip.ctl", "frames.txt", "./frames.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::testing
