// Quantizers and inverse quantizers: the roundings they must give, and
// bit-identity of the fast kernels over every weight, scale and coefficient.
#include <gtest/gtest.h>

#include <random>

#include "common/cpu_features.h"
#include "transform/quantizer.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

struct quantizer_variant {
    const char* name;
    void (*quantize_intra)(block&, const quant_matrix&, int);
    bool (*quantize_non_intra)(block&, const quant_matrix&, int);
    void (*dequantize_intra)(block&, const quant_matrix&, int);
    void (*dequantize_non_intra)(block&, const quant_matrix&, int);
};

const quantizer_variant variants[] = {
    {"scalar", quantize_intra_scalar, quantize_non_intra_scalar, dequantize_intra_scalar, dequantize_non_intra_scalar},
    {"dispatched", quantize_intra, quantize_non_intra, dequantize_intra, dequantize_non_intra},
};

enum operation { q_intra, q_non_intra, dq_intra, dq_non_intra };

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
    const char* behaviour;
    operation op;
    int weight, quant_scale, index, input, expected;
};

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
    {"intra AC small step, large level", q_intra, 1, 1, 5, 100, 800},
    {"non-intra below one step", q_non_intra, 16, 1, 9, 1, 0},
    {"non-intra one step", q_non_intra, 16, 1, 9, 2, 1},
    {"non-intra truncates", q_non_intra, 16, 1, 9, 3, 1},
    {"non-intra truncates towards zero", q_non_intra, 16, 1, 9, -2, -1},
    {"non-intra DC uses its weight", q_non_intra, 16, 30, 0, 2040, 34},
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
            block expected{};
            expected[static_cast<size_t>(c.index)] = static_cast<int16_t>(c.expected);
            EXPECT_EQ(b, expected) << variant.name << ": " << c.behaviour;
        }
    }
}

TEST(Quantizer, NonIntraReportsWhetherAnyLevelIsNonZero)
{
    std::mt19937 random(3);
    for (const auto& variant : variants) {
        // at scale 2 the step is 32: |8F| <= 24 stays in the dead zone
        block b = testing::random_block(random, -3, 3);
        EXPECT_FALSE(variant.quantize_non_intra(b, flat_matrix(16), 2)) << variant.name;
        EXPECT_EQ(b, block{}) << variant.name;
        for (size_t index : {size_t{0}, size_t{37}, size_t{63}}) {
            block one = testing::random_block(random, -3, 3);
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
        for (int dc_weight : {0, 1, 8, 255}) {
            quant_matrix m = flat_matrix(16);
            m[0] = static_cast<int16_t>(dc_weight);
            block b{};
            b[0] = 1016;
            b[1] = 5;
            variant.quantize_intra(b, m, 1);
            EXPECT_EQ(b[0], 127) << variant.name;
            EXPECT_EQ(b[1], 2) << variant.name;
            variant.dequantize_intra(b, m, 1);
            EXPECT_EQ(b[0], 1016) << variant.name;
            EXPECT_EQ(b[1], 3) << variant.name;
        }
    }
}

// Runs op through the plain and the dispatched kernel and expects the same
// block, the same result and nothing written outside the block.
void expect_identical(operation op, const block& input, const quant_matrix& m, int quant_scale)
{
    block expected = input;
    testing::guarded_block fast(input);
    bool expected_any = false, fast_any = false;
    if (op == q_non_intra) {
        expected_any = quantize_non_intra_scalar(expected, m, quant_scale);
        fast_any = quantize_non_intra(fast.values, m, quant_scale);
    } else {
        apply(variants[0], op, expected, m, quant_scale);
        apply(variants[1], op, fast.values, m, quant_scale);
    }
    ASSERT_EQ(fast.values, expected) << "operation " << op << " scale " << quant_scale;
    ASSERT_EQ(fast_any, expected_any) << "scale " << quant_scale;
    ASSERT_TRUE(fast.guards_intact());
}

// Every (weight, scale, position, value) with values -2048..2047 (clamped to
// -2047 for the quantizers): the matrix rotates through all weights 1..255 and
// the 64 calls per rotation give each position 64 consecutive values.
TEST(QuantizerKernels, FastKernelsMatchThePlainOnesOverTheWholeRange)
{
    if (active_simd_level() == simd_level::scalar) GTEST_SKIP() << "no SIMD kernels on this processor";
    for (const operation op : {q_intra, q_non_intra, dq_intra, dq_non_intra}) {
        for (int quant_scale = 1; quant_scale <= 31; ++quant_scale) {
            for (int rotation = 0; rotation < 255; ++rotation) {
                quant_matrix m;
                for (int i = 0; i < 64; ++i) m[static_cast<size_t>(i)] = static_cast<int16_t>(1 + (rotation + i) % 255);
                for (int k = 0; k < 64; ++k) {
                    block b;
                    for (int i = 0; i < 64; ++i) {
                        const int value = -2048 + 64 * i + k;
                        b[static_cast<size_t>(i)] = static_cast<int16_t>(op <= q_non_intra && value < -2047 ? -2047 : value);
                    }
                    expect_identical(op, b, m, quant_scale);
                }
            }
        }
    }
}

// Inputs outside the quantizers' contract (which the fast kernels leave to the
// plain ones) and the extremes of 16-bit levels.
TEST(QuantizerKernels, FastKernelsMatchThePlainOnesOnWorstCaseData)
{
    if (active_simd_level() == simd_level::scalar) GTEST_SKIP() << "no SIMD kernels on this processor";
    std::mt19937 random(11);
    std::uniform_int_distribution<int> weight(1, 255), scale(1, 31), position(0, 63);
    for (int n = 0; n < 20000; ++n) {
        quant_matrix m;
        for (auto& w : m) w = static_cast<int16_t>(weight(random));
        int quant_scale = scale(random);
        block b = testing::random_block(random, -2047, 2047);
        switch (n % 5) {
        case 0: break;
        case 1: b[static_cast<size_t>(position(random))] = n % 2 ? 2048 : -2048; break;
        case 2: m[static_cast<size_t>(position(random))] = 256 + n % 1000; break;
        case 3: quant_scale = 32 + n % 100; break;
        case 4: b = testing::random_block(random, -32768, 32767); break;
        }
        for (const operation op : {q_intra, q_non_intra}) expect_identical(op, b, m, quant_scale);
        // levels may be anything a 16-bit block holds; weights stay valid, as
        // the plain kernels' 32-bit products need
        for (auto& w : m) w = static_cast<int16_t>(weight(random));
        block levels = n % 2 ? testing::random_block(random, -32768, 32767) : testing::random_block(random, -300, 300);
        levels[static_cast<size_t>(position(random))] = n % 4 < 2 ? -32768 : 32767;
        const int level_scale = scale(random);
        for (const operation op : {dq_intra, dq_non_intra}) expect_identical(op, levels, m, level_scale);
    }
}

}  // namespace
}  // namespace kavel::transform
