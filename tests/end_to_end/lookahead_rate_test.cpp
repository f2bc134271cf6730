// Under -b the lookahead shares the bits by what each picture passes on to the
// pictures that predict from it: the I picture of a static scene is planned
// finer than the same picture followed by pictures that replace it. The
// stream is the same for every thread count, and both decoders take it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

constexpr int width = 96, height = 64, frames = 24;

// Frame 0 a texture; after it the same texture (static) or noise anew in every frame.
std::vector<luma_picture> write_input(const std::string& path, bool static_scene)
{
    std::mt19937 noise(7);
    std::string stream = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip C420jpeg\n";
    std::vector<luma_picture> luma;
    for (int f = 0; f < frames; ++f) {
        luma_picture picture{width, height, std::vector<uint8_t>(width * height)};
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int texture = 128 + ((x * 5 + y * 3) % 32) * 3 - ((x * y) % 17) * 2;
                picture.pels[static_cast<size_t>(y * width + x)] =
                    static_cast<uint8_t>(f == 0 || static_scene ? texture : 64 + static_cast<int>(noise() % 128));
            }
        }
        stream += "FRAME\n" + std::string(picture.pels.begin(), picture.pels.end()) + std::string(width * height / 2, '\x80');
        luma.push_back(picture);
    }
    write_file(path, stream);
    return luma;
}

// The quant_scale of frame 0 in the console lines of -v1.
int first_quantizer(const std::string& out)
{
    const std::string line = "Encoding frame 0 (I,q=";
    const size_t at = out.find(line);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + line.size()));
}

// in.y4m coded by -m2 at the rate (-bN) with one thread into one.mpg, and
// with others into many.mpg: the same stream and console lines.
run_result code_for_every_thread_count(const scratch_dir& dir, const std::string& rate)
{
    const std::string folder = dir.path().string();
    const auto one = run_kavel({"-v1", "-m2", rate, "-j1", "job.ctl", "in.y4m", "one.mpg"}, folder);
    EXPECT_EQ(one.exit_status, 0) << one.err;
    for (const std::string threads : {"-j4", ""}) {
        std::vector<std::string> args = {"-v1", "-m2", rate};
        if (!threads.empty()) args.push_back(threads);
        args.insert(args.end(), {"job.ctl", "in.y4m", "many.mpg"});
        const auto many = run_kavel(args, folder);
        EXPECT_EQ(many.out, one.out) << threads;
        EXPECT_EQ(read_file(dir.file("many.mpg")), read_file(dir.file("one.mpg"))) << threads;
    }
    return one;
}

// Both decoders take one.mpg, every picture; each above 20 dB where it is a picture of the sources.
void expect_decoded(const scratch_dir& dir, const std::vector<luma_picture>& sources, bool like_sources)
{
    for (const auto& decoded : {decode_with_ffmpeg(dir.file("one.mpg")), decode_with_mpeg2dec(dir.file("one.mpg"))}) {
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), sources.size());
        if (like_sources) {
            for (size_t i = 0; i < sources.size(); ++i) EXPECT_GT(psnr(decoded.pictures[i], sources[i]), 20.0) << i;
        }
    }
}

TEST(LookaheadRate, AStaticScenesIPictureIsPlannedFinerThanOneItsSuccessorsReplace)
{
    // sample/constant_rate.ctl
    const std::string scheme =
        "B 16 0 0 0 0\nB 16 0 0 0 0\nI 5\nB 16 0 0 0 0\nB 16 0 0 0 0\nP 10 0 0\nB 16 0 0 0 0\nB 16 0 0 0 0\n"
        "P 10 0 0\nB 16 0 0 0 0\nB 16 0 0 0 0\nP 10 0 0\n";
    int quantizer[2] = {0, 0};
    for (const bool static_scene : {true, false}) {
        SCOPED_TRACE(static_scene ? "static" : "replaced");
        scratch_dir dir;
        const auto sources = write_input(dir.file("in.y4m"), static_scene);
        write_file(dir.file("job.ctl"), scheme);
        const run_result one = code_for_every_thread_count(dir, "-b30");
        quantizer[static_scene ? 0 : 1] = first_quantizer(one.out);
        expect_decoded(dir, sources, static_scene);
    }
    EXPECT_GT(quantizer[0], 0);
    EXPECT_LT(quantizer[0], quantizer[1]);
}

// A texture panning two pels a frame with noise anew in each (the noisy
// pictures' lambda and qualities): the same stream for every thread count,
// and both decoders take it.
TEST(LookaheadRate, ANoisyPanIsTheSameForEveryThreadCount)
{
    std::mt19937 noise(11);
    std::string stream = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip C420jpeg\n";
    std::vector<luma_picture> sources;
    for (int f = 0; f < frames; ++f) {
        luma_picture picture{width, height, std::vector<uint8_t>(width * height)};
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int u = x + 2 * f;
                const int texture = 96 + ((u * 5 + y * 3) % 32) * 2 + ((u / 8 + y / 8) % 2) * 32;
                picture.pels[static_cast<size_t>(y * width + x)] =
                    static_cast<uint8_t>(texture + static_cast<int>(noise() % 17) - 8);
            }
        }
        stream += "FRAME\n" + std::string(picture.pels.begin(), picture.pels.end()) + std::string(width * height / 2, '\x80');
        sources.push_back(picture);
    }
    scratch_dir dir;
    write_file(dir.file("in.y4m"), stream);
    write_file(dir.file("job.ctl"), "B 16 0 0 0 0\nB 16 0 0 0 0\nI 5\nB 16 0 0 0 0\nB 16 0 0 0 0\nP 10 0 0\n");
    code_for_every_thread_count(dir, "-b200");
    expect_decoded(dir, sources, true);
}

}  // namespace
}  // namespace kavel::testing
