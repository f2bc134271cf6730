// The sequence header's pel_aspect_ratio: --aspect, a y4m stream's A field, and
// square pels otherwise; ffmpeg picks the same code for the same aspect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// A y4m stream of two flat 4:2:0 frames with the given A field (none when empty).
std::string flat_y4m(int width, int height, const std::string& aspect)
{
    std::string stream = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip" +
                         (aspect.empty() ? "" : " A" + aspect) + " C420jpeg\n";
    for (int f = 0; f < 2; ++f) {
        stream += "FRAME\n";
        stream.append(static_cast<size_t>(width * height), static_cast<char>(90 + 20 * f));
        stream.append(static_cast<size_t>(width * height / 2), static_cast<char>(128));
    }
    return stream;
}

// pel_aspect_ratio of the sequence header at the start of an elementary stream.
int pel_aspect_ratio_of(const std::vector<uint8_t>& stream)
{
    return stream.size() > 7 ? stream[7] >> 4 : -1;
}

struct aspect_case {
    const char* name;
    const char* input;  // "y4m" or "ppm"
    std::string a_field;
    std::vector<std::string> options;
    const char* ffmpeg_aspect;  // ffmpeg's -aspect for the same display, or "" to compare with the A field alone
    int code;
};

class PelAspectRatio : public ::testing::TestWithParam<aspect_case> {};

TEST_P(PelAspectRatio, IsTheNearestCodeAsFfmpegChoosesIt)
{
    const aspect_case& c = GetParam();
    scratch_dir dir;
    const std::string path = dir.path().string();
    write_file(dir.file("s.ctl"), "I 3\nP 4 1 0\n");
    std::string input = "in.y4m";
    if (std::string(c.input) == "ppm") {
        write_scene(path, image_kind::ppm, 64, 48, 2, {1, 0, 2, 1, 0});
        input = "frames.txt";
    } else {
        write_file(dir.file("in.y4m"), flat_y4m(64, 48, c.a_field));
    }
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"s.ctl", input, "out.m1v"});
    const auto run = run_kavel(args, path);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(pel_aspect_ratio_of(read_file(dir.file("out.m1v"))), c.code);

    if (std::string(c.input) == "y4m") {
        const std::string aspect = *c.ffmpeg_aspect ? std::string(" -aspect ") + c.ffmpeg_aspect : "";
        const auto ffmpeg = run_program(
            "/bin/sh", {"-c", "ffmpeg -nostdin -v error -i in.y4m -c:v mpeg1video" + aspect + " -y ff.m1v"}, path);
        ASSERT_EQ(ffmpeg.exit_status, 0) << ffmpeg.err;
        EXPECT_EQ(pel_aspect_ratio_of(read_file(dir.file("ff.m1v"))), c.code);
    }
}

INSTANTIATE_TEST_SUITE_P(
    OptionFieldAndSquare, PelAspectRatio,
    ::testing::Values(aspect_case{"y4m_A128_117_is_625_line", "y4m", "128:117", {}, "", 8},
                      aspect_case{"y4m_A1_1_is_square", "y4m", "1:1", {}, "", 1},
                      aspect_case{"y4m_unknown_A0_0_is_square", "y4m", "0:0", {}, "", 1},
                      aspect_case{"y4m_without_A_is_square", "y4m", "", {}, "", 1},
                      aspect_case{"option_over_the_A_field", "y4m", "128:117", {"--aspect=16:9"}, "16:9", 4},
                      aspect_case{"option_on_y4m_wide", "y4m", "1:1", {"--aspect=2:1"}, "2:1", 2},
                      aspect_case{"quarter_resolution_keeps_the_pel_shape", "y4m", "128:117", {"-q"}, "", 8},
                      aspect_case{"ppm_stays_square", "ppm", "", {}, "", 1},
                      aspect_case{"option_on_ppm", "ppm", "", {"--aspect=2:1"}, "", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::testing
