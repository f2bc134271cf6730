// Constant-rate streams (-b): the declared rate and buffer, a buffer that never runs
// empty or over in our own check of every picture's vbv_delay and size, clean
// decoding in both decoders with the encoder's own reconstruction, and the rate
// spent on pictures rather than stuffing. The check itself is shown to catch faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "stream_check.h"
#include "support/image_files.h"
#include "support/test_support.h"
#include "vbv_check.h"

namespace kavel::testing {
namespace {

struct rate_case {
    const char* name;
    std::string scheme;
    int width, height, frames;
    int block_match, error_criterion, picture_rate;
    bool xing;
    int kbps;
    int64_t bit_rate;      // declared, bit/s
    int64_t buffer_size;   // declared, bits
    int constrained;
    // The bits of the pictures without stuffing, in percent of the target: at least
    // this much (0 where the rate is beyond what the pictures can use).
    int spent_percent_min;
};

void PrintTo(const rate_case& c, std::ostream* out) { *out << c.name; }

const sample::scene_motion pan{24, 8, -40, 12, 14};
const std::string ibbp = "I 8\nB 12 1 0 1 0\nB 12 1 0 1 0\nP 10 1 0\n";
const std::string group12 =
    "B 12 1 0 1 0\nB 12 1 0 1 0\nI 8\nB 12 1 0 1 0\nB 12 1 0 1 0\nP 10 1 0\nB 12 1 0 1 0\nB 12 1 0 1 0\n"
    "P 10 1 0\nB 12 1 0 1 0\nB 12 1 0 1 0\nP 10 1 0\n";
// sample/constant_rate.ctl, as the README recommends for -b: r_size 0, fine I pictures.
const std::string constant_rate_sample =
    "B 16 0 0 0 0\nB 16 0 0 0 0\nI 5\nB 16 0 0 0 0\nB 16 0 0 0 0\nP 10 0 0\nB 16 0 0 0 0\nB 16 0 0 0 0\n"
    "P 10 0 0\nB 16 0 0 0 0\nB 16 0 0 0 0\nP 10 0 0\n";
constexpr int64_t constrained_buffer = 327680;
constexpr int64_t default_buffer = 112 * 16384;

class RateStreams : public ::testing::TestWithParam<rate_case> {};

TEST_P(RateStreams, KeepTheBufferAndDecodeCleanly)
{
    const rate_case& c = GetParam();
    scratch_dir dir;
    const std::string folder = dir.path().string();
    const auto sources = write_scene(folder, image_kind::ppm, c.width, c.height, c.frames, pan);
    write_file(dir.file("job.ctl"), c.scheme);
    std::vector<std::string> args = {"-v1", "-b" + std::to_string(c.kbps), "-m" + std::to_string(c.block_match),
                                     "-d" + std::to_string(c.error_criterion), "-f" + std::to_string(c.picture_rate)};
    if (c.xing) args.push_back("-x");
    args.insert(args.end(), {"job.ctl", "frames.txt", "out.mpg"});
    const auto result = run_kavel(args, folder);
    ASSERT_EQ(result.exit_status, 0) << result.err;

    const auto stream = read_file(dir.file("out.mpg"));
    const vbv_report report = check_vbv(stream);
    ASSERT_TRUE(report.parsed);
    EXPECT_TRUE(report.constant_rate);
    EXPECT_EQ(report.bit_rate, c.bit_rate);
    EXPECT_EQ(report.buffer_size, c.buffer_size);
    EXPECT_EQ(report.constrained_parameters_flag, c.constrained);
    ASSERT_EQ(report.pictures.size(), static_cast<size_t>(c.frames));
    EXPECT_EQ(report.first_problem, "");
    int64_t picture_bits = 0;
    for (size_t n = 0; n < report.pictures.size(); ++n) {
        // Our vbv_delay is exact, not merely within the tick the check allows.
        EXPECT_EQ(report.pictures[n].vbv_delay, report.pictures[n].expected_delay) << "picture " << n;
        picture_bits += report.pictures[n].bits - report.pictures[n].stuffing_bits;
    }
    // Picture rate code 1 is 24000/1001 pictures per second, code 3 is 25.
    const int64_t target_bits = c.picture_rate == 1 ? int64_t{c.kbps} * 1001 * c.frames / 24
                                                    : int64_t{c.kbps} * 1000 * c.frames / 25;
    EXPECT_GE(picture_bits * 100, target_bits * c.spent_percent_min);
    EXPECT_LE(picture_bits * 100, target_bits * 110);

    // One buffer line after each picture's statistics line at -v1.
    size_t buffer_lines = 0;
    for (size_t at = result.out.find("\n  vbv buffer "); at != std::string::npos;
         at = result.out.find("\n  vbv buffer ", at + 1)) {
        ++buffer_lines;
    }
    EXPECT_EQ(buffer_lines, static_cast<size_t>(c.frames));

    // Both decoders take the stream, and make of every picture what the encoder
    // reconstructed, within what their own inverse DCTs (accurate, not bit-exact)
    // move a pel by.
    const std::vector<decoded_stream> decoders = {decode_with_ffmpeg(dir.file("out.mpg")),
                                                  decode_with_mpeg2dec(dir.file("out.mpg"))};
    for (const auto& decoded : decoders) {
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), sources.size());
        for (size_t i = 0; i < sources.size(); ++i) EXPECT_GT(psnr(decoded.pictures[i], sources[i]), 20.0) << i;
    }
    if (c.xing) return;
    const auto reconstructions = encode_in_process(folder, c.scheme, dir.file("lib.mpg"), false, c.block_match,
                                                   c.error_criterion, true, c.kbps, c.picture_rate);
    EXPECT_EQ(read_file(dir.file("lib.mpg")), stream);
    ASSERT_EQ(reconstructions.size(), sources.size());
    const int padded_width = (c.width + 15) & ~15;
    for (const auto& decoded : decoders) {
        for (const auto& own : reconstructions) {
            const auto& picture = decoded.pictures[static_cast<size_t>(own.frame_number)];
            const double agreement = psnr(picture, luma_of(own.store, padded_width, c.width, c.height));
            EXPECT_GT(agreement, 58.0) << own.frame_number;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateStreams,
    ::testing::Values(
        rate_case{"ibbp_logarithmic_search", ibbp, 96, 64, 30, 0, 0, 3, false, 200, 200000, constrained_buffer, 1, 80},
        rate_case{"ibbp_full_search", ibbp, 96, 64, 30, 1, 1, 3, false, 200, 200000, constrained_buffer, 1, 80},
        rate_case{"ibbp_rate_aware", ibbp, 96, 64, 30, 2, 0, 3, false, 120, 120000, constrained_buffer, 1, 80},
        rate_case{"group_with_leading_b", group12, 176, 144, 30, 0, 0, 3, false, 500, 500000, constrained_buffer, 1, 80},
        rate_case{"sample_control_file", constant_rate_sample, 176, 144, 30, 0, 0, 3, false, 500, 500000, constrained_buffer, 1, 80},
        // A rate the pictures can barely reach: coarse quantizers, pictures coded again.
        rate_case{"starved", "I 8\nP 8 1 0\nP 8 1 0\nP 8 1 0\n", 64, 48, 24, 0, 0, 3, false, 12, 12000, constrained_buffer, 1, 0},
        // Far more rate than the pictures can use: the finest quantizer, clipped
        // levels, and zero-byte stuffing; an odd kbit/s rate rounds up to 400 bit/s.
        rate_case{"flooded", ibbp, 48, 32, 12, 0, 0, 3, false, 4001, 4001200, default_buffer, 0, 0},
        // Vectors beyond f_code 4 leave the constrained parameters, not the buffer.
        rate_case{"long_vectors", "I 8\nP 10 4 0\n", 96, 64, 12, 0, 0, 3, false, 300, 300000, constrained_buffer, 0, 80},
        rate_case{"picture_rate_23_976", ibbp, 96, 64, 24, 0, 0, 1, false, 200, 200000, constrained_buffer, 1, 80},
        rate_case{"xing", "I 8\n", 64, 48, 12, 0, 0, 3, true, 150, 150000, constrained_buffer, 1, 80}),
    [](const ::testing::TestParamInfo<rate_case>& info) { return std::string(info.param.name); });

// A -b stream is reconstructed as a decoder does, so a decoder does not drift
// from the encoder through a chain of P pictures, also where prediction errors
// pass +-128: pels of a static picture of noise flip between dark and bright
// (a prediction error of +-215), too many for intra macroblocks to pay. The
// reconstruction of the control file's jobs (8-bit constants, output clamped
// to -128..127) puts the decoders about 25 dB away, the precise transform with
// that clamp below 50 dB; the decoders' own transforms leave 57-60 dB.
TEST(RateStreams, DecodersFollowTheReconstructionThroughLargePredictionErrors)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    constexpr int width = 96, height = 64, frames = 12;
    std::mt19937 random(30);
    std::vector<uint8_t> pels(width * height);
    for (uint8_t& pel : pels) pel = random() & 1 ? 235 : 20;
    std::string list;
    for (int frame = 0; frame < frames; ++frame) {
        for (int n = 0; n < width * height / 30; ++n) {
            uint8_t& pel = pels[random() % pels.size()];
            pel = static_cast<uint8_t>(255 - pel);
        }
        std::vector<uint8_t> rgb;
        for (uint8_t pel : pels) rgb.insert(rgb.end(), {pel, pel, pel});
        std::string name = std::to_string(frame);
        name += ".ppm";
        write_ppm(dir.file(name), width, height, rgb);
        list += name + "\n";
    }
    write_file(dir.file("frames.txt"), list);
    std::string scheme = "I 4\n";
    for (int n = 1; n < frames; ++n) scheme += "P 4 0 0\n";
    const auto reconstructions = encode_in_process(folder, scheme, dir.file("out.mpg"), false, 0, 0, false, 600);
    ASSERT_EQ(reconstructions.size(), static_cast<size_t>(frames));
    EXPECT_EQ(check_vbv(read_file(dir.file("out.mpg"))).first_problem, "");
    for (const auto& decoded : {decode_with_ffmpeg(dir.file("out.mpg")), decode_with_mpeg2dec(dir.file("out.mpg"))}) {
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(frames));
        for (const auto& own : reconstructions) {
            EXPECT_GT(psnr(decoded.pictures[static_cast<size_t>(own.frame_number)], luma_of(own.store, width, width, height)),
                      50.0)
                << own.frame_number;
        }
    }
}

// Below what the pictures need even at quant_scale 31 with every P and B macroblock
// skipped, the job still ends with a valid stream, says where it underflows, and
// ends with status 1.
TEST(RateStreams, ARateTooLowForThePicturesWarns)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 96, 64, 12, pan);
    write_file(dir.file("job.ctl"), ibbp);
    const auto result = run_kavel({"-b1", "job.ctl", "frames.txt", "out.mpg"}, folder);
    // The stream is complete, but breaks the buffer model it declares: not a success.
    EXPECT_EQ(result.exit_status, 1);
    const vbv_report report = check_vbv(read_file(dir.file("out.mpg")));
    ASSERT_GT(report.underflows, 0);
    EXPECT_EQ(result.err, "warning: " + std::to_string(report.underflows) +
                              " pictures do not fit the buffer at 1 kbit/s; the stream underflows there\n");
    const auto decoded = decode_with_ffmpeg(dir.file("out.mpg"));
    EXPECT_TRUE(decoded.ok) << decoded.errors;
    EXPECT_EQ(decoded.pictures.size(), 12u);
}

// The check finds a wrong vbv_delay, a buffer too small for the stream and a rate
// too low for it, in a stream that passes as written.
// Every picture is counted where it breaks the buffer, on tiny pictures too, where
// the byte that ends a picture is a large part of it: the warning's count is the
// check's, in every mode.
TEST(RateStreams, TheWarningCountsEveryPictureThatUnderflows)
{
    struct tiny_case {
        int width, height;
        std::vector<std::string> options;
    };
    const std::vector<tiny_case> cases = {{44, 1, {"-b1"}}, {44, 1, {"-b3"}}, {164, 68, {"-b21", "-q"}},
                                          {164, 68, {"-b40", "-q"}}};
    int underflowing = 0;
    for (const tiny_case& c : cases) {
        scratch_dir dir;
        const std::string folder = dir.path().string();
        write_scene(folder, image_kind::ppm, c.width, c.height, 12, pan);
        write_file(dir.file("job.ctl"), ibbp);
        for (int mode = 0; mode <= 2; ++mode) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-m" + std::to_string(mode), "job.ctl", "frames.txt", "out.mpg"});
            const auto result = run_kavel(args, folder);
            const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.options[0] +
                                      " -m" + std::to_string(mode);
            const vbv_report report = check_vbv(read_file(dir.file("out.mpg")));
            ASSERT_TRUE(report.parsed) << label;
            EXPECT_EQ(report.overflows, 0) << label;
            if (report.underflows == 0) {
                EXPECT_EQ(result.exit_status, 0) << label << ": " << result.err;
                EXPECT_EQ(result.err, "") << label;
                continue;
            }
            ++underflowing;
            EXPECT_EQ(result.exit_status, 1) << label;
            EXPECT_EQ(result.err, "warning: " + std::to_string(report.underflows) + " pictures do not fit the buffer at " +
                                      c.options[0].substr(2) + " kbit/s; the stream underflows there\n")
                << label;
        }
    }
    EXPECT_GT(underflowing, 0);
}

// Near the lowest rate block match type 2 holds, types 0 and 1 hold it too: where
// a picture does not fit at quant_scale 31 they take the rate-aware level and skip
// decisions after their own search, and the pictures before an I picture leave
// room for it.
TEST(RateStreams, EveryModeHoldsALowRate)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 176, 144, 36, pan);
    write_file(dir.file("job.ctl"), constant_rate_sample);
    for (int mode = 0; mode <= 2; ++mode) {
        // (before, every mode underflowed here)
        const auto result = run_kavel({"-b30", "-m" + std::to_string(mode), "job.ctl", "frames.txt", "out.mpg"}, folder);
        EXPECT_EQ(result.exit_status, 0) << "-m" << mode << ": " << result.err;
        const vbv_report report = check_vbv(read_file(dir.file("out.mpg")));
        EXPECT_EQ(report.pictures.size(), 36u);
        EXPECT_EQ(report.first_problem, "") << "-m" << mode;
        const auto decoded = decode_with_ffmpeg(dir.file("out.mpg"));
        EXPECT_TRUE(decoded.ok) << decoded.errors;
    }
}

// A cut from a flat shot to a detailed one: the first P picture after the cut's
// I picture has no usable plan (its type's complexity is the flat shot's). Coded
// again at that plan's bits with the buffer still more than half full, it came
// out 7 dB below the P picture after it (at quant_scale 4, 42 against 49 dB, in
// both modes). It may now keep the bits the buffer can give.
TEST(RateStreams, TheFirstPPictureAfterACutTakesTheBitsItNeeds)
{
    scratch_dir dir;
    constexpr int width = 176, height = 144, frames = 24, cut = 12, blur = 5;
    std::mt19937 random(7);
    constexpr int texture_width = width + 32, texture_height = height + 32;
    std::vector<int> noise(static_cast<size_t>((texture_width + blur) * (texture_height + blur)));
    for (int& pel : noise) pel = static_cast<int>(random() % 256);
    std::vector<uint8_t> texture(static_cast<size_t>(texture_width * texture_height));
    for (int y = 0; y < texture_height; ++y) {
        for (int x = 0; x < texture_width; ++x) {
            int sum = 0;
            for (int a = 0; a < blur; ++a) {
                for (int b = 0; b < blur; ++b) sum += noise[static_cast<size_t>((y + a) * (texture_width + blur) + x + b)];
            }
            texture[static_cast<size_t>(y * texture_width + x)] =
                static_cast<uint8_t>(std::clamp((sum / (blur * blur) - 128) * 3 + 128, 0, 255));
        }
    }
    std::string stream = "YUV4MPEG2 W176 H144 F25:1 Ip C420jpeg\n";
    std::vector<luma_picture> sources;
    for (int f = 0; f < frames; ++f) {
        luma_picture picture{width, height, std::vector<uint8_t>(width * height)};
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int d = f - cut;
                picture.pels[static_cast<size_t>(y * width + x)] =
                    f < cut ? static_cast<uint8_t>(40 + (x + f) / 2 + y / 2)
                            : texture[static_cast<size_t>((y + d / 2) * texture_width + x + d)];
            }
        }
        stream += "FRAME\n" + std::string(picture.pels.begin(), picture.pels.end()) + std::string(width * height / 2, '\x80');
        sources.push_back(picture);
    }
    write_file(dir.file("in.y4m"), stream);
    write_file(dir.file("job.ctl"), constant_rate_sample);
    for (const std::string mode : {"-m0", "-m2"}) {
        const auto result = run_kavel({"-b1000", mode, "job.ctl", "in.y4m", "out.m1v"}, dir.path().string());
        ASSERT_EQ(result.exit_status, 0) << mode << ": " << result.err;
        EXPECT_EQ(check_vbv(read_file(dir.file("out.m1v"))).first_problem, "") << mode;
        const auto decoded = decode_with_ffmpeg(dir.file("out.m1v"));
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(frames));
        // the cut's I picture is frame 12, its P pictures 15 and 18
        const double first = psnr(decoded.pictures[15], sources[15]);
        const double second = psnr(decoded.pictures[18], sources[18]);
        EXPECT_GT(first, second - 3) << mode;
    }
}

// -p2 codes the job twice: the first pass, quietly and into nothing, records each
// picture's and each row's bits, the second plans the whole sequence with them.
// The stream keeps the buffer and decodes, is the same for every thread count,
// and differs from one pass's; the console lines are one job's.
TEST(RateStreams, TwoPassesPlanFromTheFirst)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 96, 64, 30, pan);
    write_file(dir.file("job.ctl"), constant_rate_sample);
    const auto one = run_kavel({"-b150", "job.ctl", "frames.txt", "one.mpg"}, folder);
    ASSERT_EQ(one.exit_status, 0) << one.err;
    const auto two = run_kavel({"-v1", "-b150", "-p2", "-j1", "job.ctl", "frames.txt", "two.mpg"}, folder);
    ASSERT_EQ(two.exit_status, 0) << two.err;
    const auto threads = run_kavel({"-b150", "-p2", "-j4", "job.ctl", "frames.txt", "threads.mpg"}, folder);
    ASSERT_EQ(threads.exit_status, 0) << threads.err;
    const auto default_threads = run_kavel({"-b150", "-p2", "job.ctl", "frames.txt", "default.mpg"}, folder);
    ASSERT_EQ(default_threads.exit_status, 0) << default_threads.err;
    const auto stream = read_file(dir.file("two.mpg"));
    EXPECT_EQ(read_file(dir.file("threads.mpg")), stream);
    EXPECT_EQ(read_file(dir.file("default.mpg")), stream);
    EXPECT_NE(read_file(dir.file("one.mpg")), stream);
    const vbv_report report = check_vbv(stream);
    EXPECT_EQ(report.pictures.size(), 30u);
    EXPECT_EQ(report.first_problem, "");
    size_t frame_lines = 0;
    for (size_t at = two.out.find("Encoding frame "); at != std::string::npos; at = two.out.find("Encoding frame ", at + 1)) {
        ++frame_lines;
    }
    EXPECT_EQ(frame_lines, 30u);
    const auto decoded = decode_with_ffmpeg(dir.file("two.mpg"));
    EXPECT_TRUE(decoded.ok) << decoded.errors;
    EXPECT_EQ(decoded.pictures.size(), 30u);
}

// -p2's first pass is the one-pass job: the same bytes (it once kept the rows'
// bits to itself, and the rate control did not learn from them how steeply
// the bits of noisy P pictures fall), and its record says how steep they were.
TEST(RateStreams, TheFirstPassIsTheOnePassJob)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    constexpr int width = 176, height = 288, frames = 36;
    std::mt19937 random(11);
    std::string list;
    for (int f = 0; f < frames; ++f) {
        std::string image = "P6\n";
        image.append(std::to_string(width)).append(" ").append(std::to_string(height)).append("\n255\n");
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // a moving texture under noise drawn anew in every frame
                const int texture = 96 + ((x + f) * 7 % 41) + (y * 5 % 23) * 2;
                const auto pel = static_cast<char>(std::clamp(texture + static_cast<int>(random() % 33) - 16, 0, 255));
                image.append(3, pel);
            }
        }
        const std::string name = std::to_string(f) + ".ppm";
        write_file(dir.file(name), image);
        list += name + "\n";
    }
    write_file(dir.file("frames.txt"), list);
    for (const int rate : {700, 900}) {
        encode_in_process(folder, constant_rate_sample, dir.file("one.m1v"), false, 2, 0, false, rate);
        first_pass_record record;
        encode_in_process(folder, constant_rate_sample, dir.file("first.m1v"), false, 2, 0, false, rate, 3, &record);
        EXPECT_TRUE(read_file(dir.file("first.m1v")) == read_file(dir.file("one.m1v"))) << rate;
        EXPECT_EQ(record.pictures.size(), static_cast<size_t>(frames)) << rate;
        EXPECT_GT(record.p_steepness256, 256) << rate;
    }
}

TEST(RateStreams, TwoPassesNeedAFileAndARate)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 32, 32, 3, pan);
    write_file(dir.file("job.ctl"), ibbp);
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<refusal> refusals = {
        {{"-b150", "-p2", "job.ctl", "-", "out.mpg"}, "-p2 reads its input twice: give a file, not a pipe\n"},
        {{"-p2", "job.ctl", "frames.txt", "out.mpg"}, "-p2 plans the bits of a constant rate: give -b too\n"},
        {{"-b150", "-p3", "job.ctl", "frames.txt", "out.mpg"}, "invalid number of passes: -p1 or -p2\n"},
        {{"-b150", "-p0", "job.ctl", "frames.txt", "out.mpg"}, "invalid number of passes: -p1 or -p2\n"},
    };
    for (const refusal& r : refusals) {
        const auto result = run_kavel(r.args, folder, dir.file("frames.txt"));
        EXPECT_EQ(result.exit_status, 1) << r.message;
        EXPECT_EQ(result.err, r.message);
    }
    // -p1 is the default: the same bytes.
    ASSERT_EQ(run_kavel({"-b150", "job.ctl", "frames.txt", "a.mpg"}, folder).exit_status, 0);
    ASSERT_EQ(run_kavel({"-b150", "-p1", "job.ctl", "frames.txt", "b.mpg"}, folder).exit_status, 0);
    EXPECT_EQ(read_file(dir.file("a.mpg")), read_file(dir.file("b.mpg")));
}

TEST(VbvCheck, FindsEachKindOfViolation)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 96, 64, 12, pan);
    write_file(dir.file("job.ctl"), ibbp);
    ASSERT_EQ(run_kavel({"-b300", "job.ctl", "frames.txt", "out.mpg"}, folder).exit_status, 0);
    const auto stream = read_file(dir.file("out.mpg"));
    ASSERT_EQ(check_vbv(stream).first_problem, "");

    std::vector<size_t> pictures;
    for (size_t i = 0; i + 8 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0) pictures.push_back(i);
    }
    ASSERT_GT(pictures.size(), 3u);

    auto delay = stream;  // vbv_delay of picture 3 128 ticks off: bits 13..28 after its start code
    delay[pictures[3] + 6] = static_cast<uint8_t>(delay[pictures[3] + 6] ^ 0x04);
    const vbv_report wrong_delay = check_vbv(delay);
    EXPECT_GT(wrong_delay.delay_mismatches, 0);
    EXPECT_EQ(wrong_delay.underflows + wrong_delay.overflows, 0);

    auto small = stream;  // vbv_buffer_size 1 (16384 bits): bits 51..60 after the start code
    small[4 + 6] = static_cast<uint8_t>((small[4 + 6] & 0xE0) | 0x00);
    small[4 + 7] = static_cast<uint8_t>((small[4 + 7] & 0x07) | 0x08);
    const vbv_report overflowing = check_vbv(small);
    EXPECT_EQ(overflowing.buffer_size, 16384);
    EXPECT_GT(overflowing.overflows, 0);

    auto slow = stream;  // bit_rate a quarter: 188 units in bits 32..49 after the start code
    const uint32_t field = 188;
    slow[4 + 4] = static_cast<uint8_t>(field >> 10);
    slow[4 + 5] = static_cast<uint8_t>((field >> 2) & 0xFF);
    slow[4 + 6] = static_cast<uint8_t>(((field & 3) << 6) | (slow[4 + 6] & 0x3F));
    const vbv_report starving = check_vbv(slow);
    EXPECT_EQ(starving.bit_rate, 75200);
    EXPECT_GT(starving.underflows, 0);

    // A stream of variable rate declares no buffer model to check.
    ASSERT_EQ(run_kavel({"job.ctl", "frames.txt", "vbr.mpg"}, folder).exit_status, 0);
    const vbv_report variable = check_vbv(read_file(dir.file("vbr.mpg")));
    EXPECT_TRUE(variable.parsed);
    EXPECT_FALSE(variable.constant_rate);
}

}  // namespace
}  // namespace kavel::testing
