// The three distortion measures through their public entry points, with the plain
// and the fastest kernels: half-pel rounding, vector splitting, large offsets,
// the interpolated prediction and the activity examples, and a comparison with
// the per-pel model on random pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "motion/distortion.h"
#include "motion_model.h"
#include "support/simd_level_guard.h"

namespace kavel::motion {
namespace {

// Runs the body once per kernel level; the guard restores the level.
template <typename body>
void for_each_level(body check)
{
    // The body runs once per level within one test, so anything it captures by reference, such as
    // a random generator, carries its state from one level to the next.
    for (simd_level level : testing::available_simd_levels()) {
        // The guard needs a name: an unnamed temporary would be destroyed at the end of its own
        // statement, and the body would then run at the restored level.
        const testing::simd_level_guard guard(level);
        SCOPED_TRACE(::testing::Message() << "simd level " << static_cast<int>(level));
        check();
    }
}

using model::picture;

// A 16x16 block of one value with line stride 64, exactly as large as it needs to be.
std::vector<uint8_t> flat_block(int value) { return std::vector<uint8_t>(15 * 64 + 16, static_cast<uint8_t>(value)); }

// One value stands for the predicted block, so each pattern must give the same result at all 256
// pels. The vector counts half pels when full_pel is 0 and whole pels when it is 1.
struct rounding_case {
    const char* name;
    uint8_t (*reference)(int column, int line);
    int h, v, full_pel;
    int prediction;
};

const rounding_case rounding_cases[] = {
    {"horizontal half between 0 and 1 gives 1", [](int c, int) -> uint8_t { return c & 1; }, 1, 0, 0, 1},
    {"vertical half between 0 and 1 gives 1", [](int, int l) -> uint8_t { return l & 1; }, 0, 1, 0, 1},
    {"horizontal half between 255 and 255 gives 255", [](int, int) -> uint8_t { return 255; }, 1, 0, 0, 255},
    {"four pels of 255 give 255", [](int, int) -> uint8_t { return 255; }, -1, -1, 0, 255},
    {"four pels 0, 0, 0, 1 give 0", [](int c, int l) -> uint8_t { return (l & 1) & (c & 1); }, 1, 1, 0, 0},
    {"four pels 0, 0, 1, 1 give 1", [](int c, int) -> uint8_t { return c & 1; }, 1, 1, 0, 1},
    {"horizontal half between 10 and 13 gives 12", [](int c, int) -> uint8_t { return (c & 1) ? 13 : 10; }, -3, 2, 0, 12},
    {"whole pels (3, -2): 3 columns right, 2 lines up",
     [](int c, int l) -> uint8_t { return (c >= 19 && c <= 34 && l >= 14 && l <= 29) ? 13 : 10; }, 3, -2, 1, 13},
};

// A current block equal to the expected prediction gives 0; one level off gives 256 pels of 1.
TEST(Distortion, HalfPelPredictionsRoundUpWithoutLoss)
{
    for (const rounding_case& row : rounding_cases) {
        SCOPED_TRACE(row.name);
        picture reference(64, 64);
        for (int l = 0; l < 64; ++l) {
            for (int c = 0; c < 64; ++c) reference.at(c, l) = row.reference(c, l);
        }
        // Starting at (16, 16) leaves 16 pels on every side, so the negative vectors in the table
        // still read inside the picture.
        const uint8_t* at_macroblock = reference.data() + 16 * 64 + 16;
        const std::vector<uint8_t> exact = flat_block(row.prediction);
        // 255 steps down instead of up because 256 would wrap to 0 in a byte. The direction does
        // not matter: a difference of 1 costs 1 under either criterion.
        const std::vector<uint8_t> off = flat_block(row.prediction == 255 ? 254 : row.prediction + 1);
        for_each_level([&] {
            for (int criterion : {absolute_criterion, squared_criterion}) {
                // The call passes a single stride, 64, which serves the current block as well as
                // the reference; that is why flat_block lays its lines out 64 bytes apart.
                EXPECT_EQ(block_error(exact.data(), {at_macroblock, 64, row.full_pel}, row.h, row.v, criterion), 0u);
                EXPECT_EQ(block_error(off.data(), {at_macroblock, 64, row.full_pel}, row.h, row.v, criterion), 256u);
            }
        });
    }
}

// -1 half pel is the midpoint of the column to the left and the block's own.
TEST(Distortion, NegativeHalfPelComponentReadsTheColumnToTheLeft)
{
    picture reference(48, 48);
    for (int l = 0; l < 48; ++l) {
        // Three different values around the block edge tell the directions apart: a half pel taken
        // to the right would give (50 + 0 + 1) >> 1 = 25 in column 0 instead of 75.
        for (int c = 0; c < 48; ++c) reference.at(c, l) = c == 15 ? 100 : c == 16 ? 50 : 0;
    }
    // Column 0 of the prediction is (100 + 50 + 1) >> 1 = 75, column 1 is (50 + 0 + 1) >> 1 = 25.
    picture current(48, 16);
    // Only the first two columns of the block are written. The other fourteen are predicted as 0,
    // so the expected zero error relies on a new picture holding zeros.
    for (int l = 0; l < 16; ++l) {
        current.at(16, l) = 75;
        current.at(17, l) = 25;
    }
    for_each_level([&] {
        EXPECT_EQ(block_error(&current.at(16, 0), {&reference.at(16, 16), 48, 0}, -1, 0, absolute_criterion), 0u);
        EXPECT_EQ(block_error(&current.at(16, 0), {&reference.at(16, 16), 48, 0}, -1, 0, squared_criterion), 0u);
        // With the zero vector the prediction is the block's own columns, 50 and then 0. Each line
        // costs |75 - 50| + |25 - 0| = 50, and 16 lines make 800.
        EXPECT_EQ(block_error(&current.at(16, 0), {&reference.at(16, 16), 48, 0}, 0, 0, absolute_criterion),
                  16u * (75 - 50 + 25));
    });
}

// -200 half pels in a 720-pel-wide picture: 100 lines up, a byte offset of -72,000.
TEST(Distortion, OffsetsBeyondSixteenBitsAddressTheRightPels)
{
    std::mt19937 random(3);
    picture reference(720, 192);
    model::fill_random(reference, random);
    picture current(720, 16);
    for (int l = 0; l < 16; ++l) {
        for (int c = 0; c < 16; ++c) current.at(32 + c, l) = reference.at(32 + c, 60 + l);
    }
    const uint8_t* at_macroblock = &reference.at(32, 160);
    for_each_level([&] {
        for (int criterion : {absolute_criterion, squared_criterion}) {
            EXPECT_EQ(block_error(&current.at(32, 0), {at_macroblock, 720, 0}, 0, -200, criterion), 0u);
            EXPECT_EQ(block_error(&current.at(32, 0), {at_macroblock, 720, 1}, 0, -100, criterion), 0u);
            // Both vectors reach the same pels, one in half pels and one in whole pels. Averaging
            // two equal values returns that value, so the error stays 0.
            EXPECT_EQ(bidirectional_error(&current.at(32, 0), {at_macroblock, 720, 0}, {0, -200},
                                          {at_macroblock, 720, 1}, {0, -100}, criterion),
                      0u);
        }
        EXPECT_EQ(block_error(&current.at(32, 0), {at_macroblock, 720, 0}, 0, -199, absolute_criterion),
                  model::block_error(&current.at(32, 0), 720, reference, 32, 160, 0, -199, 0, absolute_criterion));
    });
}

// Each direction has its own pattern, vector and unit flag, so a row can mix half pels one way
// with whole pels the other.
struct interpolation_case {
    const char* name;
    uint8_t (*forward)(int column, int line);
    motion_vector forward_mv;
    int full_pel_forward;
    uint8_t (*backward)(int column, int line);
    motion_vector backward_mv;
    int full_pel_backward;
    int prediction;
};

// The last two rows fail if rounding is put off to the end. For 10, 11 and 12, rounding twice
// gives 11 and then (11 + 12 + 1) >> 1 = 12, while a single rounding gives (10 + 11 + 24 + 2) >> 2
// = 11. In the last row the averages 0 and 1 give 1, while all eight pels summed at once give (3 +
// 4) >> 3 = 0.
const interpolation_case interpolation_cases[] = {
    {"pf 0 and pb 1 give 1", [](int, int) -> uint8_t { return 0; }, {0, 0}, 0, [](int, int) -> uint8_t { return 1; },
     {0, 0}, 0, 1},
    {"pf 10 and pb 13 give 12", [](int, int) -> uint8_t { return 10; }, {4, -6}, 0,
     [](int, int) -> uint8_t { return 13; }, {-2, 3}, 1, 12},
    {"forward half pel 10/11 (11) with backward 12 gives 12",
     [](int c, int) -> uint8_t { return (c & 1) ? 11 : 10; }, {1, 0}, 0, [](int, int) -> uint8_t { return 12; },
     {0, 0}, 1, 12},
    {"both four-pel averages round before the pair", [](int c, int l) -> uint8_t { return (l & 1) & (c & 1); },
     {1, 1}, 0, [](int c, int) -> uint8_t { return c & 1; }, {-1, 1}, 0, 1},
};

TEST(Distortion, InterpolatedPredictionAveragesTheTwoRoundedPredictions)
{
    for (const interpolation_case& row : interpolation_cases) {
        SCOPED_TRACE(row.name);
        picture forward(64, 64);
        picture backward(64, 64);
        for (int l = 0; l < 64; ++l) {
            for (int c = 0; c < 64; ++c) {
                forward.at(c, l) = row.forward(c, l);
                backward.at(c, l) = row.backward(c, l);
            }
        }
        const std::vector<uint8_t> exact = flat_block(row.prediction);
        // No row predicts more than 12, so adding 1 cannot wrap here.
        const std::vector<uint8_t> off = flat_block(row.prediction + 1);
        for_each_level([&] {
            for (int criterion : {absolute_criterion, squared_criterion}) {
                // The loop holds addresses so that the expected error can be chosen by identity: 0
                // for the exact block, 256 for the other.
                for (const auto* block : {&exact, &off}) {
                    EXPECT_EQ(bidirectional_error(block->data(), {&forward.at(16, 16), 64, row.full_pel_forward},
                                                  row.forward_mv, {&backward.at(16, 16), 64, row.full_pel_backward},
                                                  row.backward_mv, criterion),
                              block == &exact ? 0u : 256u);
                }
            }
        });
    }
}

struct activity_case {
    const char* name;
    uint8_t (*pel)(int column, int line);
    // Sum of the distances from the truncated mean. For half 0 and half 255 the mean is 127,
    // giving 128 * 127 + 128 * 128 = 32640.
    uint32_t absolute;
    // Does not use the truncated mean: the values follow the sum of squares less s * s / 256. For
    // half 0 and half 255 that is 8323200 - 4161600 = 4161600, whereas distances from 127 would
    // give 4161664.
    uint32_t squared;
};

const activity_case activity_cases[] = {
    {"flat block", [](int, int) -> uint8_t { return 77; }, 0, 0},
    {"left eight columns 0, right eight 255", [](int c, int) -> uint8_t { return c < 8 ? 0 : 255; }, 32640, 4161600},
    // s = 32,767: mean 127, not 128.
    {"pel sum 32767 truncates the mean to 127",
     [](int c, int l) -> uint8_t { return (c == 0 && l == 0) ? 127 : 128; }, 255, 1},
    {"alternate pels 0 and 255", [](int c, int l) -> uint8_t { return ((c + l) & 1) ? 255 : 0; }, 32640, 4161600},
};

TEST(Distortion, ActivityExamples)
{
    for (const activity_case& row : activity_cases) {
        SCOPED_TRACE(row.name);
        picture current(40, 16);
        for (int l = 0; l < 16; ++l) {
            // Unlike the prediction tables, these patterns get block coordinates, so (0, 0) is the
            // block's first pel although it sits at column 8 of the picture.
            for (int c = 0; c < 16; ++c) current.at(8 + c, l) = row.pel(c, l);
        }
        for_each_level([&] {
            EXPECT_EQ(macroblock_variance(&current.at(8, 0), 40, absolute_criterion), row.absolute);
            EXPECT_EQ(macroblock_variance(&current.at(8, 0), 40, squared_criterion), row.squared);
        });
    }
}

// Random pictures, random admissible vectors in both units, both criteria: every
// measure equals the per-pel model.
TEST(Distortion, MeasuresMatchThePerPelModel)
{
    // Created outside the level loop, so each level continues the sequence and meets different
    // pictures. The fixed seed repeats a run only when the same levels run in the same order.
    std::mt19937 random(5);
    const int width = 81;  // odd stride
    const int height = 64;
    picture forward(width, height);
    picture backward(width, height);
    picture current(width, 16);
    for_each_level([&] {
        for (int trial = 0; trial < 300; ++trial) {
            model::fill_random(forward, random);
            model::fill_random(backward, random);
            model::fill_random(current, random);
            const int x = 16 * static_cast<int>(random() % 5);
            const int y = 16 * static_cast<int>(random() % 4);
            auto random_vector = [&](int full_pel) {
                // Draws until a vector is admissible. The loop can end for any position because
                // the zero vector, which is in range, reads just the block itself.
                for (;;) {
                    // The cast comes before the subtraction because the generator's result is
                    // unsigned, and subtracting 80 from a smaller unsigned value would wrap.
                    const int h = static_cast<int>(random() % 161) - 80;
                    const int v = static_cast<int>(random() % 129) - 64;
                    // Admissibility depends on the unit: the same number moves twice as far in
                    // whole pels, while an odd half-pel component reads one extra column or line.
                    if (model::reads_inside(width, height, x, y, h, v, full_pel)) {
                        return motion_vector{static_cast<int16_t>(h), static_cast<int16_t>(v)};
                    }
                }
            };
            const int full_pel_forward = static_cast<int>(random() & 1);
            const int full_pel_backward = static_cast<int>(random() & 1);
            const motion_vector f = random_vector(full_pel_forward);
            const motion_vector b = random_vector(full_pel_backward);
            // The current picture is only 16 lines high, so x alone selects the block; y applies
            // to the two reference pictures.
            const uint8_t* cur = &current.at(x, 0);
            for (int criterion : {absolute_criterion, squared_criterion}) {
                SCOPED_TRACE(::testing::Message() << "(" << x << "," << y << ") f " << f.horizontal << "," << f.vertical
                                                << "/" << full_pel_forward << " b " << b.horizontal << ","
                                                << b.vertical << "/" << full_pel_backward << " criterion " << criterion);
                EXPECT_EQ(
                    block_error(cur, {&forward.at(x, y), width, full_pel_forward}, f.horizontal, f.vertical, criterion),
                    model::block_error(cur, width, forward, x, y, f.horizontal, f.vertical, full_pel_forward,
                                       criterion));
                EXPECT_EQ(bidirectional_error(cur, {&forward.at(x, y), width, full_pel_forward}, f,
                                              {&backward.at(x, y), width, full_pel_backward}, b, criterion),
                          model::bidirectional_error(cur, width, forward, backward, x, y, f, full_pel_forward, b,
                                                     full_pel_backward, criterion));
                // Takes no vector or reference, so it checks the current block alone.
                EXPECT_EQ(macroblock_variance(cur, width, criterion), model::variance(cur, width, criterion));
            }
        }
    });
}

}  // namespace
}  // namespace kavel::motion
