// Intra-only and Xing streams decoded by ffmpeg and mpeg2dec: no errors, the
// right pictures in the right order, close to the source and very close to the
// encoder's own reconstruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// One encoder run. The options go first on the command line, and matrices makes the test write two
// matrix files and name them after the options. Sizes such as 99x77 are not multiples of the
// 16-pel macroblock, so the coded picture is larger than the source.
struct intra_case {
    const char* name;
    image_kind kind;
    int width, height, frames;
    std::vector<std::string> options;
    bool matrices;
};

// Each decoded picture is closest to its own source frame.
void expect_display_order(const std::vector<luma_picture>& decoded, const std::vector<luma_picture>& sources)
{
    // The comparison is strict, so equal values keep the lower index. Two identical source frames
    // would make the later one fail, which is why a scene given to this check must change from
    // frame to frame.
    for (size_t i = 0; i < decoded.size(); ++i) {
        size_t best = 0;
        for (size_t j = 1; j < sources.size(); ++j) {
            if (psnr(decoded[i], sources[j]) > psnr(decoded[i], sources[best])) best = j;
        }
        EXPECT_EQ(best, i) << "decoded picture " << i;
    }
}

// Puts the output of both decoders through the same checks. A failing ASSERT returns from this
// function and skips the second decoder, but the calling test goes on.
void check_stream(const std::string& stream, const std::vector<luma_picture>& sources, double minimum_psnr)
{
    for (const auto& decoded : {decode_with_ffmpeg(stream), decode_with_mpeg2dec(stream)}) {
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        // Has to stop here on a mismatch, because the loop below indexes the decoded pictures by
        // source number.
        ASSERT_EQ(decoded.pictures.size(), sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            EXPECT_EQ(decoded.pictures[i].width, sources[i].width);
            EXPECT_EQ(decoded.pictures[i].height, sources[i].height);
            EXPECT_GT(psnr(decoded.pictures[i], sources[i]), minimum_psnr) << "picture " << i;
        }
        if (sources.size() > 1) expect_display_order(decoded.pictures, sources);
    }
}

const sample::scene_motion pan{40, 16, -56, 24, 0};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of a dump of the object's bytes.
void PrintTo(const intra_case& c, std::ostream* out) { *out << c.name; }

class IntraStreams : public ::testing::TestWithParam<intra_case> {};

TEST_P(IntraStreams, DecodeCleanlyAndCloseToTheSource)
{
    const intra_case& c = GetParam();
    scratch_dir dir;
    // The decoded size is compared with the source size, so write_scene has to know about -q to
    // return sources that match the reduced pictures.
    const bool quarter = std::find(c.options.begin(), c.options.end(), "-q") != c.options.end();
    const auto sources = write_scene(dir.path().string(), c.kind, c.width, c.height, c.frames, pan, quarter);
    write_file(dir.file("intra.ctl"), "I 2\n");
    std::vector<std::string> args = c.options;
    if (c.matrices) {
        std::string intra = "99", flat;  // the first value is replaced by 8 in the stream
        // Starts at 1 because the 99 is already value 0, which gives 64 values in all. They grow
        // along rows and columns: i = 9 gives 8 + 1 + 1 = 10, and i = 63 gives 8 + 7 + 7 = 22.
        for (int i = 1; i < 64; ++i) {
            intra += ' ';
            intra += std::to_string(8 + (i % 8) + (i / 8));
        }
        // Rises by one every four values, from 12 at i = 0 to 27 at i = 63, so a matrix read in
        // the wrong order or mixed up with the other one would change the decoded pictures.
        for (int i = 0; i < 64; ++i) flat += std::to_string(12 + i / 4) + " ";
        write_file(dir.file("intra.mat"), intra);
        write_file(dir.file("inter.mat"), flat);
        // The arguments are positional: options, intra matrix, non-intra matrix, then control
        // file, frame list and output.
        args.push_back("intra.mat");
        args.push_back("inter.mat");
    }
    args.insert(args.end(), {"intra.ctl", "frames.txt", "out.mpg"});
    const auto result = run_kavel(args, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // No case passes a -v option, so a successful run must leave both output streams empty.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    check_stream(dir.file("out.mpg"), sources, 40.0);
}

// The last argument turns the case name into part of the test name, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, IntraStreams,
    ::testing::Values(intra_case{"one_macroblock_16x16", image_kind::ppm, 16, 16, 3, {}, false},
                      intra_case{"size_100x100", image_kind::ppm, 100, 100, 3, {}, false},
                      intra_case{"odd_size_99x77", image_kind::ppm, 99, 77, 3, {}, false},
                      intra_case{"cif_352x288", image_kind::ppm, 352, 288, 3, {}, false},
                      intra_case{"pal_720x576", image_kind::ppm, 720, 576, 2, {}, false},
                      intra_case{"targa16", image_kind::targa16, 64, 48, 3, {}, false},
                      intra_case{"targa24_bottom_up", image_kind::targa24_bottom_up, 72, 40, 3, {}, false},
                      intra_case{"targa24_top_down", image_kind::targa24_top_down, 72, 40, 3, {}, false},
                      intra_case{"hsi_raw", image_kind::hsi, 48, 32, 3, {}, false},
                      intra_case{"quarter_resolution", image_kind::ppm, 200, 120, 3, {"-q"}, false},
                      intra_case{"loaded_matrices", image_kind::ppm, 96, 64, 3, {}, true},
                      intra_case{"xing_mode", image_kind::ppm, 96, 64, 4, {"-x"}, false},
                      intra_case{"xing_with_matrices_quarter", image_kind::targa24_bottom_up, 96, 64, 3, {"-x", "-q"}, true}),
    [](const ::testing::TestParamInfo<intra_case>& info) { return std::string(info.param.name); });

TEST(IntraStreams, QualityFallsAsTheQuantizerRises)
{
    scratch_dir dir;
    const auto sources = write_scene(dir.path().string(), image_kind::ppm, 128, 96, 2, pan);
    // Both limits start beyond anything the first round should produce, so quantizer 2 passes and
    // sets the values that quantizer 6 has to stay under.
    double previous = 100.0;
    size_t previous_size = SIZE_MAX;
    // The values must stay in ascending order, since each round is compared with the one before
    // it. Both quality and file size must fall strictly; 31 is the largest quantizer MPEG-1 can
    // code.
    for (const int quant : {2, 6, 16, 31}) {
        SCOPED_TRACE(quant);
        write_file(dir.file("q.ctl"), "I " + std::to_string(quant) + "\n");
        ASSERT_EQ(run_kavel({"q.ctl", "frames.txt", "q.mpg"}, dir.path().string()).exit_status, 0);
        const auto decoded = decode_with_ffmpeg(dir.file("q.mpg"));
        ASSERT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), 2u);
        const double quality = psnr(decoded.pictures[0], sources[0]);
        EXPECT_LT(quality, previous);
        previous = quality;
        const size_t size = read_file(dir.file("q.mpg")).size();
        EXPECT_LT(size, previous_size);
        previous_size = size;
    }
}

TEST(IntraStreams, DecodersAgreeWithTheEncodersReconstruction)
{
    scratch_dir dir;
    const auto sources = write_scene(dir.path().string(), image_kind::ppm, 99, 77, 3, pan);
    const auto reconstructions = encode_in_process(dir.path().string(), "I 3\n", dir.file("own.mpg"));
    ASSERT_EQ(reconstructions.size(), 3u);
    for (const auto& decoded : {decode_with_ffmpeg(dir.file("own.mpg")), decode_with_mpeg2dec(dir.file("own.mpg"))}) {
        ASSERT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const auto own = luma_of(reconstructions[i].store, 112, 99, 77);
            const double to_own = psnr(decoded.pictures[i], own);
            const double to_source = psnr(decoded.pictures[i], sources[i]);
            EXPECT_GT(to_own, 55.0);
            // The relative limit matters as well as the fixed one: a decoder that drifted from the
            // encoder could still look like the source, but would not be 10 dB closer to the
            // reconstruction.
            EXPECT_GT(to_own, to_source + 10.0);
            ::testing::Test::RecordProperty("psnr_decoded_to_reconstruction_" + std::to_string(i), std::to_string(to_own));
        }
    }
}

TEST(IntraStreams, GroupsAndTemporalReferences)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 32, 32, 4, pan);
    write_file(dir.file("i.ctl"), "I 8\n");
    ASSERT_EQ(run_kavel({"i.ctl", "frames.txt", "i.mpg"}, dir.path().string()).exit_status, 0);
    // A scheme of one I entry: every picture is an I picture at temporal reference 0 in a group of its own.
    std::string layout;
    for (const auto& header : read_headers(read_file(dir.file("i.mpg")))) {
        layout += header.kind;
        if (header.kind == 'G') layout += header.closed_gop ? "c" : "o";
        if (header.kind == 'P') layout += std::to_string(header.picture_type) + ":" + std::to_string(header.temporal_reference);
        layout += " ";
    }
    EXPECT_EQ(layout, "S Gc P1:0 Go P1:0 Go P1:0 Go P1:0 E ");
}

TEST(IntraStreams, XingTemporalReferenceWrapsInOneGroup)
{
    scratch_dir dir;
    // Template mode: 1030 frames of one small image.
    write_scene(dir.path().string(), image_kind::ppm, 16, 16, 1, pan);
    // Frame 0 comes from write_scene, so copying starts at 1 and ends with frame1029.ppm, 1030
    // files in all.
    for (int frame = 1; frame < 1030; ++frame) {
        std::filesystem::copy_file(dir.file("frame0.ppm"), dir.file("frame" + std::to_string(frame) + ".ppm"));
    }
    write_file(dir.file("x.ctl"), "I 20\n");
    // With -t0 the template counts from frame0.ppm. No frame count is passed, so the number of
    // pictures has to come from the files found.
    const auto result = run_kavel({"-x", "-t0", "x.ctl", "frame%d.ppm", "x.mpg"}, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    int groups = 0;
    std::vector<int> references;
    for (const auto& header : read_headers(read_file(dir.file("x.mpg")))) {
        if (header.kind == 'G') ++groups;
        if (header.kind == 'P') references.push_back(header.temporal_reference);
    }
    EXPECT_EQ(groups, 1);
    ASSERT_EQ(references.size(), 1030u);
    // temporal_reference is a 10-bit field. With a single group nothing resets it, so it reaches
    // 1023 and starts again at 0: picture 1029 carries 1029 - 1024 = 5.
    EXPECT_EQ(references[1023], 1023);
    EXPECT_EQ(references[1024], 0);
    EXPECT_EQ(references[1029], 5);
}

}  // namespace
}  // namespace kavel::testing
