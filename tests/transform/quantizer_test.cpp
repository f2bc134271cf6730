// Quantizers and inverse quantizers: the roundings the kernels of every level
// must give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "transform/quantizer.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

// One level's four kernels. Each works in place: quantizing replaces coefficients by levels,
// dequantizing levels by coefficients. Only the non-intra quantizer returns something, whether a
// level is left.
struct quantizer_variant {
    std::string name;
    void (*quantize_intra)(block&, const quant_matrix&, int);
    bool (*quantize_non_intra)(block&, const quant_matrix&, int);
    void (*dequantize_intra)(block&, const quant_matrix&, int);
    void (*dequantize_non_intra)(block&, const quant_matrix&, int);
};

// The kernels of every level this processor has (the comparison of each with
// the plain one over the whole range is in tests/kernels).
const std::vector<quantizer_variant> variants = [] {
    std::vector<quantizer_variant> list;
    // Stops at the detected level, since a kernel above it could use instructions this processor
    // lacks.
    for (int level = 0; level <= static_cast<int>(detected_simd_level()); ++level) {
        const kernels::kernel_table& t = kernels::table_for(static_cast<simd_level>(level));
        list.push_back({"level " + std::to_string(level), t.quantize_intra, t.quantize_non_intra, t.dequantize_intra,
                        t.dequantize_non_intra});
    }
    return list;
}();

enum operation { q_intra, q_non_intra, dq_intra, dq_non_intra };

// Lets a table of cases choose the kernel by value. The non-intra quantizer's result is dropped
// here; a test of its own covers it.
void apply(const quantizer_variant& variant, operation op, block& b, const quant_matrix& m, int quant_scale)
{
    switch (op) {
    case q_intra: variant.quantize_intra(b, m, quant_scale); break;
    case q_non_intra: variant.quantize_non_intra(b, m, quant_scale); break;
    case dq_intra: variant.dequantize_intra(b, m, quant_scale); break;
    case dq_non_intra: variant.dequantize_non_intra(b, m, quant_scale); break;
    }
}

quant_matrix flat_matrix(int weight)
{
    quant_matrix m;
    m.fill(static_cast<int16_t>(weight));
    return m;
}

// One coefficient (or level) at one index of an otherwise zero block, all
// weights equal.
struct single_value_case {
    // Only printed when the case fails; the numbers below decide the outcome.
    const char* behaviour;
    operation op;
    int weight, quant_scale, index, input, expected;
};

// With F a coefficient, w the weight and q the scale, the intra DC is F / 8 with halves going
// towards zero: 12 gives 1, 13 gives 2. Other intra levels are (8F + (wq - 1) / 2) / (wq) on
// magnitudes: 3 at step 16 is (24 + 7) / 16 = 1. Non-intra levels truncate 8F / (wq), so 2040 at
// step 480 gives 34. An intra level L comes back as 2Lqw / 16, a non-intra one as (2L + sign) qw /
// 16; an even result moves one towards zero, so 69 * 30 = 2070 becomes 2069.
const single_value_case single_value_cases[] = {
    {"intra DC of pels 255", q_intra, 16, 5, 0, 1016, 127},
    {"intra DC of pels 0", q_intra, 16, 5, 0, -1024, -128},
    {"intra DC half rounds to zero", q_intra, 16, 1, 0, 4, 0},
    {"intra DC above half", q_intra, 16, 1, 0, 5, 1},
    {"intra DC 1.5 rounds to zero", q_intra, 16, 1, 0, 12, 1},
    {"intra DC above 1.5", q_intra, 16, 1, 0, 13, 2},
    {"intra DC -half rounds to zero", q_intra, 16, 1, 0, -4, 0},
    {"intra DC below -half", q_intra, 16, 1, 0, -5, -1},
    {"intra DC -1.5 rounds to zero", q_intra, 16, 1, 0, -12, -1},
    {"intra DC below -1.5", q_intra, 16, 1, 0, -13, -2},
    {"intra DC ignores the scale", q_intra, 16, 31, 0, 800, 100},
    {"intra AC below half a step", q_intra, 16, 1, 9, 1, 0},
    {"intra AC 1.5 steps round to zero", q_intra, 16, 1, 9, 3, 1},
    {"intra AC 2.5 steps round to zero", q_intra, 16, 1, 9, 5, 2},
    {"intra AC negative", q_intra, 16, 1, 9, -3, -1},
    {"intra AC small step, large level", q_intra, 1, 1, 5, 31, 248},
    {"intra AC level 255 is kept", q_intra, 8, 1, 5, 255, 255},
    {"intra AC level 256 clamps to 255", q_intra, 8, 1, 5, 256, 255},
    {"intra AC far beyond 255 clamps", q_intra, 1, 1, 5, 100, 255},
    {"intra AC far below -255 clamps", q_intra, 1, 1, 5, -2047, -255},
    {"intra DC is not clamped", q_intra, 1, 1, 0, 2047, 256},
    {"non-intra below one step", q_non_intra, 16, 1, 9, 1, 0},
    {"non-intra one step", q_non_intra, 16, 1, 9, 2, 1},
    {"non-intra truncates", q_non_intra, 16, 1, 9, 3, 1},
    {"non-intra truncates towards zero", q_non_intra, 16, 1, 9, -2, -1},
    {"non-intra DC uses its weight", q_non_intra, 16, 30, 0, 2040, 34},
    {"non-intra level 255 is kept", q_non_intra, 16, 1, 9, 510, 255},
    {"non-intra level 256 clamps to 255", q_non_intra, 16, 1, 9, 512, 255},
    {"non-intra far below -255 clamps", q_non_intra, 16, 1, 9, -2047, -255},
    {"non-intra DC clamps too", q_non_intra, 1, 1, 0, 2047, 255},
    {"dequantized intra DC of pels 255", dq_intra, 16, 5, 0, 127, 1016},
    {"dequantized intra DC of pels 0", dq_intra, 16, 5, 0, -128, -1024},
    {"dequantized intra DC", dq_intra, 16, 1, 0, 5, 40},
    {"dequantized intra 2 made odd", dq_intra, 16, 1, 9, 1, 1},
    {"dequantized intra 6 made odd", dq_intra, 16, 1, 9, 3, 5},
    {"dequantized intra negative", dq_intra, 16, 1, 9, -3, -5},
    {"dequantized intra weight 1, level 1", dq_intra, 1, 1, 9, 1, 0},
    {"dequantized intra weight 1, level -1", dq_intra, 1, 1, 9, -1, 0},
    {"dequantized intra weight 1, level 2", dq_intra, 1, 1, 9, 2, 0},
    {"dequantized intra weight 1, level 8", dq_intra, 1, 1, 9, 8, 1},
    {"dequantized non-intra 3", dq_non_intra, 16, 1, 9, 1, 3},
    {"dequantized non-intra 5", dq_non_intra, 16, 1, 9, 2, 5},
    {"dequantized non-intra negative", dq_non_intra, 16, 1, 9, -1, -3},
    {"dequantized non-intra 6 made odd", dq_non_intra, 16, 2, 9, 1, 5},
    {"dequantized non-intra weight 1, level 1", dq_non_intra, 1, 1, 9, 1, 0},
    {"dequantized non-intra weight 1, level 3", dq_non_intra, 1, 1, 9, 3, 0},
    {"dequantized non-intra DC, unsaturated", dq_non_intra, 16, 30, 0, 34, 2069},
};

TEST(Quantizer, SingleValuesGiveTheirLevelsAndReconstructions)
{
    for (const auto& variant : variants) {
        for (const auto& c : single_value_cases) {
            block b{};
            b[static_cast<size_t>(c.index)] = static_cast<int16_t>(c.input);
            apply(variant, c.op, b, flat_matrix(c.weight), c.quant_scale);
            // The whole block is compared, so a kernel that disturbs any of the other 63 positions
            // fails as well.
            block expected{};
            expected[static_cast<size_t>(c.index)] = static_cast<int16_t>(c.expected);
            EXPECT_EQ(b, expected) << variant.name << ": " << c.behaviour;
        }
    }
}

TEST(Quantizer, NonIntraReportsWhetherAnyLevelIsNonZero)
{
    // A fixed seed makes the blocks the same in every run.
    std::mt19937 random(3);
    for (const auto& variant : variants) {
        // at scale 2 the step is 32: |8F| <= 24 stays in the dead zone
        block b = testing::random_block(random, -3, 3);
        EXPECT_FALSE(variant.quantize_non_intra(b, flat_matrix(16), 2)) << variant.name;
        EXPECT_EQ(b, block{}) << variant.name;
        // The first, an inner and the last position, so a kernel that works through the block in
        // parts must carry the result over from each.
        for (size_t index : {size_t{0}, size_t{37}, size_t{63}}) {
            block one = testing::random_block(random, -3, 3);
            // 8 * 4 = 32 is exactly one step, the smallest magnitude that gives a level, here -1.
            one[index] = -4;
            EXPECT_TRUE(variant.quantize_non_intra(one, flat_matrix(16), 2)) << variant.name << " index " << index;
        }
    }
}

// The coder reconstructs a block without levels as its prediction, skipping
// the inverse quantizer and the inverse DCT: both must turn zero into zero.
TEST(Quantizer, InverseQuantizersKeepAnEmptyBlockEmpty)
{
    for (const auto& variant : variants) {
        for (int quant_scale : {1, 2, 17, 31}) {
            for (int weight : {1, 16, 255}) {
                for (operation op : {dq_intra, dq_non_intra}) {
                    block b{};
                    // Non-intra reconstruction adds the sign of the level, (2L + sign), so a
                    // kernel has to treat the sign of zero as 0; with 1 instead, weight 16 and
                    // scale 1 would give 1 rather than 0.
                    apply(variant, op, b, flat_matrix(weight), quant_scale);
                    EXPECT_EQ(b, block{}) << variant.name << " scale " << quant_scale << " weight " << weight;
                }
            }
        }
    }
}

TEST(Quantizer, IntraNeverReadsTheDcWeight)
{
    for (const auto& variant : variants) {
        // A weight of 0 would show up as a division by zero or a wrong DC if the quantizer used
        // it.
        for (int dc_weight : {0, 1, 8, 255}) {
            quant_matrix m = flat_matrix(16);
            m[0] = static_cast<int16_t>(dc_weight);
            block b{};
            b[0] = 1016;
            // (8 * 5 + 7) / 16 = 2 at step 16; on the way back 2 * 2 * 16 / 16 = 4 is even and
            // becomes 3.
            b[1] = 5;
            variant.quantize_intra(b, m, 1);
            EXPECT_EQ(b[0], 127) << variant.name;
            EXPECT_EQ(b[1], 2) << variant.name;
            // Works on the levels the quantizer has just left in the same block, so the order of
            // the two calls matters.
            variant.dequantize_intra(b, m, 1);
            EXPECT_EQ(b[0], 1016) << variant.name;
            EXPECT_EQ(b[1], 3) << variant.name;
        }
    }
}

// The smallest quant_scale at which a coefficient's level is not clamped to
// 255: non-intra levels truncate 8F / (w q), intra AC ones round it; the intra
// DC never counts. Each case's quantizer, at the scale returned, gives the
// unclamped level, and one scale finer would clamp.
TEST(Quantizer, UnclampedScaleIsTheSmallestThatHoldsEveryLevel)
{
    // One coefficient in an otherwise zero block; from is the scale at which the search starts.
    struct scale_case {
        int coefficient;
        size_t at;
        int weight;
        bool intra;
        int from;
        int expected;
    };
    // At weight 16 a non-intra 511 gives 4088 / 16 = 255 and fits at scale 1, while 512 gives 256
    // and needs scale 2. 2047 gives 341 at scale 3 and 255 at scale 4; starting from 6 the answer
    // stays 6. At weight 1 even scale 31 leaves 16376 / 31 = 528, so the search ends at its upper
    // limit. Intra -1023 at weight 8 gives (8184 + 15) / 32 = 256 at scale 4, so 5 is needed. The
    // last case is an intra DC, which does not hold the scale up.
    for (const scale_case& c : std::vector<scale_case>{{511, 5, 16, false, 1, 1},
                                                       {512, 5, 16, false, 1, 2},
                                                       {-512, 5, 16, false, 1, 2},
                                                       {2047, 5, 16, false, 1, 4},
                                                       {2047, 5, 16, false, 6, 6},
                                                       {2047, 5, 1, false, 1, 31},
                                                       {511, 5, 16, true, 1, 1},
                                                       {512, 5, 16, true, 1, 2},
                                                       {-1023, 9, 8, true, 1, 5},
                                                       {2047, 0, 16, true, 1, 1}}) {
        block coefficients{};
        coefficients[c.at] = static_cast<int16_t>(c.coefficient);
        quant_matrix matrix;
        matrix.fill(static_cast<int16_t>(c.weight));
        const int scale = unclamped_quant_scale(coefficients, matrix, c.from, c.intra);
        EXPECT_EQ(scale, c.expected) << c.coefficient << " at " << c.at << (c.intra ? " intra" : "");
        const auto level = [&](int quant_scale) {
            // Quantizes a copy, as the kernels work in place and the coefficients are needed again
            // at the next scale.
            block values = coefficients;
            if (c.intra) {
                quantize_intra(values, matrix, quant_scale);
            } else {
                quantize_non_intra(values, matrix, quant_scale);
            }
            return std::abs(values[c.at]);
        };
        // The formula below does not fit the intra DC, which is divided by 8 whatever the scale,
        // and at 31 the level may still be clamped.
        if (c.at == 0 || scale == 31) continue;
        const int step = c.weight * scale;
        const int magnitude = 8 * std::abs(c.coefficient);
        EXPECT_EQ(level(scale), (c.intra ? magnitude + (step - 1) / 2 : magnitude) / step);
        // When the answer is the starting scale, a finer one may fit as well, so there is nothing
        // to check below it.
        if (scale > c.from) {
            EXPECT_EQ(level(scale - 1), 255);
        }
    }
}


// unclamped_quant_scale against its definition: the smallest scale from the
// given one (31 at most) at which every position's level stays within the
// largest, non-intra truncating and intra (AC) rounding half a step less one; blocks
// far inside the range (the quick answer), at its edge and with one
// coefficient about at a step's clamp, every scale.
TEST(Quantizer, UnclampedScaleIsTheSmallestThatClampsNothing)
{
    std::mt19937 random(31);
    for (int trial = 0; trial < 3000; ++trial) {
        const bool intra = trial % 2 == 1;
        quant_matrix matrix;
        // Every third trial has weights of 1 to 4 only, where levels clamp easily; the others
        // spread over 1 to 255.
        for (auto& w : matrix) w = static_cast<int16_t>(trial % 3 == 0 ? 1 + random() % 4 : 1 + random() % 255);
        block coefficients;
        // A quarter of the trials use the full range up to 2047, the rest a random limit of 1 to
        // 400. The values then lie evenly in -reach..reach.
        const int reach = trial % 4 == 0 ? 2047 : 1 + static_cast<int>(random() % 400);
        for (auto& c : coefficients) c = static_cast<int16_t>(static_cast<int>(random() % (2 * reach + 1)) - reach);
        const int start = 1 + static_cast<int>(random() % 31);
        if (trial % 3 == 2) {
            // one coefficient about at the clamp of its step
            const size_t i = 1 + random() % 63;
            // A level of 256 needs 8F = 256wq, hence F = 32wq, give or take 4. With weight 2 and
            // start 3 that is 192: 1536 / 6 = 256 clamps, while 191 gives 254 non-intra and 255
            // intra. Position 0 is left out above, so the value counts for intra blocks too.
            const int edge = 32 * matrix[i] * start + static_cast<int>(random() % 9) - 4;
            // An edge beyond 2047 is outside the coefficient range, and the block then keeps its
            // random value.
            if (edge <= 2047) coefficients[i] = static_cast<int16_t>(random() % 2 ? edge : -edge);
        }
        int expected = start;
        // Works out the levels without clamping them. The kernels' output could not tell a true
        // 255 from a clamped one.
        const auto clamps = [&](int scale) {
            // An intra block starts at position 1, since its DC level does not depend on the
            // scale.
            for (size_t i = intra ? 1 : 0; i < 64; ++i) {
                const int step = matrix[i] * scale;
                // Magnitudes suffice, as positive and negative coefficients clamp alike.
                const int scaled = 8 * std::abs(coefficients[i]) + (intra ? (step - 1) >> 1 : 0);
                if (scaled / step > kernels::largest_level) return true;
            }
            return false;
        };
        while (expected < 31 && clamps(expected)) ++expected;
        ASSERT_EQ(unclamped_quant_scale(coefficients, matrix, start, intra), expected) << trial;
    }
}


// The quick check of unclamped_quant_scale reads the largest magnitude and the
// finest weight; an intra block's DC counts in neither.
TEST(Quantizer, LargestMagnitudeAndFinestWeightLeaveTheIntraDcOut)
{
    struct magnitude_case {
        std::vector<std::pair<size_t, int>> values;  // position, value; the rest zero
        int intra, non_intra;
    };
    // The cases cover an empty block, which gives 0, a DC larger than the rest with either sign, a
    // negative value that beats positive or zero ones by magnitude, equal extremes and the last
    // position.
    for (const magnitude_case& c : std::vector<magnitude_case>{{{}, 0, 0},
                                                               {{{0, -2047}, {5, 3}}, 3, 2047},
                                                               {{{0, 2047}, {9, -4}}, 4, 2047},
                                                               {{{63, -255}}, 255, 255},
                                                               {{{1, 2047}, {2, -2047}}, 2047, 2047},
                                                               {{{0, 1}, {40, -1}, {41, 1}}, 1, 1}}) {
        block values{};
        for (const auto& [at, value] : c.values) values[at] = static_cast<int16_t>(value);
        EXPECT_EQ(largest_magnitude(values, true), c.intra) << c.intra;
        EXPECT_EQ(largest_magnitude(values, false), c.non_intra) << c.non_intra;
    }
    quant_matrix matrix;
    matrix.fill(40);
    // The DC weight is the finest by far, so reading it for an intra block would give 1 instead of
    // 40.
    matrix[0] = 1;
    EXPECT_EQ(finest_weight(matrix, true), 40);
    EXPECT_EQ(finest_weight(matrix, false), 1);
    // The last position now holds the finest weight after the DC, which shows that the search
    // reaches the end of the matrix.
    matrix[63] = 7;
    EXPECT_EQ(finest_weight(matrix, true), 7);
}

}  // namespace
}  // namespace kavel::transform
