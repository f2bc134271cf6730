// P and B streams decoded by ffmpeg and mpeg2dec on moving content: no errors,
// the right pictures in display order, quality close to intra coding at the
// same quantizer, a much smaller stream, and reference pictures that agree with
// the encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// The scheme is the text of the control file; block_match and error_criterion become the -m and -d
// options. The last two members have defaults, so a case names them only when it needs a looser
// limit.
struct predicted_case {
    const char* name;
    std::string scheme;
    int width, height, frames;
    sample::scene_motion motion;
    int block_match, error_criterion;
    // The stream's size at most, in percent of the intra-only stream. Long vectors
    // (r_size 6) spend many bits on motion_r, so their limit is looser.
    int size_percent = 75;
    // ffmpeg predicts skipped B macroblocks with whole-pel vectors unlike
    // mpeg2dec (and this encoder): such B pictures are checked with mpeg2dec only.
    bool b_pictures_with_ffmpeg = true;
};

// Content that moves: a pan by fractions of a pel and an object moving against it.
const sample::scene_motion right_down{24, 8, -40, 12, 14};
const sample::scene_motion left_up{-37, -21, 50, -9, 10};
const sample::scene_motion fast{-70, 46, 33, 0, 12};

const std::string ibbp = "I 5\nB 5 1 0 1 0\nB 5 1 0 1 0\nP 5 1 0\n";
const std::string fine_ibbp = "I 2\nB 2 1 0 1 0\nB 2 1 0 1 0\nP 2 1 0\n";

size_t intra_size_and_quality(const std::string& dir, int quant, std::vector<double>& quality,
                              const std::vector<luma_picture>& sources)
{
    write_file(dir + "/intra.ctl", "I " + std::to_string(quant) + "\n");
    const auto result = run_kavel({"intra.ctl", "frames.txt", "intra.mpg"}, dir);
    // A size of 0 cannot go unnoticed: the callers require the predicted stream to be smaller, and
    // no unsigned size is below 0.
    if (result.exit_status != 0) return 0;
    const auto decoded = decode_with_ffmpeg(dir + "/intra.mpg");
    // Bounded by both lists, so a decoder that returns too few pictures shortens the average
    // instead of causing a read past the end.
    for (size_t i = 0; i < decoded.pictures.size() && i < sources.size(); ++i) {
        quality.push_back(psnr(decoded.pictures[i], sources[i]));
    }
    return read_file(dir + "/intra.mpg").size();
}

double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (const double v : values) sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

void PrintTo(const predicted_case& c, std::ostream* out) { *out << c.name; }

class PredictedStreams : public ::testing::TestWithParam<predicted_case> {};

TEST_P(PredictedStreams, DecodeCleanlyAndMatchTheReconstruction)
{
    const predicted_case& c = GetParam();
    scratch_dir dir;
    const std::string folder = dir.path().string();
    const auto sources = write_scene(folder, image_kind::ppm, c.width, c.height, c.frames, c.motion);
    const auto reconstructions =
        encode_in_process(folder, c.scheme, dir.file("out.mpg"), false, c.block_match, c.error_criterion, true);

    // The program itself writes the same bytes as the library.
    write_file(dir.file("job.ctl"), c.scheme);
    const auto result = run_kavel({"-m" + std::to_string(c.block_match), "-d" + std::to_string(c.error_criterion),
                                   "job.ctl", "frames.txt", "cli.mpg"},
                                  folder);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir.file("cli.mpg")), read_file(dir.file("out.mpg")));
    // -m2 sends its own two matrices, so the decoders' agreement below covers them:
    // load_intra_quantizer_matrix is bit 94 of the sequence header, the
    // non-intra flag bit 95 + 512 after the intra matrix.
    const std::vector<uint8_t> stream = read_file(dir.file("out.mpg"));
    ASSERT_GT(stream.size(), 76u);
    const bool rate_aware = c.block_match == 2;
    EXPECT_EQ((stream[11] & 0x02) != 0, rate_aware);
    const bool non_intra_flag = ((rate_aware ? stream[75] : stream[11]) & 0x01) != 0;
    EXPECT_EQ(non_intra_flag, rate_aware);

    const int padded_width = (c.width + 15) & ~15;
    std::vector<double> quality;
    const char* const decoder_names[] = {"ffmpeg", "mpeg2dec"};
    int decoder_index = 0;
    for (const auto& decoded : {decode_with_ffmpeg(dir.file("out.mpg")), decode_with_mpeg2dec(dir.file("out.mpg"))}) {
        double closest_agreement = 99.0;
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            // Display order: each picture is closest to its own frame.
            size_t best = 0;
            for (size_t j = 1; j < sources.size(); ++j) {
                if (psnr(decoded.pictures[i], sources[j]) > psnr(decoded.pictures[i], sources[best])) best = j;
            }
            EXPECT_EQ(best, i) << "decoded picture " << i;
            quality.push_back(psnr(decoded.pictures[i], sources[i]));
        }
        for (const auto& own : reconstructions) {
            if (own.b_picture && decoder_index == 0 && !c.b_pictures_with_ffmpeg) continue;
            const auto& picture = decoded.pictures[static_cast<size_t>(own.frame_number)];
            const double to_own = psnr(picture, luma_of(own.store, padded_width, c.width, c.height));
            EXPECT_GT(to_own, 55.0) << "picture " << own.frame_number;
            EXPECT_GT(to_own, psnr(picture, sources[static_cast<size_t>(own.frame_number)]) + 5.0);
            closest_agreement = std::min(closest_agreement, to_own);
        }
        ::testing::Test::RecordProperty(std::string("lowest_psnr_to_reconstruction_") + decoder_names[decoder_index++],
                                        std::to_string(closest_agreement));
    }
    std::vector<double> intra_quality;
    const size_t intra_size = intra_size_and_quality(folder, 5, intra_quality, sources);
    // Block match type 2 gives up more quality for bits (its trellis drops
    // levels the intra-only stream keeps), and its size limit holds it to that.
    EXPECT_GT(mean(quality), mean(intra_quality) - (c.block_match == 2 ? 3.5 : 3.0));
    EXPECT_LT(read_file(dir.file("out.mpg")).size() * 100, intra_size * static_cast<size_t>(c.size_percent));
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, PredictedStreams,
    ::testing::Values(
        predicted_case{"ippp", "I 5\nP 5 1 0\nP 5 1 0\nP 5 1 0\n", 160, 112, 8, right_down, 0, 0},
        predicted_case{"ibbp", ibbp, 160, 112, 8, left_up, 0, 0},
        predicted_case{"leading_b_open_groups", "B 5 1 0 1 0\nB 5 1 0 1 0\nI 5\nB 5 1 0 1 0\nB 5 1 0 1 0\nP 5 1 0\n",
                       128, 96, 14, right_down, 0, 0},
        predicted_case{"nine_b_in_a_row", "I 5\n" + [] { std::string b; for (int i = 0; i < 9; ++i) b += "B 5 2 0 2 0\n"; return b; }() + "P 5 2 0\n",
                       112, 80, 13, left_up, 0, 0},
        predicted_case{"last_frame_on_a_b_position", ibbp, 128, 96, 6, right_down, 0, 0},
        predicted_case{"full_pel_vectors", "I 5\nB 5 1 1 1 0\nB 5 1 0 1 1\nP 5 1 1\n", 144, 112, 8, fast, 0, 0, 75, false},
        predicted_case{"r_size_0", "I 5\nB 5 0 0 0 0\nP 5 0 0\n", 128, 96, 7, right_down, 0, 0},
        predicted_case{"r_size_6", "I 5\nB 5 6 0 6 1\nP 5 6 0\n", 128, 96, 10, fast, 0, 0, 90, false},
        predicted_case{"full_search", "I 5\nB 5 1 0 1 0\nP 5 1 0\n", 128, 96, 7, left_up, 1, 0},
        predicted_case{"full_search_full_pel_r_size_6", "I 5\nB 5 6 1 6 1\nP 5 6 1\n", 80, 64, 10, fast, 1, 0, 90, false},
        predicted_case{"squared_criterion", ibbp, 144, 96, 8, fast, 0, 1},
        predicted_case{"full_search_squared", ibbp, 112, 80, 6, right_down, 1, 1},
        predicted_case{"odd_size_99x77", ibbp, 99, 77, 8, left_up, 0, 0},
        // Rate-aware search and decisions.
        predicted_case{"rate_aware_ippp", "I 5\nP 5 1 0\nP 5 1 0\nP 5 1 0\n", 160, 112, 8, right_down, 2, 0},
        predicted_case{"rate_aware_ibbp", ibbp, 160, 112, 8, left_up, 2, 0},
        predicted_case{"rate_aware_open_groups",
                       "B 5 1 0 1 0\nB 5 1 0 1 0\nI 5\nB 5 1 0 1 0\nB 5 1 0 1 0\nP 5 1 0\n", 128, 96, 14,
                       right_down, 2, 0},
        predicted_case{"rate_aware_full_pel", "I 5\nB 5 1 1 1 0\nB 5 1 0 1 1\nP 5 1 1\n", 144, 112, 8, fast, 2, 0},
        predicted_case{"rate_aware_r_size_0_and_6", "I 5\nB 5 0 0 6 0\nP 5 6 0\nB 5 6 1 0 0\nP 5 0 0\n", 128, 96, 10,
                       fast, 2, 0, 90},
        predicted_case{"rate_aware_squared", ibbp, 144, 96, 8, fast, 2, 1},
        predicted_case{"rate_aware_odd_size_99x77", ibbp, 99, 77, 8, left_up, 2, 0},
        // fine enough that B macroblocks take coarser quantizers (macroblock_quant)
        predicted_case{"rate_aware_b_quantizers", fine_ibbp, 160, 112, 8, left_up, 2, 0, 200}),
    [](const ::testing::TestParamInfo<predicted_case>& info) { return std::string(info.param.name); });

// At a fixed quantizer -m2 gives B macroblocks of many levels a coarser
// quantizer where that costs less (I and P pictures keep the row's): ffmpeg
// reports each macroblock's quantizer (-debug qp, twice quant_scale), picture by
// picture. The stream decodes as the reconstruction says: rate_aware_b_quantizers above.
TEST(PredictedStreams, RateAwareBMacroblocksTakeCoarserQuantizers)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 160, 112, 8, left_up);
    write_file(dir.file("job.ctl"), fine_ibbp);
    ASSERT_EQ(run_kavel({"-m2", "job.ctl", "frames.txt", "out.mpg"}, dir.path().string()).exit_status, 0);
    const run_result debug =
        run_program("/usr/bin/ffmpeg", {"-nostdin", "-debug", "qp", "-i", "out.mpg", "-f", "null", "-"}, dir.path().string());
    ASSERT_EQ(debug.exit_status, 0) << debug.err;
    std::istringstream lines(debug.err);
    std::string line;
    char type = 0;
    std::map<char, std::map<int, int>> quantizers;  // picture type: quant_scale, macroblocks
    while (std::getline(lines, line)) {
        const size_t frame = line.find("New frame, type: ");
        if (frame != std::string::npos) {
            type = line[frame + 17];
            continue;
        }
        const size_t values = line.find("] ");
        if (type == 0 || line.find("[mpeg1video") == std::string::npos || values == std::string::npos) continue;
        std::istringstream row(line.substr(values + 2));
        int doubled = 0;
        while (row >> doubled) ++quantizers[type][doubled / 2];
    }
    ASSERT_EQ(quantizers.size(), 3u);
    for (const char anchor : {'I', 'P'}) {
        EXPECT_EQ(quantizers[anchor].size(), 1u) << anchor;
        EXPECT_GT(quantizers[anchor][2], 0) << anchor;
    }
    int coarser = 0;
    for (const auto& [quant_scale, count] : quantizers['B']) {
        EXPECT_TRUE(quant_scale >= 2 && quant_scale <= 4) << quant_scale;
        if (quant_scale > 2) coarser += count;
    }
    EXPECT_GT(coarser, 0);
    EXPECT_GT(quantizers['B'][2], 0);
}

// slice_vertical_position of every slice, picture by picture.
std::vector<std::vector<int>> slice_rows(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<int>> rows;
    // Written as i + 3 < size because size - 3 would wrap around for a stream shorter than four
    // bytes.
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        // Every start code is the bytes 00 00 01 and a code byte. 00 opens a picture and 01 to AF
        // are slices whose code is the macroblock row, counted from 1; sequence and group codes
        // lie above that range and are passed over.
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
        const int code = stream[i + 3];
        if (code == 0x00) rows.emplace_back();
        if (code >= 0x01 && code <= 0xAF && !rows.empty()) rows.back().push_back(code);
    }
    return rows;
}

TEST(PredictedStreams, RateAwareModeWritesOneSlicePerMacroblockRow)
{
    for (const int block_match : {0, 2}) {
        scratch_dir dir;
        write_scene(dir.path().string(), image_kind::ppm, 80, 56, 4, right_down);
        write_file(dir.file("job.ctl"), ibbp);
        ASSERT_EQ(run_kavel({"-m" + std::to_string(block_match), "job.ctl", "frames.txt", "out.mpg"},
                            dir.path().string()).exit_status, 0);
        const auto rows = slice_rows(read_file(dir.file("out.mpg")));
        ASSERT_EQ(rows.size(), 4u);
        // A height of 56 needs four macroblock rows, since 56 / 16 is 3.5. Mode 2 starts a slice
        // in each of them, while mode 0 codes the whole picture as one slice starting in row 1.
        const std::vector<int> expected = block_match == 2 ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{1};
        for (const auto& picture : rows) EXPECT_EQ(picture, expected);
    }
}

TEST(PredictedStreams, SlowPanIsLessThanHalfTheIntraSize)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    // Nothing but the first two motion values is set here, and they are small, so prediction
    // should leave little to code. That justifies a limit of half the intra size, stricter than
    // the table's 75 percent.
    const auto sources = write_scene(folder, image_kind::ppm, 176, 144, 12, {8, 4, 0, 0, 0});
    write_file(dir.file("job.ctl"), "I 5\nB 5 1 0 1 0\nB 5 1 0 1 0\nP 5 1 0\nB 5 1 0 1 0\nB 5 1 0 1 0\nP 5 1 0\n");
    ASSERT_EQ(run_kavel({"job.ctl", "frames.txt", "out.mpg"}, folder).exit_status, 0);
    std::vector<double> intra_quality;
    const size_t intra_size = intra_size_and_quality(folder, 5, intra_quality, sources);
    const size_t size = read_file(dir.file("out.mpg")).size();
    EXPECT_LT(size, intra_size / 2);
    const auto decoded = decode_with_ffmpeg(dir.file("out.mpg"));
    ASSERT_TRUE(decoded.ok) << decoded.errors;
    ASSERT_EQ(decoded.pictures.size(), sources.size());
    std::vector<double> quality;
    for (size_t i = 0; i < sources.size(); ++i) quality.push_back(psnr(decoded.pictures[i], sources[i]));
    EXPECT_GT(mean(quality), mean(intra_quality) - 2.0);
    ::testing::Test::RecordProperty("slow_pan_size_ratio_percent", std::to_string(100 * size / intra_size));
}

// Lists groups and pictures in the order they stand in the stream, so reordering shows up
// directly: P3 before B1 means the later reference was coded first.
std::string coding_layout(const std::vector<uint8_t>& stream)
{
    std::string layout;
    for (const auto& header : read_headers(stream)) {
        if (header.kind == 'G') layout += header.closed_gop ? "Gc " : "Go ";
        if (header.kind == 'P') {
            // picture_type is 1 for I, 2 for P and 3 for B, so it must be in that range to pick a
            // letter.
            layout += "IPB"[header.picture_type - 1];
            layout += std::to_string(header.temporal_reference);
            layout += ' ';
        }
    }
    return layout;
}

TEST(PredictedStreams, CodingOrderAndTemporalReferences)
{
    struct order_case {
        std::string scheme;
        int frames;
        std::string layout;
    };
    const order_case cases[] = {
        {ibbp, 8, "Gc I0 P3 B1 B2 Go I0 P3 B1 B2 "},
        // The last frame lands on a B position and becomes the next P.
        {ibbp, 6, "Gc I0 P3 B1 B2 Go I0 P1 "},
        {"B 5 1 0 1 0\nB 5 1 0 1 0\nI 5\nB 5 1 0 1 0\nB 5 1 0 1 0\nP 5 1 0\n", 10,
         "Gc I0 P3 B1 B2 Go I2 B0 B1 P5 B3 B4 "},
        {"B 5 1 0 1 0\nB 5 1 0 1 0\nI 5\nB 5 1 0 1 0\nB 5 1 0 1 0\nP 5 1 0\n", 9,
         "Gc I0 P3 B1 B2 Go I2 B0 B1 P4 B3 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        scratch_dir dir;
        write_scene(dir.path().string(), image_kind::ppm, 32, 32, c.frames, right_down);
        write_file(dir.file("job.ctl"), c.scheme);
        ASSERT_EQ(run_kavel({"job.ctl", "frames.txt", "out.mpg"}, dir.path().string()).exit_status, 0);
        EXPECT_EQ(coding_layout(read_file(dir.file("out.mpg"))), c.layout);
        const auto decoded = decode_with_ffmpeg(dir.file("out.mpg"));
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        // Checks that the decoder also delivers the end of the stream, where a reference picture
        // coded early is shown last.
        EXPECT_EQ(decoded.pictures.size(), static_cast<size_t>(c.frames));
    }
}


TEST(PredictedStreams, LongSkipRunOnStillContent)
{
    // 42 macroblocks in one row; the P picture repeats the I picture, so all but its
    // first and last macroblock are skipped and the last carries an increment of 41
    // (one macroblock_escape and the code for 8).
    scratch_dir dir;
    // The empty motion sets every value to zero, so both frames hold the same picture.
    const auto sources = write_scene(dir.path().string(), image_kind::ppm, 672, 16, 2, {});
    write_file(dir.file("job.ctl"), "I 3\nP 3 1 0\n");
    const auto result = run_kavel({"-v2", "job.ctl", "frames.txt", "out.mpg"}, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string p_lines = result.out.substr(result.out.find("Encoding frame 1 (P"));
    size_t skipped = 0;
    for (size_t at = p_lines.find(" skipped 0 bits\n"); at != std::string::npos; at = p_lines.find(" skipped 0 bits\n", at + 1)) {
        ++skipped;
    }
    // 672 / 16 = 42 macroblocks, less the first and last of the slice, which MPEG-1 does not allow
    // to be skipped. The last one starts at pel 41 * 16 = 656, and its 23 bits are 18 for the
    // increment, 3 for the type and 1 for each zero vector component.
    EXPECT_EQ(skipped, 40u);
    // The last macroblock: increment 41 (11 + 7 bits), type 001, two zero vector components, no blocks.
    EXPECT_NE(p_lines.find("(656,  0) P CBP:00 FV:  0,  0            23 bits\n"), std::string::npos) << p_lines;

    for (const auto& decoded : {decode_with_ffmpeg(dir.file("out.mpg")), decode_with_mpeg2dec(dir.file("out.mpg"))}) {
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), 2u);
        // Exact equality is right here, unlike the PSNR limits elsewhere: zero vectors without
        // coded blocks copy the reference, so no inverse transform can add a rounding difference.
        EXPECT_EQ(decoded.pictures[1].pels, decoded.pictures[0].pels);
    }
}

}  // namespace
}  // namespace kavel::testing
