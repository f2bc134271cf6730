// Macroblock-layer codes: DC differences, run/level codes and escapes,
// address increments, motion codes, coded_block_pattern and whole blocks,
// decoded back by a reference reader.
#include "bitstream/macroblock_coding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bit_string.h"
#include "bitstream/vlc_tables.h"
#include "common/fatal_error.h"
#include "support/test_support.h"

namespace kavel::bitstream {
namespace {

using testing::without_blanks;
using testing::written_bits;

// Checks the macroblock-layer coders in several independent ways. Tables of cases compare written
// bits with literal bit strings; bit_reader and the decode functions read random blocks and motion
// differences back; and the reference functions spell the codes out as text for exhaustive
// comparison. The last tests look at the writer itself: its bit offsets, buffer growth, the bits
// left by a fatal level, and whether coding in place equals coding apart and copying. The reader
// and the reference functions take their codes from the same tables as the coders, so a wrong
// table entry shows up only in the literal strings.
struct coding_case {
    const char* behaviour;
    std::function<void(bit_writer&)> write;
    const char* bits;
};

// Each case gets a fresh writer, so it starts on a byte boundary with nothing before it. Blanks in
// the expected text only separate the parts of a code for the reader and are removed before
// comparing.
void expect_bits(const std::vector<coding_case>& cases)
{
    for (const coding_case& example : cases) {
        SCOPED_TRACE(example.behaviour);
        bit_writer writer;
        init_bit_writer(writer);
        example.write(writer);
        EXPECT_EQ(written_bits(writer), without_blanks(example.bits));
    }
}

// Returns a text of its own when nothing is thrown, so that a missing failure shows up as a
// message that does not match.
std::string fatal_message_of(const std::function<void(bit_writer&)>& write)
{
    bit_writer writer;
    init_bit_writer(writer);
    try {
        write(writer);
    } catch (const fatal_exit& failure) {
        return failure.message;
    }
    return "no fatal error";
}

TEST(macroblock_coding, dc_differences)
{
    // The size is the number of bits in the magnitude, and a negative difference is stored as
    // 2^size - 1 - magnitude. So -5 has size 3 and the bits of 7 - 5 = 2, which is 010, and -128
    // has size 8 and the bits of 127.
    expect_bits({
        {"zero_is_size_0_alone", [](bit_writer& w) { put_dc_luminance(w, 0); }, "100"},
        {"zero_chrominance", [](bit_writer& w) { put_dc_chrominance(w, 0); }, "00"},
        {"minus_5_is_size_3_and_2", [](bit_writer& w) { put_dc_luminance(w, -5); }, "101 010"},
        {"minus_5_chrominance", [](bit_writer& w) { put_dc_chrominance(w, -5); }, "110 010"},
        {"plus_1", [](bit_writer& w) { put_dc_luminance(w, 1); }, "00 1"},
        {"minus_1", [](bit_writer& w) { put_dc_luminance(w, -1); }, "00 0"},
        {"plus_255_size_8", [](bit_writer& w) { put_dc_luminance(w, 255); }, "1111110 11111111"},
        {"minus_255_size_8", [](bit_writer& w) { put_dc_luminance(w, -255); }, "1111110 00000000"},
        {"plus_128_chrominance", [](bit_writer& w) { put_dc_chrominance(w, 128); }, "11111110 10000000"},
        {"minus_128_chrominance", [](bit_writer& w) { put_dc_chrominance(w, -128); }, "11111110 01111111"},
    });
    // 255 is the largest magnitude, with size 8; one more on either side is fatal and is not
    // clamped at this level.
    EXPECT_EQ(fatal_message_of([](bit_writer& w) { put_dc_luminance(w, 256); }), "DC value out of range (256)\n");
    EXPECT_EQ(fatal_message_of([](bit_writer& w) { put_dc_chrominance(w, -256); }), "DC value out of range (-256)\n");
}

TEST(macroblock_coding, coefficients_and_escapes)
{
    // In a non-intra block's first code, 10 means +1 because the block cannot end there; later the
    // same bits end the block, so run 0 with level 1 takes the longer 11 and a sign. An escape is
    // 000001, six bits of run and then the level in 8 bits, or in 16 once the magnitude passes
    // 127. There the first byte gives the sign and the second the low byte, so -255 becomes
    // 10000000 00000001.
    expect_bits({
        {"first_run_0_minus_1_is_short_form", [](bit_writer& w) { put_first_coefficient(w, 0, -1); }, "11"},
        {"first_run_0_plus_1_is_short_form", [](bit_writer& w) { put_first_coefficient(w, 0, 1); }, "10"},
        {"later_run_0_minus_1", [](bit_writer& w) { put_coefficient(w, 0, -1); }, "11 1"},
        {"later_run_0_plus_1", [](bit_writer& w) { put_coefficient(w, 0, 1); }, "11 0"},
        {"first_other_pairs_use_dct_coeff_next", [](bit_writer& w) { put_first_coefficient(w, 0, 2); }, "0100 0"},
        {"first_run_1_level_1", [](bit_writer& w) { put_first_coefficient(w, 1, -1); }, "011 1"},
        {"run_0_level_40_has_a_code", [](bit_writer& w) { put_coefficient(w, 0, 40); }, "0000 0000 0010 000 0"},
        {"run_1_level_18_has_a_code", [](bit_writer& w) { put_coefficient(w, 1, 18); }, "0000 0000 0001 0000 0"},
        {"run_31_level_1_has_a_code", [](bit_writer& w) { put_coefficient(w, 31, -1); }, "0000 0000 0001 1011 1"},
        {"run_0_level_41_escapes", [](bit_writer& w) { put_coefficient(w, 0, 41); }, "000001 000000 00101001"},
        {"run_1_level_19_escapes", [](bit_writer& w) { put_coefficient(w, 1, 19); }, "000001 000001 00010011"},
        {"run_2_level_6_escapes", [](bit_writer& w) { put_coefficient(w, 2, 6); }, "000001 000010 00000110"},
        {"run_32_escapes", [](bit_writer& w) { put_coefficient(w, 32, 1); }, "000001 100000 00000001"},
        {"run_63_escapes", [](bit_writer& w) { put_coefficient(w, 63, -1); }, "000001 111111 11111111"},
        {"escaped_127_in_8_bits", [](bit_writer& w) { put_coefficient(w, 0, 127); }, "000001 000000 01111111"},
        {"escaped_minus_127_in_8_bits", [](bit_writer& w) { put_coefficient(w, 0, -127); }, "000001 000000 10000001"},
        {"escaped_128_in_16_bits", [](bit_writer& w) { put_coefficient(w, 0, 128); },
         "000001 000000 00000000 10000000"},
        {"escaped_minus_128_in_16_bits", [](bit_writer& w) { put_coefficient(w, 0, -128); },
         "000001 000000 10000000 10000000"},
        {"escaped_255", [](bit_writer& w) { put_coefficient(w, 0, 255); }, "000001 000000 00000000 11111111"},
        {"escaped_minus_255", [](bit_writer& w) { put_coefficient(w, 0, -255); }, "000001 000000 10000000 00000001"},
    });
}

// The run must be 0 to 63 and the level nonzero with a magnitude up to 255. Both coders have to
// refuse the same pairs with the same text, including the first-coefficient form with its
// shortcut.
TEST(macroblock_coding, coefficients_out_of_range_are_fatal)
{
    const struct {
        int run;
        int level;
        const char* message;
    } cases[] = {
        {0, 256, "AC value out of range (rl=0, val=256)\n"},
        {0, -256, "AC value out of range (rl=0, val=-256)\n"},
        {64, 1, "AC value out of range (rl=64, val=1)\n"},
        {-1, 1, "AC value out of range (rl=-1, val=1)\n"},
        {3, 0, "AC value out of range (rl=3, val=0)\n"},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(fatal_message_of([&](bit_writer& w) { put_coefficient(w, example.run, example.level); }),
                  example.message);
        EXPECT_EQ(fatal_message_of([&](bit_writer& w) { put_first_coefficient(w, example.run, example.level); }),
                  example.message);
    }
}

TEST(macroblock_coding, address_increments_motion_and_pattern)
{
    // Each escape stands for 33, so 41 is one escape and the code for 8, and 67 is two escapes and
    // the code for 1. For motion with r_size 2, f is 4 and a delta of 5 gives code (5 - 1) / 4 + 1
    // = 2 with remainder 0 in two bits. With r_size 0, -17 is outside -16 to 15 and is folded by
    // 32 to 15.
    expect_bits({
        {"increment_1", [](bit_writer& w) { put_address_increment(w, 1); }, "1"},
        {"increment_33_needs_no_escape", [](bit_writer& w) { put_address_increment(w, 33); }, "0000 0011 000"},
        {"increment_34_is_escape_and_1", [](bit_writer& w) { put_address_increment(w, 34); }, "0000 0001 000  1"},
        {"increment_41_is_escape_and_8", [](bit_writer& w) { put_address_increment(w, 41); },
         "0000 0001 000  0000 111"},
        {"increment_67_is_two_escapes_and_1", [](bit_writer& w) { put_address_increment(w, 67); },
         "0000 0001 000  0000 0001 000  1"},
        {"motion_zero_is_one_bit", [](bit_writer& w) { put_motion_component(w, 0, 3); }, "1"},
        {"r_size_0_folds_minus_17_to_15", [](bit_writer& w) { put_motion_component(w, -17, 0); }, "0000 0011 01 0"},
        {"r_size_0_folds_16_to_minus_16", [](bit_writer& w) { put_motion_component(w, 16, 0); }, "0000 0011 00 1"},
        {"r_size_2_delta_5_is_code_2_and_r_0", [](bit_writer& w) { put_motion_component(w, 5, 2); }, "001 0  00"},
        {"r_size_1_delta_minus_3", [](bit_writer& w) { put_motion_component(w, -3, 1); }, "001 1  0"},
        {"r_size_1_delta_minus_4", [](bit_writer& w) { put_motion_component(w, -4, 1); }, "001 1  1"},
        {"pattern_60", [](bit_writer& w) { put_coded_block_pattern(w, 60); }, "111"},
        {"pattern_63", [](bit_writer& w) { put_coded_block_pattern(w, 63); }, "0011 00"},
        {"pattern_1_is_block_5_alone", [](bit_writer& w) { put_coded_block_pattern(w, 1); }, "0101 1"},
    });
}

// Reads bits back the way a decoder does, with code books built from the tables.
struct bit_reader {
    std::string bits;
    size_t position = 0;

    // Takes the most significant bit first. Reading past the end throws from at(), so a code that
    // is cut short fails the test instead of yielding zeros.
    uint32_t read(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) value = value * 2 + (bits.at(position++) == '1' ? 1 : 0);
        return value;
    }
    bool next_is(const std::string& code) const { return bits.compare(position, code.size(), code) == 0; }

    // The codes are prefix-free, so at most one entry can match and the order of the map does not
    // matter. An entry of length 0 would become an empty text that matches everywhere, so it must
    // be kept out of the book.
    template <typename value>
    value read_code(const std::map<std::string, value>& book)
    {
        for (const auto& [code, decoded] : book) {
            if (next_is(code)) {
                position += code.size();
                return decoded;
            }
        }
        ADD_FAILURE() << "no code matches at bit " << position;
        // Moving to the end stops further codes from being read out of step with the stream.
        position = bits.size();
        return value{};
    }
};

// Gives the code with its leading zeros, which the length supplies and the number alone would
// lose.
std::string code_text(vlc_entry entry)
{
    std::string text;
    for (int bit = entry.length - 1; bit >= 0; --bit) text += ((entry.code >> bit) & 1) ? '1' : '0';
    return text;
}

// Undoes the coding without undoing the fold: the result is the small difference, and adding a
// multiple of 32f is left to the caller. Magnitude 2 with r_size 2 and remainder 0 gives (2 - 1) *
// 4 + 0 + 1 = 5.
int decode_motion_delta(bit_reader& reader, int r_size)
{
    std::map<std::string, int> magnitudes;
    for (int m = 0; m <= 16; ++m) magnitudes[code_text(motion_code_vlc[static_cast<size_t>(m)])] = m;
    const int magnitude = reader.read_code(magnitudes);
    // Zero has neither a sign nor remainder bits, so reading on would eat into the next code.
    if (magnitude == 0) return 0;
    const bool negative = reader.read(1) == 1;
    const int f = 1 << r_size;
    const int r = r_size > 0 ? static_cast<int>(reader.read(r_size)) : 0;
    const int little = f == 1 ? magnitude : (magnitude - 1) * f + r + 1;
    return negative ? -little : little;
}

TEST(macroblock_coding, every_motion_difference_decodes_to_itself_modulo_32f)
{
    for (int r_size = 0; r_size <= 6; ++r_size) {
        const int f = 1 << r_size;
        // Covers the differences between two vectors that each lie within -16f to 16f - 1, which
        // is -31 to 31 for r_size 0.
        for (int delta = -32 * f + 1; delta <= 32 * f - 1; ++delta) {
            bit_writer writer;
            init_bit_writer(writer);
            put_motion_component(writer, delta, r_size);
            bit_reader reader{written_bits(writer)};
            const int decoded = decode_motion_delta(reader, r_size);
            ASSERT_EQ(reader.position, reader.bits.size()) << "r_size " << r_size << " delta " << delta;
            // Together with the congruence below, this range leaves exactly one right answer: for
            // delta -17 with f = 1 it is 15, since 15 + 17 = 32.
            ASSERT_GE(decoded, -16 * f);
            ASSERT_LE(decoded, 16 * f - 1);
            ASSERT_EQ(((decoded - delta) % (32 * f) + 32 * f) % (32 * f), 0)
                << "r_size " << r_size << " delta " << delta;
        }
    }
}

TEST(macroblock_coding, blocks)
{
    // Blocks are indexed by raster position while runs are counted along the zigzag scan, so
    // neighbours in the array are not neighbours in the code: index 8 is scan position 2 and index
    // 16 is scan position 3.
    block flat_dc{};
    flat_dc[0] = 7;
    block intra_ac{};
    intra_ac[0] = 10;
    intra_ac[1] = 1;   // scan position 1, run 0
    intra_ac[16] = -2;  // scan position 3 after a zero: run 1
    block far_dc{};
    far_dc[0] = 100;
    block non_intra{};
    non_intra[0] = -1;
    non_intra[1] = -1;
    non_intra[63] = 3;  // run 61: escaped
    block late_first{};
    late_first[8] = 1;  // scan position 2: run 2

    const struct {
        const char* behaviour;
        // A reference, so the blocks above must outlive the table.
        const block& levels;
        int block_index;
        bool intra;
        std::array<int16_t, 3> predictor_before;
        std::array<int16_t, 3> predictor_after;
        const char* bits;
    } cases[] = {
        {"intra_dc_equal_to_predictor", flat_dc, 2, true, {7, 0, 0}, {7, 0, 0}, "100  10"},
        {"intra_chrominance_dc_equal_to_predictor", flat_dc, 5, true, {0, 0, 7}, {0, 0, 7}, "00  10"},
        {"intra_dc_and_ac", intra_ac, 0, true, {15, 3, 4}, {10, 3, 4}, "101 010  11 0  0001 10 1  10"},
        {"intra_dc_difference_clamped_to_255", far_dc, 4, true, {0, -200, 0}, {0, 55, 0}, "11111110 11111111  10"},
        {"non_intra_first_and_later_minus_1", non_intra, 1, false, {5, 5, 5}, {5, 5, 5},
         "11  11 1  000001 111101 00000011  10"},
        {"non_intra_first_after_zeros", late_first, 3, false, {0, 0, 0}, {0, 0, 0}, "0101 0  10"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.behaviour);
        bit_writer writer;
        init_bit_writer(writer);
        std::array<int16_t, 3> predictor = example.predictor_before;
        code_block(writer, example.levels, example.block_index, example.intra, predictor);
        EXPECT_EQ(written_bits(writer), without_blanks(example.bits));
        EXPECT_EQ(predictor, example.predictor_after);
    }

    block too_large{};
    // Scan positions 1 to 3 are empty after the DC, hence the run of 3 in the message.
    too_large[9] = 256;  // scan position 4
    std::array<int16_t, 3> predictor{};
    EXPECT_EQ(fatal_message_of([&](bit_writer& w) { code_block(w, too_large, 0, true, predictor); }),
              "AC value out of range (rl=3, val=256)\n");
}

// Decodes one block as a decoder would: DC, then run/level codes until end_of_block.
block decode_block(bit_reader& reader, int block_index, bool intra, std::array<int16_t, 3>& predictor)
{
    // Holds the level without its sign, because the sign bit follows the table code.
    struct run_level {
        int run = 0;
        int magnitude = 0;
    };
    std::map<std::string, run_level> coefficients;
    for (int run = 0; run < 32; ++run) {
        for (int level = 1; level <= (run < 2 ? 40 : 5); ++level) {
            const auto m = static_cast<size_t>(level - 1);
            const vlc_entry entry = run < 2 ? coeff_vlc_runs_0_1[static_cast<size_t>(run)][m]
                                            : coeff_vlc_runs_2_31[static_cast<size_t>(run - 2)][m];
            // Pairs without a code have length 0 and are left out, as their empty text would match
            // at once.
            if (entry.length > 0) coefficients[code_text(entry)] = {run, level};
        }
    }

    block levels{};
    int position = 0;
    if (intra) {
        std::map<std::string, int> sizes;
        const auto& table = block_index < 4 ? dc_size_vlc_luminance : dc_size_vlc_chrominance;
        for (int size = 0; size <= 8; ++size) sizes[code_text(table[static_cast<size_t>(size)])] = size;
        const int size = reader.read_code(sizes);
        int difference = 0;
        if (size > 0) {
            const int bits = static_cast<int>(reader.read(size));
            // A set top bit marks a positive difference. With size 3, the bits 010 are 2 and give
            // 2 - 8 + 1 = -5.
            difference = (bits >> (size - 1)) ? bits : bits - (1 << size) + 1;
        }
        // The running predictor is updated in place, so the caller must decode blocks in the order
        // they were written and hand over the same array.
        int16_t& dc = predictor[block_index < 4 ? 0 : static_cast<size_t>(block_index - 3)];
        dc = static_cast<int16_t>(dc + difference);
        levels[0] = dc;
        position = 1;
    }
    // first holds for the opening code of a non-intra block alone; an intra block has its DC
    // before the codes and starts in the later form.
    for (bool first = !intra;; first = false) {
        // Must come before the table lookup: in first place a leading 1 is run 0 with magnitude 1,
        // and the bit after it is the sign.
        if (first && reader.next_is("1")) {
            reader.read(1);
            levels[static_cast<size_t>(zigzag[static_cast<size_t>(position++)])] = reader.read(1) ? -1 : 1;
            continue;
        }
        // The end code is recognised only after the first code, where 10 can no longer mean +1.
        if (!first && reader.next_is("10")) {
            reader.read(2);
            return levels;
        }
        int run = 0;
        int level = 0;
        if (reader.next_is("000001")) {
            reader.read(6);
            run = static_cast<int>(reader.read(6));
            level = static_cast<int8_t>(reader.read(8));
            // A level byte of 0 or -128 announces a second byte. After 0 that byte is the level
            // itself, 128 to 255; after -128 it is the level plus 256, so 00000001 is 1 - 256 =
            // -255.
            if (level == 0) level = static_cast<int>(reader.read(8));
            else if (level == -128) level = static_cast<int>(reader.read(8)) - 256;
        } else {
            const run_level code = reader.read_code(coefficients);
            run = code.run;
            level = reader.read(1) ? -code.magnitude : code.magnitude;
        }
        position += run;
        // Checked before the store below, which would otherwise index past the scan table when the
        // run is wrong.
        if (position > 63) {
            ADD_FAILURE() << "run beyond the block";
            return levels;
        }
        levels[static_cast<size_t>(zigzag[static_cast<size_t>(position++)])] = static_cast<int16_t>(level);
    }
}

TEST(macroblock_coding, random_blocks_decode_back_to_their_levels)
{
    std::mt19937 random(99);
    // Mostly small levels near the start of the scan, a few large ones anywhere.
    const auto random_level = [&](int position) -> int16_t {
        const unsigned pick = random() % 1000;
        // The share of zeros grows along the scan, from 70 percent at position 0 to about 95
        // percent at position 63, which yields long runs near the end.
        if (pick < 700 + static_cast<unsigned>(4 * position)) return 0;
        if (pick < 990) return static_cast<int16_t>((random() % 2 ? 1 : -1) * (1 + static_cast<int>(random() % 6)));
        // About one draw in a hundred gets here and ranges over -255 to 255, so escapes of both
        // lengths turn up.
        return static_cast<int16_t>(static_cast<int>(random() % 511) - 255);
    };
    for (int macroblock = 0; macroblock < 400; ++macroblock) {
        const bool intra = macroblock % 2 == 0;
        std::array<block, 6> blocks{};
        for (block& levels : blocks) {
            for (int position = 0; position < 64; ++position) {
                levels[static_cast<size_t>(zigzag[static_cast<size_t>(position)])] = random_level(position);
            }
            // With DC levels from -128 to 127 a difference is at most 255, so code_block does not
            // have to clamp and the decoded DC equals the level put in.
            if (intra) levels[0] = static_cast<int16_t>(static_cast<int>(random() % 256) - 128);
            if (!intra && levels[9] == 0) levels[9] = 1;  // a written non-intra block is never empty
        }

        bit_writer writer;
        init_bit_writer(writer);
        std::array<int16_t, 3> predictor{};
        // The six blocks share one predictor array and one writer, so a block that ends a bit too
        // early or late spoils the decoding of the next.
        for (int b = 0; b < 6; ++b) code_block(writer, blocks[static_cast<size_t>(b)], b, intra, predictor);
        bit_reader reader{written_bits(writer)};
        std::array<int16_t, 3> decoded_predictor{};
        for (int b = 0; b < 6; ++b) {
            ASSERT_EQ(decode_block(reader, b, intra, decoded_predictor), blocks[static_cast<size_t>(b)])
                << "macroblock " << macroblock << " block " << b;
        }
        // Nothing may be left over after the sixth block.
        EXPECT_EQ(reader.position, reader.bits.size());
        EXPECT_EQ(decoded_predictor, predictor);
    }
}

// The codes written the straightforward way, as text: a table lookup per
// coefficient and the escape spelled out, so that the table-driven coders can
// be held against them everywhere.
std::string binary(unsigned value, int n)
{
    // Writes the low n bits, highest first; n = 0 gives an empty text, which is what a DC
    // difference of zero needs.
    std::string text;
    for (int bit = n - 1; bit >= 0; --bit) text += ((value >> bit) & 1) ? '1' : '0';
    return text;
}

// Takes the forms in order of preference: the short first form, the table code, then the escape.
// The caller must pass a valid pair, since a level of 0 would make the index below wrap around.
std::string reference_coefficient(int run, int level, bool first)
{
    const int magnitude = std::abs(level);
    const std::string sign = level < 0 ? "1" : "0";
    if (first && run == 0 && magnitude == 1) return "1" + sign;
    const auto m = static_cast<size_t>(magnitude - 1);
    // The length stays 0 for pairs outside both tables, so they fall through to the escape just
    // like table entries without a code.
    vlc_entry entry{0, 0};
    if (run < 2 && m < 40) entry = coeff_vlc_runs_0_1[static_cast<size_t>(run)][m];
    if (run >= 2 && run < 32 && m < 5) entry = coeff_vlc_runs_2_31[static_cast<size_t>(run - 2)][m];
    if (entry.length > 0) return code_text(entry) + sign;
    const std::string escape = "000001" + binary(static_cast<unsigned>(run), 6);
    // Two's complement in eight bits: -200 gives 256 - 200 = 56, or 00111000.
    const unsigned low_byte = static_cast<unsigned>(level) & 0xFF;
    // -128 would fit in eight bits, but 10000000 is the prefix of the longer negative form, so the
    // short escape stops at a magnitude of 127.
    if (magnitude <= 127) return escape + binary(low_byte, 8);
    return escape + (level < 0 ? "10000000" : "00000000") + binary(low_byte, 8);
}

// Looks for the smallest size whose range holds the magnitude: 5 needs 3 bits, as 4 <= 5 < 8. Zero
// stops at size 0 and adds no bits after the size code.
std::string reference_dc(int difference, bool luminance)
{
    const int magnitude = std::abs(difference);
    int size = 0;
    while ((1 << size) <= magnitude) ++size;
    const unsigned differential = difference >= 0 ? static_cast<unsigned>(magnitude)
                                                  : static_cast<unsigned>((1 << size) - 1 - magnitude);
    const auto& sizes = luminance ? dc_size_vlc_luminance : dc_size_vlc_chrominance;
    return code_text(sizes[static_cast<size_t>(size)]) + binary(differential, size);
}

// One memory writer started over for every call, which keeps its buffer: the
// exhaustive tests below stay fast under the sanitizers.
template <typename write_function>
std::string bits_written_by(write_function write)
{
    // The function is instantiated anew for each lambda type, so each call site has a writer of
    // its own; init_bit_writer has to clear what the previous call left.
    static bit_writer writer;
    init_bit_writer(writer);
    write(writer);
    return written_bits(writer);
}

TEST(macroblock_coding, every_run_and_level_is_the_straightforward_code)
{
    for (int level = -255; level <= 255; ++level) {
        if (level == 0) continue;
        for (int run = 0; run <= 63; ++run) {
            SCOPED_TRACE(::testing::Message() << "run " << run << " level " << level);
            const std::string next = reference_coefficient(run, level, false);
            const std::string first = reference_coefficient(run, level, true);
            ASSERT_EQ(bits_written_by([&](bit_writer& w) { put_coefficient(w, run, level); }), next);
            ASSERT_EQ(bits_written_by([&](bit_writer& w) { put_first_coefficient(w, run, level); }), first);

            // Through the block coder: as a non-intra block's first level, as an intra
            // block's first AC level (written in the later form), and after another level.
            block alone{};
            // With nothing before it in a non-intra block, the scan position of a level equals its
            // run.
            alone[static_cast<size_t>(zigzag[static_cast<size_t>(run)])] = static_cast<int16_t>(level);
            ASSERT_EQ(bits_written_by([&](bit_writer& w) { code_coefficients(w, alone, false); }), first + "10");
            // The remaining cases put another position before the level, and run + 1 would then be
            // 64, outside the block.
            if (run == 63) continue;
            block intra{};
            intra[0] = 99;  // the DC level is not the coder's
            intra[static_cast<size_t>(zigzag[static_cast<size_t>(run + 1)])] = static_cast<int16_t>(level);
            ASSERT_EQ(bits_written_by([&](bit_writer& w) { code_coefficients(w, intra, true); }), next + "10");
            // A -1 at scan position 0 takes the short form 11 and leaves the run to the next level
            // unchanged.
            block later = intra;
            later[0] = -1;
            ASSERT_EQ(bits_written_by([&](bit_writer& w) { code_coefficients(w, later, false); }), "11" + next + "10");
        }
    }
}

TEST(macroblock_coding, every_dc_difference_is_the_straightforward_code)
{
    for (int difference = -255; difference <= 255; ++difference) {
        SCOPED_TRACE(difference);
        ASSERT_EQ(bits_written_by([&](bit_writer& w) { put_dc_luminance(w, difference); }),
                  reference_dc(difference, true));
        ASSERT_EQ(bits_written_by([&](bit_writer& w) { put_dc_chrominance(w, difference); }),
                  reference_dc(difference, false));
        // Blocks 0 and 3 are the ends of the luminance range, and 4 and 5 are the two chrominance
        // blocks, so both size tables and all three predictors are used.
        for (const int block_index : {0, 3, 4, 5}) {
            std::array<int16_t, 3> predictor{100, -100, 0};
            const size_t component = block_index < 4 ? 0 : static_cast<size_t>(block_index - 3);
            // Since the difference stays within 255 it is not clamped, and the predictor must end
            // up exactly at dc_level.
            const int dc_level = predictor[component] + difference;
            ASSERT_EQ(bits_written_by([&](bit_writer& w) { code_dc(w, dc_level, block_index, predictor); }),
                      reference_dc(difference, block_index < 4));
            EXPECT_EQ(predictor[component], dc_level);
        }
    }
}

// Many blocks into one memory writer, from every bit offset, through several
// growths of its buffer: the same bits as the straightforward codes one by one.
TEST(macroblock_coding, long_runs_of_blocks_match_the_straightforward_codes)
{
    std::mt19937 random(5);
    for (int offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        bit_writer writer;
        init_bit_writer(writer);
        const size_t start_size = writer.buffer.size();
        std::string expected(static_cast<size_t>(offset), '1');
        // Puts offset one bits before the first block, matching the text of ones above; with
        // offset 0 nothing is written.
        put_bits(writer, 0xFF, offset);
        for (int count = 0; count < 600; ++count) {
            const bool intra = count % 3 == 0;
            block levels{};
            // dense blocks of large levels, so that the stores run ahead of the buffer
            for (int position = intra ? 1 : 0; position < 64; ++position) {
                if (random() % 4 == 0) continue;
                // The remainder by 256 keeps levels codable: draws of 256 to 299 wrap to 0 to 43
                // instead of ending in a fatal error.
                const int level = static_cast<int>(random() % 2 ? random() % 300 : random() % 8) % 256;
                if (level != 0) {
                    levels[static_cast<size_t>(zigzag[static_cast<size_t>(position)])] =
                        static_cast<int16_t>(random() % 2 ? level : -level);
                }
            }
            // last is the scan position of the previous level. Starting at -1 makes a non-intra
            // level at position 0 a run of 0 and marks the first code; starting at 0 steps over
            // the intra DC, so an AC level at position 1 also has run 0.
            int last = intra ? 0 : -1;
            for (int position = intra ? 1 : 0; position < 64; ++position) {
                const int level = levels[static_cast<size_t>(zigzag[static_cast<size_t>(position)])];
                if (level == 0) continue;
                expected += reference_coefficient(position - last - 1, level, last < 0);
                last = position;
            }
            expected += "10";
            code_coefficients(writer, levels, intra);
            // After each block fewer than eight bits may be waiting, which means that whole bytes
            // have already moved into the buffer.
            ASSERT_LE(writer.pending_bits, 7);
            ASSERT_EQ(bit_count(writer), expected.size());
        }
        // Guards the test's own purpose: if the buffer had not grown, the stores at its end would
        // not have been exercised.
        EXPECT_GT(writer.buffer.size(), 4 * start_size);  // the stores met the buffer's end
        EXPECT_EQ(written_bits(writer), expected);
    }
}

// A level beyond the codes ends the job with its message, and the bits before it
// are written, as when they went out one by one.
TEST(macroblock_coding, a_level_beyond_the_codes_leaves_the_bits_before_it)
{
    const struct {
        int position;  // scan position of the bad level
        int level;
        bool intra;
        const char* message;
    } cases[] = {
        {0, 256, false, "AC value out of range (rl=0, val=256)\n"},
        {4, -256, false, "AC value out of range (rl=1, val=-256)\n"},
        {40, 3000, true, "AC value out of range (rl=1, val=3000)\n"},
        {63, -32768, true, "AC value out of range (rl=0, val=-32768)\n"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.message);
        block levels{};
        // These are the three bits that put_bits writes below, the value 5, so that the block
        // starts off a byte boundary.
        std::string expected = "101";
        int last = example.intra ? 0 : -1;
        for (int position = example.intra ? 1 : 0; position < example.position; ++position) {
            // Leaving out positions 3, 7, 11 and so on sets the run in the message: 39 is empty,
            // so the bad level at 40 has run 1, while 62 is filled, so the one at 63 has run 0.
            if (position % 4 == 3) continue;
            const int level = position % 2 ? 200 - position : -position - 1;
            levels[static_cast<size_t>(zigzag[static_cast<size_t>(position)])] = static_cast<int16_t>(level);
            expected += reference_coefficient(position - last - 1, level, last < 0);
            last = position;
        }
        levels[static_cast<size_t>(zigzag[static_cast<size_t>(example.position)])] =
            static_cast<int16_t>(example.level);
        // Puts a valid level after the bad one, whose code must not appear in the output. When the
        // bad level is itself at 63 it is stored again unchanged.
        levels[static_cast<size_t>(zigzag[63])] = static_cast<int16_t>(example.position == 63 ? example.level : 1);

        bit_writer writer;
        init_bit_writer(writer);
        put_bits(writer, 5, 3);
        std::string message = "no fatal error";
        try {
            code_coefficients(writer, levels, example.intra);
        } catch (const fatal_exit& failure) {
            message = failure.message;
        }
        EXPECT_EQ(message, example.message);
        // The text stops just before the bad level: neither its code, the later level nor an end
        // of block may have been written.
        EXPECT_EQ(written_bits(writer), expected);
    }
}

// Coding a block straight into a writer gives the bits, the file writes (or
// buffer growth) and the failure of coding it apart and copying it in, at every
// fill of the buffer: the stream, and what is in the file when a job fails,
// stay those of the copying writer.
TEST(macroblock_coding, blocks_coded_in_place_are_written_out_as_copies_are)
{
    for (const bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "file" : "memory");
        kavel::testing::scratch_dir scratch;
        // copying receives each block by way of block_bits, in_place has it coded directly, and
        // spare is handed to code_coefficients_as_copied. They live through the whole loop, so the
        // first two pass through the same succession of fill states.
        bit_writer copying, in_place, block_bits, spare;
        if (to_file) {
            open_output(copying, scratch.file("copying.m1v"));
            open_output(in_place, scratch.file("in_place.m1v"));
        }
        init_bit_writer(copying);
        init_bit_writer(in_place);
        std::mt19937 random(5);
        const int blocks = 4000;
        for (int n = 0; n <= blocks; ++n) {
            // dense blocks with escapes, a level beyond the codes in the last
            block levels{};
            for (auto& level : levels) {
                if (random() % 4 != 0) level = static_cast<int16_t>(static_cast<int>(random() % 81) - 40);
            }
            // Every seventh block gets a 250, which needs the longer escape.
            if (n % 7 == 0) levels[static_cast<size_t>(random() % 64)] = 250;
            // Scan position 50 lies well inside the block, so the last block fails after many of
            // its levels have been coded.
            if (n == blocks) levels[zigzag[50]] = 256;
            const bool intra = n % 3 == 0;
            // something between the blocks, as a DC code or a header
            const uint32_t value = static_cast<uint32_t>(random());
            const int length = static_cast<int>(random() % 20);
            // Both writers get the same value and length, 0 to 19 bits, which shifts the bit and
            // byte position at which the next block begins.
            put_bits(copying, value, length);
            put_bits(in_place, value, length);

            std::string copied_failure, failure;
            init_bit_writer(block_bits);
            try {
                code_coefficients(block_bits, levels, intra);
            } catch (const fatal_exit& exit) {
                copied_failure = exit.message;
            }
            // Needed before copy_bits can take from block_bits, also after a failure, since the
            // bits coded before the bad level have to be copied as well.
            make_copyable(block_bits);
            copy_bits(copying, block_bits, 0, bit_count(block_bits));
            try {
                code_coefficients_as_copied(in_place, levels, intra, spare);
            } catch (const fatal_exit& exit) {
                failure = exit.message;
            }
            ASSERT_EQ(failure, copied_failure) << n;
            // Makes sure that the equality above is not met by two unexpected failures, or by none
            // in the last block.
            ASSERT_EQ(failure.empty(), n < blocks);
            // Comparing the state after each block pins down the moment of each file write or
            // growth; equal final bits alone would not show that one writer flushed earlier.
            ASSERT_EQ(in_place.flushed_bytes, copying.flushed_bytes) << n;
            ASSERT_EQ(in_place.buffer_used, copying.buffer_used) << n;
            ASSERT_EQ(in_place.buffer.size(), copying.buffer.size()) << n;
            ASSERT_EQ(in_place.pending_bits, copying.pending_bits) << n;
        }
        EXPECT_GT(copying.flushed_bytes + copying.buffer.size(), 3u * 65536);  // it met the buffer's end often
        // Bytes beyond buffer_used are not part of the stream and may differ, so the comparison
        // stops there.
        const auto used = static_cast<std::ptrdiff_t>(copying.buffer_used);
        EXPECT_TRUE(std::equal(copying.buffer.begin(), copying.buffer.begin() + used, in_place.buffer.begin()));
        if (to_file) {
            // what a failed job leaves behind
            copying.file.reset();
            in_place.file.reset();
            EXPECT_EQ(kavel::testing::read_file(scratch.file("in_place.m1v")),
                      kavel::testing::read_file(scratch.file("copying.m1v")));
        }
    }
}

}  // namespace
}  // namespace kavel::bitstream
