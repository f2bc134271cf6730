// The counted lengths equal what the writers write, over every value they take.
#include "bitstream/code_lengths.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "bitstream/bit_writer.h"
#include "bitstream/macroblock_coding.h"

namespace kavel::bitstream {
namespace {

// Counts the bits that write puts into a fresh writer in memory. bit_count includes bits short of
// a byte, so no alignment is needed and none distorts the length.
int written_length(const std::function<void(bit_writer&)>& write)
{
    bit_writer writer;
    init_bit_writer(writer);
    write(writer);
    return static_cast<int>(bit_count(writer));
}

TEST(CodeLengths, MotionComponentsForEveryRSize)
{
    for (int r_size = 0; r_size <= 6; ++r_size) {
        // From 32 at r_size 0 to 2048 at r_size 6, with both ends and zero tested.
        const int reach = 32 << r_size;
        for (int delta = -reach; delta <= reach; ++delta) {
            ASSERT_EQ(motion_component_bits(delta, r_size),
                      written_length([&](bit_writer& w) { put_motion_component(w, delta, r_size); }))
                << "r_size " << r_size << " delta " << delta;
        }
    }
}

TEST(CodeLengths, CoefficientsWithTableCodesAndEscapes)
{
    for (int run = 0; run < 64; ++run) {
        for (int level = -255; level <= 255; ++level) {
            // Zero is not a codable level; zeros are counted in the run of the next coefficient.
            if (level == 0) continue;
            ASSERT_EQ(coefficient_bits(run, level),
                      written_length([&](bit_writer& w) { put_coefficient(w, run, level); }))
                << run << "/" << level;
            // Compared separately because MPEG-1 gives run 0, level 1 a shorter code at the start
            // of a non-intra block.
            ASSERT_EQ(first_coefficient_bits(run, level),
                      written_length([&](bit_writer& w) { put_first_coefficient(w, run, level); }))
                << run << "/" << level;
        }
    }
}

TEST(CodeLengths, AddressIncrementsWithEscapes)
{
    // Each escape stands for 33, so the loop covers zero to four of them: 33 needs none, 34 one,
    // and 140 is four escapes and the code for 8.
    for (int increment = 1; increment <= 140; ++increment) {
        ASSERT_EQ(address_increment_bits(increment),
                  written_length([&](bit_writer& w) { put_address_increment(w, increment); }))
            << increment;
    }
}

// The trellis's table is coefficient_bits at every run and magnitude.
TEST(CodeLengths, RunLevelTable)
{
    const kernels::run_level_bits& table = run_level_table();
    for (int run = 0; run < 64; ++run) {
        // Only positive levels are looked up; the coefficient test above compares both signs with
        // the writer.
        for (int level = 1; level < 256; ++level) ASSERT_EQ(table.bits[run][level], coefficient_bits(run, level));
    }
}

TEST(CodeLengths, NonIntraBlocksAndPatterns)
{
    std::mt19937 random(15);
    for (int trial = 0; trial < 300; ++trial) {
        block levels{};
        const int count = trial % 12;
        for (int i = 0; i < count; ++i) {
            const int value = static_cast<int>(random() % 41) - 20;
            // Positions may repeat and values may be zero, so a block can have fewer than count
            // levels. Every 50th trial scales them up to 240 in magnitude, to reach escapes.
            levels[random() % 64] = static_cast<int16_t>(trial % 50 == 0 ? value * 12 : value);
        }
        // A block without levels is not coded at all, so an empty one gets a single 1, at a
        // position that moves with the trial.
        if (levels == block{}) levels[static_cast<size_t>(trial % 64)] = 1;
        std::array<int16_t, 3> predictor{};
        EXPECT_EQ(non_intra_block_bits(levels),
                  written_length([&](bit_writer& w) { code_block(w, levels, 0, false, predictor); }));
    }
    // Starts at 1 because MPEG-1 has no code for an empty pattern.
    for (int pattern = 1; pattern < 64; ++pattern) {
        EXPECT_EQ(coded_block_pattern_bits(pattern),
                  written_length([&](bit_writer& w) { put_coded_block_pattern(w, pattern); }));
    }
}

}  // namespace
}  // namespace kavel::bitstream
