// The code tables against an independent decoder. A stream that uses every
// run/level code with both signs, every escape form, every motion_code, every
// coded_block_pattern and increments with and without macroblock_escape is
// decoded by ffmpeg; each picture must match a double-precision reconstruction
// of the levels that were written, to within the decoder's IDCT tolerance.
// A swapped or mistyped code moves a coefficient or desynchronises the slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/macroblock_coding.h"
#include "bitstream/stream_headers.h"
#include "bitstream/vlc_tables.h"
#include "support/test_support.h"

namespace kavel::bitstream {
namespace {

// Writes a small video stream with known content, has ffmpeg decode it and compares the decoded
// pictures with ones computed here. stream_builder writes the codes and, in step with them,
// records the levels and vectors of each picture. reconstruct turns such a record into pels
// through dequantize and reference_idct, using the picture ffmpeg decoded before it as the
// prediction. The record and the stream must therefore agree exactly: a change to what is written
// needs the same change to what is recorded. The pictures have to be added in order and finish
// called before the stream is decoded.
constexpr int width = 352;
constexpr int height = 288;
constexpr int macroblocks_across = width / 16;
constexpr int macroblock_count = macroblocks_across * (height / 16);
constexpr int plane_size = width * height;
constexpr int frame_size = plane_size * 3 / 2;

struct run_level {
    int run;
    int level;
};

enum class macroblock_kind { skipped, intra, forward };

// The defaults describe a skipped macroblock in full: a zero vector and no levels, which
// reconstruct turns into a plain copy of the previous picture. The builder can therefore leave the
// record of a skipped macroblock untouched.
struct macroblock_record {
    macroblock_kind kind = macroblock_kind::skipped;
    motion_vector vector;  // whole pels
    std::array<block, 6> levels{};  // all zero where the pattern has no bit; intra DC as reconstructed
};

struct picture_record {
    int quant_scale = 0;
    bool intra = true;
    std::vector<macroblock_record> macroblocks;
};

// Both matrices are flat 16, so the weights drop out of the inverse quantizer.
std::array<int, 64> dequantize(const block& levels, bool intra, int quant_scale)
{
    std::array<int, 64> coefficients{};
    // The intra DC is left at zero here because it does not follow this formula; reconstruct fills
    // it in afterwards.
    for (size_t i = intra ? 1 : 0; i < 64; ++i) {
        const int level = levels[i];
        if (level == 0) continue;
        const int sign = level > 0 ? 1 : -1;
        // With quant_scale 10, an intra level of 3 gives 2 * 3 * 10 = 60, while a non-intra level
        // of -1 gives (-2 - 1) * 10 = -30.
        int value = intra ? 2 * level * quant_scale : (2 * level + sign) * quant_scale;
        // MPEG-1 makes even values odd by moving them one step towards zero, so 60 becomes 59 and
        // -30 becomes -29.
        if ((value & 1) == 0) value -= sign;
        coefficients[i] = std::clamp(value, -2048, 2047);
    }
    return coefficients;
}

// Sums all 64 frequencies for each pel straight from the definition. That is slow, but it shares
// no shortcuts or integer rounding with a fast transform.
std::array<double, 64> reference_idct(const std::array<int, 64>& coefficients)
{
    // basis[8 * position + frequency] = C(frequency) cos((2 position + 1) frequency pi / 16) / 2
    static const std::array<double, 64> basis = [] {
        std::array<double, 64> table{};
        for (int position = 0; position < 8; ++position) {
            for (int frequency = 0; frequency < 8; ++frequency) {
                table[static_cast<size_t>(8 * position + frequency)] =
                    (frequency == 0 ? M_SQRT1_2 : 1.0) * std::cos((2 * position + 1) * frequency * M_PI / 16) / 2;
            }
        }
        return table;
    }();
    std::array<double, 64> pels{};
    for (size_t y = 0; y < 8; ++y) {
        for (size_t x = 0; x < 8; ++x) {
            double sum = 0;
            for (size_t v = 0; v < 8; ++v) {
                // u and x are horizontal, v and y vertical, matching the row order of the
                // coefficients; exchanging them would transpose the block.
                for (size_t u = 0; u < 8; ++u) sum += coefficients[8 * v + u] * basis[8 * x + u] * basis[8 * y + v];
            }
            pels[8 * y + x] = sum;
        }
    }
    return pels;
}

// The level must be positive, since the sign is a separate bit. The caller keeps it to 1 to 40 for
// runs 0 and 1 and to 1 to 5 for runs 2 to 31; nothing here checks the bounds. A length of 0 in
// the entry means that the pair has no code.
vlc_entry coefficient_entry(int run, int level)
{
    const auto m = static_cast<size_t>(level - 1);
    return run < 2 ? coeff_vlc_runs_0_1[static_cast<size_t>(run)][m]
                   : coeff_vlc_runs_2_31[static_cast<size_t>(run - 2)][m];
}

// Opens the stream with its headers on construction, then appends one picture per call. The writer
// and the random generator are shared by all pictures, so changing the number or order of random
// draws changes everything written after that point.
class stream_builder {
public:
    explicit stream_builder(const std::string& file_name)
    {
        open_output(writer, file_name);
        init_bit_writer(writer);
        coding_params params;
        params.horizontal_size = width;
        params.vertical_size = height;
        params.picture_rate = 3;
        // The default intra matrix of MPEG-1 is not flat, so the flat one has to be sent for
        // dequantize to be right.
        params.load_intra_matrix = 1;
        quant_matrix flat;
        flat.fill(16);
        put_sequence_header(writer, params, flat, flat);
        put_gop_header(writer, 0, 1, 3);
    }

    // Every macroblock intra; the AC levels of the blocks walk through pairs in turn.
    void intra_picture(int quant_scale, const std::vector<run_level>& pairs)
    {
        // The reference points into the pictures vector and holds until the next begin_picture,
        // whose push_back may move the records.
        picture_record& picture = begin_picture(quant_scale, true);
        // The picture is a single slice, so the predictors start at zero once and then run on
        // through all its macroblocks.
        std::array<int16_t, 3> dc_predictor{};
        size_t next_pair = 0;
        for (macroblock_record& macroblock : picture.macroblocks) {
            put_address_increment(writer, 1);
            put_bits(writer, 1, 1);  // macroblock_type intra
            macroblock.kind = macroblock_kind::intra;
            write_intra_blocks(macroblock, dc_predictor, [&](block& levels) {
                size_t position = 1;
                for (int k = 0; k < 3; ++k) {
                    const run_level pair = pairs[next_pair % pairs.size()];
                    // A pair that does not fit is not consumed and opens the next block instead:
                    // at position 33 a run of 32 would reach 65, so the block ends there. From
                    // position 1 a run of 62 just fits, so each block takes at least one pair and
                    // none of the pairs can block the list.
                    if (position + static_cast<size_t>(pair.run) > 63) break;
                    position += static_cast<size_t>(pair.run);
                    levels[static_cast<size_t>(zigzag[position++])] = static_cast<int16_t>(pair.level);
                    ++next_pair;
                }
            });
        }
    }

    // Forward-predicted macroblocks with whole-pel vectors (r_size 1), some intra, and
    // skipped runs taken from skip_runs while they last.
    void predicted_picture(std::vector<int>& skip_runs, int& next_pattern)
    {
        picture_record& picture = begin_picture(10, false);
        std::array<int16_t, 3> dc_predictor{};
        motion_vector vector_predictor;
        // skip_run counts the macroblocks skipped since the last written one; skips_wanted counts
        // those still to be skipped.
        int skip_run = 0;
        int skips_wanted = 0;
        for (int index = 0; index < macroblock_count; ++index) {
            macroblock_record& macroblock = picture.macroblocks[static_cast<size_t>(index)];
            const bool first_or_last = index == 0 || index == macroblock_count - 1;
            if (skips_wanted > 0 && !first_or_last) {
                --skips_wanted;
                ++skip_run;
                // Skipping resets both the vector and the DC prediction in a decoder, so the
                // writer has to forget them too. Otherwise the next difference would be taken from
                // a value the decoder no longer holds.
                vector_predictor = {};
                dc_predictor = {0, 0, 0};
                continue;
            }
            // A run must end before the last macroblock, which is never skipped.
            const int skippable = macroblock_count - 2 - index;
            // A run too long for the rest of this picture stays in the list for a later one. At
            // index 394 skippable is 0, so only a run of 0 can still be taken.
            if (!skip_runs.empty() && skip_runs.back() <= skippable) {
                skips_wanted = skip_runs.back();
                skip_runs.pop_back();
            } else {
                skips_wanted = random() % 5 == 0 && skippable > 0 ? 1 : 0;
            }
            // The increment counts from the last written macroblock, so no skips give 1 and a run
            // of 34 gives 35.
            put_address_increment(writer, skip_run + 1);
            skip_run = 0;

            if (random() % 8 == 0) {
                put_bits(writer, 3, 5);  // macroblock_type intra
                macroblock.kind = macroblock_kind::intra;
                write_intra_blocks(macroblock, dc_predictor, [&](block& levels) {
                    // The level lies between -4 and 4 and may be 0, which leaves the block with
                    // its DC alone.
                    levels[static_cast<size_t>(zigzag[1 + random() % 10])] = static_cast<int16_t>(random() % 9) - 4;
                });
                // An intra macroblock has no vector, and the next forward one is predicted from
                // zero.
                vector_predictor = {};
                continue;
            }

            // The DC prediction does not carry across a macroblock that is not intra.
            dc_predictor = {0, 0, 0};
            macroblock.kind = macroblock_kind::forward;
            const int x = 16 * (index % macroblocks_across);
            const int y = 16 * (index / macroblocks_across);
            // Within r_size 1 and inside the picture.
            const auto component = [&](int position, int size) {
                const int wanted = static_cast<int>(random() % 63) - 31;
                // The clamp keeps the 16 by 16 reference area inside the picture: in the leftmost
                // column the horizontal component cannot be negative, and at x = 336 it cannot be
                // positive. reconstruct relies on this, as it reads the previous picture without a
                // bounds check.
                return static_cast<int16_t>(std::clamp(wanted, -position, size - 16 - position));
            };
            macroblock.vector.horizontal = component(x, width);
            macroblock.vector.vertical = component(y, height);
            const bool coded = random() % 6 != 0;
            // Coded macroblocks go through patterns 1 to 63 in turn, across pictures; after 63 of
            // them the count starts again at 1. Uncoded ones do not use up a pattern.
            const int pattern = coded ? 1 + next_pattern++ % 63 : 0;
            put_bits(writer, 1, coded ? 1 : 3);  // forward with coefficients: 1; without: 001
            // The difference can reach 62, beyond what r_size 1 holds directly, and is then folded
            // modulo 64. The r_size must equal the one begin_picture puts in the picture header.
            put_motion_component(writer, macroblock.vector.horizontal - vector_predictor.horizontal, 1);
            put_motion_component(writer, macroblock.vector.vertical - vector_predictor.vertical, 1);
            vector_predictor = macroblock.vector;
            if (!coded) continue;
            put_coded_block_pattern(writer, pattern);
            for (size_t b = 0; b < 6; ++b) {
                // Block 0 has the highest bit, 32, and block 5 the lowest, 1.
                if (!(pattern & (32 >> b))) continue;
                block& levels = macroblock.levels[b];
                size_t position = random() % 4;
                // This level is never zero, and the later ones land further on, so a block whose
                // pattern bit is set has something to code. At position 0 a -1 takes the short
                // first form.
                levels[static_cast<size_t>(zigzag[position])] = static_cast<int16_t>(random() % 2 ? 2 : -1);
                for (int k = 0; k < 2; ++k) {
                    position += 1 + random() % 8;
                    if (position >= 64) break;
                    levels[static_cast<size_t>(zigzag[position])] = static_cast<int16_t>(random() % 7) - 3;
                }
                code_block(writer, levels, static_cast<int>(b), false, dc_predictor);
            }
        }
    }

    void finish()
    {
        put_sequence_end(writer);
        close_output(writer);
    }

    std::vector<picture_record> pictures;

private:
    picture_record& begin_picture(int quant_scale, bool intra)
    {
        picture_params state;
        state.picture_type = intra ? picture_type_i : picture_type_p;
        state.quant_scale = static_cast<int16_t>(quant_scale);
        // With r_size 1 and whole-pel vectors the components reach from -32 to 31 pels, which
        // covers the -31 to 31 that predicted_picture draws.
        state.forward_r_size = 1;
        state.full_pel_forward_vector = 1;
        // The number of records so far serves as the picture's place in the stream, so the header
        // has to be written before the push_back below.
        put_picture_header(writer, static_cast<int>(pictures.size()), state, false);
        put_slice_header(writer, quant_scale);
        pictures.push_back({quant_scale, intra, std::vector<macroblock_record>(macroblock_count)});
        return pictures.back();
    }

    // Draws a DC level for each of the six blocks, lets fill add the AC levels, codes the block
    // and keeps the result in the record. fill must leave levels[0] alone.
    template <typename fill_ac>
    void write_intra_blocks(macroblock_record& macroblock, std::array<int16_t, 3>& dc_predictor, fill_ac fill)
    {
        for (size_t b = 0; b < 6; ++b) {
            block& levels = macroblock.levels[b];
            levels[0] = static_cast<int16_t>(static_cast<int>(random() % 120) - 60);
            fill(levels);
            code_block(writer, levels, static_cast<int>(b), true, dc_predictor);
            // code_block leaves the reconstructed DC in the predictor. Blocks 0 to 3 share entry
            // 0, block 4 has entry 1 and block 5 entry 2.
            levels[0] = dc_predictor[b < 4 ? 0 : b - 3];  // what a decoder reconstructs
        }
    }

    bit_writer writer;
    std::mt19937 random{2024};
};

// Reconstructs a picture as a decoder would, predicting from the decoder's own previous
// picture so that rounding differences do not build up. Chrominance only for intra pictures.
std::vector<uint8_t> reconstruct(const picture_record& picture, const uint8_t* previous)
{
    std::vector<uint8_t> frame(frame_size, 128);
    for (int index = 0; index < macroblock_count; ++index) {
        const macroblock_record& macroblock = picture.macroblocks[static_cast<size_t>(index)];
        const int x = 16 * (index % macroblocks_across);
        const int y = 16 * (index / macroblocks_across);
        const bool intra = macroblock.kind == macroblock_kind::intra;
        for (int b = 0; b < 6; ++b) {
            if (b >= 4 && !picture.intra) continue;
            const block& levels = macroblock.levels[static_cast<size_t>(b)];
            std::array<int, 64> coefficients = dequantize(levels, intra, picture.quant_scale);
            // The DC basis product is 1/8, so the factor 8 cancels: a level of 0 becomes 1024 and
            // gives pels of 128.
            if (intra) coefficients[0] = 8 * (128 + levels[0]);
            const std::array<double, 64> residual = reference_idct(coefficients);
            const int stride = b < 4 ? width : width / 2;
            const int left = b < 4 ? x + 8 * (b % 2) : x / 2;
            const int top = b < 4 ? y + 8 * (b / 2) : y / 2;
            // The planes lie one after another as in yuv420p, with block 4's plane after the
            // luminance and block 5's a quarter of plane_size later.
            const int plane = b < 4 ? 0 : (b == 4 ? plane_size : plane_size * 5 / 4);
            for (int row = 0; row < 8; ++row) {
                for (int column = 0; column < 8; ++column) {
                    double value = residual[static_cast<size_t>(8 * row + column)];
                    // previous is null for the first picture, which is allowed because that
                    // picture is intra and does not get here. A skipped macroblock has no residual
                    // and a zero vector, so it copies.
                    if (!intra) {
                        value += previous[(top + row + macroblock.vector.vertical) * stride + left + column +
                                          macroblock.vector.horizontal];
                    }
                    frame[static_cast<size_t>(plane + (top + row) * stride + left + column)] =
                        static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(value)), 0, 255));
                }
            }
        }
    }
    return frame;
}

TEST(decoder_cross_check, every_code_decodes_as_intended)
{
    const std::string ffmpeg = "/usr/bin/ffmpeg";
    if (!std::filesystem::exists(ffmpeg)) GTEST_SKIP() << "ffmpeg is not installed";

    std::vector<run_level> table_pairs;
    for (int run = 0; run < 32; ++run) {
        for (int level = 1; level <= (run < 2 ? 40 : 5); ++level) {
            if (coefficient_entry(run, level).length == 0) continue;
            table_pairs.push_back({run, level});
            table_pairs.push_back({run, -level});
        }
    }
    // The pairs sit on the edges of the coding: 41 is one past the last level coded for run 0, 127
    // and 128 lie on either side of the longer escape, and 62 is the longest run an intra block
    // can hold after its DC.
    const std::vector<run_level> escaped_pairs = {{0, 41},  {3, 127}, {0, -127}, {5, 128}, {0, -128}, {9, 200},
                                                  {1, -200}, {0, 255}, {2, -255}, {1, 19}, {2, -6},  {31, 2},
                                                  {32, 1},  {40, -3}, {62, 1},   {17, -2}};
    // Increments 1 to 35 and across two escapes, consumed from the back.
    std::vector<int> skip_runs = {99, 67, 66, 65};
    for (int run = 34; run >= 0; --run) skip_runs.push_back(run);

    kavel::testing::scratch_dir scratch;
    const std::string stream = scratch.file("codes.mpg");
    const std::string decoded = scratch.file("codes.yuv");
    stream_builder builder(stream);
    // The low quant_scale keeps large levels in range: 255 gives 2 * 255 * 2 = 1020, whereas a
    // scale of 10 would give 5100 and be clipped to 2047, hiding the level.
    builder.intra_picture(2, escaped_pairs);
    builder.intra_picture(10, table_pairs);
    int next_pattern = 0;
    for (int i = 0; i < 5; ++i) builder.predicted_picture(skip_runs, next_pattern);
    builder.finish();
    // Confirms that the five pictures had room for all the planned skip runs and for each pattern
    // at least once; without this a shorter stream could pass while testing less.
    ASSERT_TRUE(skip_runs.empty());
    ASSERT_GE(next_pattern, 63);

    const auto result = kavel::testing::run_program(
        ffmpeg, {"-v", "error", "-y", "-i", stream, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                 decoded});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // ffmpeg can report damaged data and still exit with 0, so its error output has to be empty as
    // well.
    EXPECT_EQ(result.err, "");
    const std::vector<uint8_t> frames = kavel::testing::read_file(decoded);
    ASSERT_EQ(frames.size(), builder.pictures.size() * frame_size);

    for (size_t p = 0; p < builder.pictures.size(); ++p) {
        const picture_record& picture = builder.pictures[p];
        const uint8_t* actual = frames.data() + p * frame_size;
        // The frame just before this one in ffmpeg's output is the reference, not the picture
        // computed here.
        const std::vector<uint8_t> expected = reconstruct(picture, p > 0 ? actual - frame_size : nullptr);
        const size_t compared = picture.intra ? frame_size : plane_size;
        int worst = 0;
        for (size_t i = 0; i < compared; ++i) worst = std::max(worst, std::abs(expected[i] - actual[i]));
        EXPECT_LE(worst, 2) << "picture " << p;
    }
}

}  // namespace
}  // namespace kavel::bitstream
