// --scene-cuts: a frame that does not predict from the one before becomes an I
// picture that opens a closed group, the B frames held back before it coded
// against the frame before the cut; without the option the control file's order
// stands. With -b the buffer holds across the cut in every mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene.h"
#include "stream_check.h"
#include "support/image_files.h"
#include "support/test_support.h"
#include "vbv_check.h"

namespace kavel::testing {
namespace {

constexpr int width = 96, height = 64, frames = 24;
const std::string group12 =
    "B 12 1 0 1 0\nB 12 1 0 1 0\nI 8\nB 12 1 0 1 0\nB 12 1 0 1 0\nP 10 1 0\nB 12 1 0 1 0\nB 12 1 0 1 0\n"
    "P 10 1 0\nB 12 1 0 1 0\nB 12 1 0 1 0\nP 10 1 0\n";

// Two shots: a pan over the scene, then from frame `cut` on the scene turned
// upside down and inverted, panning the other way. Luminance from the green
// channel, chrominance flat.
std::vector<luma_picture> write_two_shots(const std::string& path, int cut)
{
    const sample::scene_motion first{24, 8, -40, 12, 14}, second{-16, 12, 30, -10, 10};
    std::string stream = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip C420jpeg\n";
    std::vector<luma_picture> luma;
    for (int f = 0; f < frames; ++f) {
        const bool after = f >= cut;
        const std::vector<uint8_t> rgb = sample::render_frame(width, height, after ? f - cut : f, after ? second : first);
        luma_picture picture{width, height, std::vector<uint8_t>(width * height)};
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t g = rgb[3 * static_cast<size_t>((after ? height - 1 - y : y) * width + x) + 1];
                picture.pels[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(after ? 255 - g : g);
            }
        }
        stream += "FRAME\n" + std::string(picture.pels.begin(), picture.pels.end()) + std::string(width * height / 2, '\x80');
        luma.push_back(picture);
    }
    write_file(path, stream);
    return luma;
}

struct coded_picture {
    int frame;  // display number
    int type;
    bool group_start, closed;
};

// The pictures in coding order, with the group each opens.
std::vector<coded_picture> coding_order(const std::vector<uint8_t>& stream)
{
    std::vector<coded_picture> pictures;
    int group_first = 0, frames_before = 0;
    bool group_start = false, closed = false;
    for (const stream_header& header : read_headers(stream)) {
        if (header.kind == 'G') {
            group_first = frames_before;
            group_start = true;
            closed = header.closed_gop != 0;
        } else if (header.kind == 'P') {
            pictures.push_back({group_first + header.temporal_reference, header.picture_type, group_start, closed});
            group_start = false;
            ++frames_before;
        }
    }
    return pictures;
}

TEST(SceneCuts, TheFirstFrameOfAShotOpensAClosedGroup)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    constexpr int cut = 8;
    const auto sources = write_two_shots(dir.file("in.y4m"), cut);
    write_file(dir.file("g.ctl"), group12);
    for (const bool constant_rate : {false, true}) {
        SCOPED_TRACE(constant_rate ? "-b300" : "fixed quantizers");
        std::vector<std::string> args = {"--scene-cuts", "g.ctl", "in.y4m", "cut.mpg"};
        if (constant_rate) args.insert(args.begin(), "-b300");
        const auto run = run_kavel(args, folder);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const auto stream = read_file(dir.file("cut.mpg"));
        const std::vector<coded_picture> order = coding_order(stream);
        ASSERT_EQ(order.size(), static_cast<size_t>(frames));
        // I0 P3 B1 B2 P6 B4 B5, then frame 7, held back as a B frame, made a
        // P picture before the cut; the cut an I picture opening a closed
        // group, the scheme from its I entry on (its leading B entries at 18
        // and 19 open the next group before I20).
        const std::vector<int> frames_expected = {0, 3, 1, 2, 6, 4, 5, 7, 8, 11, 9, 10, 14, 12,
                                                  13, 17, 15, 16, 20, 18, 19, 23, 21, 22};
        const std::vector<int> types_expected = {1, 2, 3, 3, 2, 3, 3, 2, 1, 2, 3, 3, 2, 3, 3, 2, 3, 3, 1, 3, 3, 2, 3, 3};
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i].frame, frames_expected[i]) << i;
            EXPECT_EQ(order[i].type, types_expected[i]) << i;
            EXPECT_EQ(order[i].group_start, i == 0 || i == 8 || i == 18) << i;
        }
        EXPECT_TRUE(order[8].closed);
        EXPECT_FALSE(order[18].closed);
        if (constant_rate) {
            const vbv_report report = check_vbv(stream);
            EXPECT_EQ(report.first_problem, "");
            EXPECT_EQ(report.pictures.size(), static_cast<size_t>(frames));
        }
        for (const auto& decoded : {decode_with_ffmpeg(dir.file("cut.mpg")), decode_with_mpeg2dec(dir.file("cut.mpg"))}) {
            EXPECT_TRUE(decoded.ok) << decoded.errors;
            ASSERT_EQ(decoded.pictures.size(), sources.size());
            for (size_t i = 0; i < sources.size(); ++i) EXPECT_GT(psnr(decoded.pictures[i], sources[i]), 25.0) << i;
        }
    }
    // From a pipe (the frames looked at are held until they are coded) the same bytes.
    const auto pipe = run_kavel({"--scene-cuts", "g.ctl", "-", "pipe.mpg"}, folder, dir.file("in.y4m"));
    ASSERT_EQ(pipe.exit_status, 0) << pipe.err;
    ASSERT_EQ(run_kavel({"--scene-cuts", "g.ctl", "in.y4m", "cut.mpg"}, folder).exit_status, 0);
    EXPECT_EQ(read_file(dir.file("pipe.mpg")), read_file(dir.file("cut.mpg")));
    // Frame files are not looked at: the option asks for a y4m input.
    write_ppm(dir.file("f.ppm"), 16, 16, std::vector<uint8_t>(16 * 16 * 3, 90));
    write_file(dir.file("frames.txt"), "f.ppm\n");
    const auto list = run_kavel({"--scene-cuts", "g.ctl", "frames.txt", "list.mpg"}, folder);
    EXPECT_EQ(list.exit_status, 1);
    EXPECT_EQ(list.err, "--scene-cuts needs a y4m input\n");

    // Without the option the control file's order stands: I pictures at 0, 12
    // and 23 (the last frame is never a held-back B frame), none at the cut.
    ASSERT_EQ(run_kavel({"g.ctl", "in.y4m", "plain.mpg"}, folder).exit_status, 0);
    std::vector<int> intra;
    for (const coded_picture& picture : coding_order(read_file(dir.file("plain.mpg")))) {
        if (picture.type == 1) intra.push_back(picture.frame);
    }
    EXPECT_EQ(intra, (std::vector<int>{0, 12, 23}));
}

// A cut in the held-back B frames that would open the next group (the group
// header goes out with a group's first anchor): they stay in the group before,
// the last of them its P picture, and the cut opens a closed group. Every mode
// holds the buffer at a low rate across the cut.
TEST(SceneCuts, ACutInTheBFramesThatWouldOpenAGroupAndEveryModeAtALowRate)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    constexpr int cut = 11;
    write_two_shots(dir.file("in.y4m"), cut);
    // The group of 12 from frame 0: I0 ... P9, then B10 would open the next
    // group (B10 B11 I12), and the cut falls on frame 11.
    write_file(dir.file("g.ctl"), group12);
    const std::vector<int> frames_expected = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 10, 11, 14, 12,
                                              13, 17, 15, 16, 20, 18, 19, 23, 21, 22};
    // (under -b the last frame, 23, is a P picture of the second group, not an I picture)
    const std::vector<int> types_expected = {1, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 1, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3};
    for (int mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE("-m" + std::to_string(mode));
        const auto run = run_kavel({"-b60", "-m" + std::to_string(mode), "--scene-cuts", "g.ctl", "in.y4m", "cut.mpg"}, folder);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        const auto stream = read_file(dir.file("cut.mpg"));
        const std::vector<coded_picture> order = coding_order(stream);
        ASSERT_EQ(order.size(), static_cast<size_t>(frames));
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i].frame, frames_expected[i]) << i;
            EXPECT_EQ(order[i].type, types_expected[i]) << i;
            EXPECT_EQ(order[i].group_start, i == 0 || i == 11) << i;
        }
        EXPECT_TRUE(order[11].closed);
        EXPECT_EQ(check_vbv(stream).first_problem, "");
        const auto decoded = decode_with_ffmpeg(dir.file("cut.mpg"));
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        EXPECT_EQ(decoded.pictures.size(), static_cast<size_t>(frames));
    }
}

// The scheme's I picture at 12 would serve two frames before the cut at 14: it
// becomes a P picture, the B frames before it stay in the first group, and the
// cut opens the second one. Near the lowest rate the -m2 stream of the two I
// pictures so close together underflowed.
TEST(SceneCuts, AnIPictureJustBeforeACutBecomesAPPicture)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    constexpr int cut = 14;
    write_two_shots(dir.file("in.y4m"), cut);
    write_file(dir.file("g.ctl"), group12);
    const auto run = run_kavel({"--scene-cuts", "g.ctl", "in.y4m", "cut.mpg"}, folder);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<coded_picture> order = coding_order(read_file(dir.file("cut.mpg")));
    ASSERT_EQ(order.size(), static_cast<size_t>(frames));
    // I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 P13 | I14 ...
    const std::vector<int> frames_expected = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11, 13, 14};
    const std::vector<int> types_expected = {1, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 1};
    for (size_t i = 0; i < frames_expected.size(); ++i) {
        EXPECT_EQ(order[i].frame, frames_expected[i]) << i;
        EXPECT_EQ(order[i].type, types_expected[i]) << i;
        EXPECT_EQ(order[i].group_start, i == 0 || i == 14) << i;
    }
    EXPECT_TRUE(order[14].closed);
    const auto decoded = decode_with_ffmpeg(dir.file("cut.mpg"));
    EXPECT_TRUE(decoded.ok) << decoded.errors;
    EXPECT_EQ(decoded.pictures.size(), static_cast<size_t>(frames));
}

}  // namespace
}  // namespace kavel::testing
