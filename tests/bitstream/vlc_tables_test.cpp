// The code tables are checked as prefix codes: no code is a prefix of another,
// and together with the few code words the syntax leaves unused (those that
// would imitate a start code or are reserved) they fill the code space exactly.
#include "bitstream/vlc_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kavel::bitstream {
namespace {

// The length restores leading zeros that the integer cannot show: code 3 with length 2 is "11",
// with length 4 "0011". Length 0 gives an empty string.
std::string bits_of(vlc_entry entry)
{
    std::string text;
    for (int bit = entry.length - 1; bit >= 0; --bit) text += ((entry.code >> bit) & 1) ? '1' : '0';
    return text;
}

// For tables without gaps only. The coefficient tables mark absent codes with length 0 and go
// through coefficient_codes instead.
template <size_t size>
std::vector<std::string> codes_of(const std::array<vlc_entry, size>& table)
{
    std::vector<std::string> codes;
    for (const vlc_entry& entry : table) {
        EXPECT_GT(entry.length, 0) << "every entry of this table has a code";
        EXPECT_LT(entry.code, 1u << entry.length) << "code wider than its length";
        codes.push_back(bits_of(entry));
    }
    return codes;
}

// Codes and holes are prefix-free together and their Kraft sum is exactly 1.
void expect_complete_with_holes(const std::vector<std::string>& codes, const std::vector<std::string>& holes)
{
    std::vector<std::string> words = codes;
    words.insert(words.end(), holes.begin(), holes.end());
    // Lengths are weighed in units of 2^-24, which keeps the sum exact in integers. The longest
    // words here have 17 bits, a 16-bit code plus its sign; one above 24 would make the shift
    // below wrap, hence the ASSERT.
    constexpr int depth = 24;
    uint64_t kraft = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        ASSERT_LE(words[i].size(), static_cast<size_t>(depth));
        // A word of n bits covers 2^(24 - n) units, so "10" takes a quarter of the space.
        kraft += uint64_t{1} << (depth - words[i].size());
        for (size_t j = 0; j < words.size(); ++j) {
            // Compares by position, not by text, so a duplicated word is still reported as a
            // prefix of its twin.
            if (i != j) {
                EXPECT_FALSE(words[j].starts_with(words[i])) << words[i] << " is a prefix of " << words[j];
            }
        }
    }
    // Needed besides the prefix check: a missing code leaves the others prefix-free but makes the
    // sum fall short.
    EXPECT_EQ(kraft, uint64_t{1} << depth) << "codes and holes do not fill the code space";
}

std::string with_sign(const std::string& code, char sign) { return code + sign; }

std::vector<std::string> coefficient_codes(bool first)
{
    std::vector<std::string> codes;
    const auto add = [&](vlc_entry entry) {
        // Length 0 means the run and level pair has no code. Without this return the bare signs
        // "0" and "1" would enter the list and be prefixes of everything else.
        if (entry.length == 0) return;
        codes.push_back(with_sign(bits_of(entry), '0'));
        codes.push_back(with_sign(bits_of(entry), '1'));
    };
    for (const auto& run : coeff_vlc_runs_0_1) {
        for (const vlc_entry& entry : run) add(entry);
    }
    for (const auto& run : coeff_vlc_runs_2_31) {
        for (const vlc_entry& entry : run) add(entry);
    }
    // Added without a sign bit, unlike the table entries.
    codes.push_back(bits_of(coeff_escape_vlc));
    if (first) {
        // dct_coeff_first: run 0, level 1 is 1s and takes the place of end_of_block
        std::erase(codes, "110");
        std::erase(codes, "111");
        // The space covered stays the same: 110, 111 and end_of_block take 1/8 + 1/8 + 1/4, and 10
        // and 11 take 1/4 + 1/4. That is why both variants leave the same hole.
        codes.push_back("10");
        codes.push_back("11");
    } else {
        codes.push_back(bits_of(end_of_block_vlc));
    }
    return codes;
}

TEST(vlc_tables, dct_coeff_next_fills_all_but_twelve_zeros)
{
    expect_complete_with_holes(coefficient_codes(false), {"000000000000"});
}

TEST(vlc_tables, dct_coeff_first_fills_all_but_twelve_zeros)
{
    expect_complete_with_holes(coefficient_codes(true), {"000000000000"});
}

TEST(vlc_tables, coefficient_codes_exist_exactly_for_the_standard_run_level_pairs)
{
    // Highest level with a code for each run 0..31.
    const int max_level[32] = {40, 18, 5, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                               2,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    int codes = 0;
    for (int run = 0; run < 32; ++run) {
        // The table is split because low runs reach high levels: 40 columns for runs 0 and 1, 5
        // for the rest. Rows of the second part start at run 2 and columns at level 1, hence the
        // offsets below.
        const int levels = run < 2 ? 40 : 5;
        for (int level = 1; level <= levels; ++level) {
            const vlc_entry entry =
                run < 2 ? coeff_vlc_runs_0_1[run][level - 1] : coeff_vlc_runs_2_31[run - 2][level - 1];
            // Checks both directions: a code up to the highest level, and length 0 beyond it.
            EXPECT_EQ(entry.length > 0, level <= max_level[run]) << "run " << run << " level " << level;
            EXPECT_LE(entry.length, 16);
            if (entry.length > 0) {
                EXPECT_LT(entry.code, 1u << entry.length);
                ++codes;
            }
        }
    }
    // The sum of max_level: 40 + 18 + 5 + 4 + 3 * 3 + 10 * 2 + 15 * 1.
    EXPECT_EQ(codes, 111);
}

TEST(vlc_tables, dc_size_tables_leave_only_the_all_ones_word)
{
    expect_complete_with_holes(codes_of(dc_size_vlc_luminance), {"1111111"});
    expect_complete_with_holes(codes_of(dc_size_vlc_chrominance), {"11111111"});
}

TEST(vlc_tables, address_increment_with_escape_and_stuffing)
{
    std::vector<std::string> codes = codes_of(address_increment_vlc);
    // Escape and stuffing are kept outside the table but share its code space, so they must be
    // added before the sum can come out at 1. They and the six 11-bit holes are the eight words
    // that begin with 00000001.
    codes.push_back(bits_of(macroblock_escape_vlc));
    codes.push_back(bits_of(macroblock_stuffing_vlc));
    expect_complete_with_holes(codes, {"00000000", "00000010", "00000001001", "00000001010", "00000001011",
                                       "00000001100", "00000001101", "00000001110"});
}

TEST(vlc_tables, motion_code_with_sign_bits)
{
    const std::vector<std::string> magnitudes = codes_of(motion_code_vlc);
    // The index is the magnitude. Zero enters once and the others twice, since a sign bit follows
    // them.
    std::vector<std::string> codes = {magnitudes[0]};  // motion_code 0 has no sign
    for (size_t magnitude = 1; magnitude < magnitudes.size(); ++magnitude) {
        codes.push_back(with_sign(magnitudes[magnitude], '0'));
        codes.push_back(with_sign(magnitudes[magnitude], '1'));
    }
    expect_complete_with_holes(codes, {"0000000", "00000010"});
}

TEST(vlc_tables, coded_block_pattern_has_every_pattern_but_zero)
{
    // Entry i stands for pattern i + 1, so pattern 0 has no entry at all and the table has no gap
    // for codes_of to reject.
    expect_complete_with_holes(codes_of(cbp_vlc), {"00000000"});
}

// Completeness alone would not notice two entries exchanged within a table; these fixed words tie
// chosen indices to their codes. Coefficient and motion codes are shown without their sign.
TEST(vlc_tables, codes_named_in_the_syntax)
{
    EXPECT_EQ(bits_of(coeff_vlc_runs_0_1[0][0]), "11");
    EXPECT_EQ(bits_of(coeff_vlc_runs_2_31[29][0]), "0000000000011011");  // run 31, level 1
    EXPECT_EQ(bits_of(motion_code_vlc[16]), "0000001100");
    EXPECT_EQ(bits_of(address_increment_vlc[32]), "00000011000");  // increment 33
    EXPECT_EQ(bits_of(cbp_vlc[59]), "111");                        // pattern 60
    EXPECT_EQ(bits_of(dc_size_vlc_luminance[0]), "100");
    EXPECT_EQ(bits_of(dc_size_vlc_chrominance[0]), "00");
    EXPECT_EQ(bits_of(macroblock_escape_vlc), "00000001000");
    EXPECT_EQ(bits_of(end_of_block_vlc), "10");
    EXPECT_EQ(bits_of(coeff_escape_vlc), "000001");
}

TEST(vlc_tables, zigzag_walks_the_antidiagonals_alternately)
{
    // Built from the geometry, independently of the table. Diagonal 2 collects 2, 9, 16 and is
    // reversed to 16, 9, 2; diagonal 1 stays 1, 8.
    std::vector<int16_t> expected;
    for (int diagonal = 0; diagonal < 15; ++diagonal) {
        std::vector<int16_t> line;  // from top right to bottom left
        for (int row = 0; row < 8; ++row) {
            const int column = diagonal - row;
            // Diagonals past 7 leave the block at both ends, so rows whose column falls outside
            // 0..7 are skipped.
            if (column >= 0 && column < 8) line.push_back(static_cast<int16_t>(8 * row + column));
        }
        // Even diagonals run upwards (bottom left to top right).
        if (diagonal % 2 == 0) std::reverse(line.begin(), line.end());
        expected.insert(expected.end(), line.begin(), line.end());
    }
    EXPECT_EQ(std::vector<int16_t>(zigzag.begin(), zigzag.end()), expected);
}

}  // namespace
}  // namespace kavel::bitstream
