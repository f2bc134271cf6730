// The zero-block bound against the transform it stands for: every block it
// accepts gives only zero levels through the plain forward DCT and non-intra
// quantizer, on the blocks that reach the bound hardest (one basis function,
// all energy in one coefficient; a constant for the DC), on noise, and with
// matrices whose smallest weight sits at the DC or in one AC position.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "kernels/kernel_table.h"
#include "transform/zero_blocks.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

const kernels::kernel_table& plain() { return kernels::table_for(simd_level::scalar); }

// The tables of every level the processor has.
std::vector<const kernels::kernel_table*> every_level()
{
    std::vector<const kernels::kernel_table*> tables;
    for (simd_level level : {simd_level::scalar, simd_level::sse41, simd_level::avx2}) {
        if (level <= detected_simd_level()) tables.push_back(&kernels::table_for(level));
    }
    return tables;
}

// Counts the blocks the test accepts at the plain level; fails on one
// accepted, at any level, whose levels are not all zero.
int expect_sound(const std::vector<block>& blocks, const quant_matrix& m, int quant_scale)
{
    const zero_block_limits limits = zero_block_limits_for(m, quant_scale);
    int accepted = 0;
    for (const block& b : blocks) {
        bool by_any = false;
        for (const kernels::kernel_table* table : every_level()) by_any |= table->transform_within(b, limits.transform);
        if (!by_any) continue;
        accepted += plain().transform_within(b, limits.transform);
        block levels = b;
        plain().forward_dct(levels);
        EXPECT_FALSE(plain().quantize_non_intra(levels, m, quant_scale))
            << "scale " << quant_scale << " first pel " << b[0];
    }
    return accepted;
}

// a * (basis function (v, u)), rounded, clamped to -255..255; with noise of +-1 when asked.
block basis_shaped(int v, int u, double amplitude, std::mt19937* noise)
{
    const auto& basis = testing::dct_basis();
    block b;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            int value = static_cast<int>(std::lround(amplitude * basis[v][y] * basis[u][x]));
            if (noise) value += static_cast<int>((*noise)() % 3) - 1;
            b[static_cast<size_t>(8 * y + x)] = static_cast<int16_t>(std::clamp(value, -255, 255));
        }
    return b;
}

quant_matrix flat(int weight)
{
    quant_matrix m;
    m.fill(static_cast<int16_t>(weight));
    return m;
}

TEST(ZeroBlocks, AcceptedBlocksQuantizeToZero)
{
    std::mt19937 random(5);
    std::vector<block> blocks;
    // amplitudes up to where a single coefficient leaves every scale's limit
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (double amplitude = -260; amplitude <= 260; amplitude += 1.25) {
                blocks.push_back(basis_shaped(v, u, amplitude, nullptr));
                blocks.push_back(basis_shaped(v, u, amplitude, &random));
            }
    for (int value = -255; value <= 255; ++value) blocks.push_back(testing::constant_block(value));
    for (int spread : {1, 2, 4, 8, 16, 40}) {
        for (int n = 0; n < 4000; ++n) {
            const int offset = static_cast<int>(random() % 41) - 20;
            block b = testing::random_block(random, -spread, spread);
            for (int16_t& value : b) value = static_cast<int16_t>(value + offset);
            blocks.push_back(b);
        }
    }

    quant_matrix low_dc = flat(16), low_ac = flat(16), ramp;
    low_dc[0] = 8;
    low_ac[9] = 9;
    for (int i = 0; i < 64; ++i) ramp[static_cast<size_t>(i)] = static_cast<int16_t>(16 + 3 * i);
    for (const quant_matrix& m : {flat(16), flat(1), flat(255), low_dc, low_ac, ramp}) {
        int accepted = 0;
        for (int quant_scale : {1, 2, 3, 5, 8, 13, 21, 31}) accepted += expect_sound(blocks, m, quant_scale);
        // flat(1) leaves no room: every step is below 14
        if (m != flat(1)) {
            EXPECT_GT(accepted, 0);
        }
    }
}

// The approximation behind the closer test is within 14 of 8 F at every
// position, on the blocks that drive the transform to its extremes and on
// noise; the largest distance seen stays well inside it.
TEST(ZeroBlocks, TransformApproximationIsWithinItsBound)
{
    std::mt19937 random(7);
    std::vector<block> blocks;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (int amplitude : {255, -255, 100}) blocks.push_back(testing::basis_sign_block(v, u, amplitude));
    for (int v = 0; v < 8; v += 3)
        for (int u = 0; u < 8; u += 2)
            for (double amplitude : {-250.0, -40.0, 17.5, 90.0, 255.0}) blocks.push_back(basis_shaped(v, u, amplitude, &random));
    for (int n = 0; n < 200; ++n) blocks.push_back(testing::random_block(random, -255, 255));
    for (int n = 0; n < 200; ++n) blocks.push_back(testing::random_block(random, -3, 3));
    blocks.push_back(testing::constant_block(255));
    blocks.push_back(testing::constant_block(-255));
    int largest = 0;
    for (const block& b : blocks) {
        block coefficients = b;
        plain().forward_dct(coefficients);
        for (int i = 0; i < 64; ++i) {
            // limit i is that of coefficient 8 (i % 8) + i / 8
            const int coefficient = coefficients[static_cast<size_t>(8 * (i % 8) + i / 8)];
            const int distance = std::abs(testing::approximate_magnitude(plain(), b, i) - 8 * std::abs(coefficient));
            ASSERT_LT(distance, 14) << "position " << i << " first pel " << b[0];
            largest = std::max(largest, distance);
        }
    }
    EXPECT_LT(largest, 11);
}

// At quant_scale 8 with the flat matrix (step 128) the test passes a block of
// many small coefficients: all 63 AC coefficients near 12 (8 F = 96 < 128 - 14),
// whose energy no bound from the block's sum of squares could pass.
TEST(ZeroBlocks, TransformPassesSpreadBlocks)
{
    const zero_block_limits limits = zero_block_limits_for(flat(16), 8);
    // the inverse transform of 12 in every AC position, rounded: its DCT is within 1 of that
    testing::real_block coefficients{};
    for (size_t i = 1; i < 64; ++i) coefficients[i] = (i % 2 ? 12.0 : -12.0);
    const testing::real_block pels = testing::reference_inverse_dct(coefficients);
    block b;
    for (size_t i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(std::lround(pels[i]));
    EXPECT_TRUE(transform_quantizes_to_zero(b, limits));
    block levels = b;
    plain().forward_dct(levels);
    EXPECT_FALSE(plain().quantize_non_intra(levels, flat(16), 8));
    // 17 in one position: 8 F = 136 reaches the step, and the test refuses it
    coefficients[9] = 17.0;
    const testing::real_block louder = testing::reference_inverse_dct(coefficients);
    for (size_t i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(std::lround(louder[i]));
    EXPECT_FALSE(transform_quantizes_to_zero(b, limits));
}

// The bound is near the truth: at quant_scale 8 with the flat matrix (step
// 128, limit 114 for 8 F) a block whose one AC coefficient comes to 14 passes
// and one of 17 does not; a constant 1 (DC 8) passes, a constant 2 (16) not.
TEST(ZeroBlocks, PassesBlocksCloseToTheStep)
{
    const zero_block_limits limits = zero_block_limits_for(flat(16), 8);
    EXPECT_TRUE(transform_quantizes_to_zero(block{}, limits));
    EXPECT_TRUE(transform_quantizes_to_zero(basis_shaped(3, 5, 14.0, nullptr), limits));
    EXPECT_FALSE(transform_quantizes_to_zero(basis_shaped(3, 5, 17.0, nullptr), limits));
    EXPECT_TRUE(transform_quantizes_to_zero(testing::constant_block(1), limits));
    EXPECT_FALSE(transform_quantizes_to_zero(testing::constant_block(2), limits));
}

// The block of differences d as a current area and a prediction of 8 pels a
// line, both within 0..255.
struct difference_areas {
    std::array<uint8_t, 64> current{}, prediction{};
};

difference_areas areas_of(const block& d)
{
    difference_areas areas;
    for (size_t i = 0; i < 64; ++i) {
        areas.prediction[i] = static_cast<uint8_t>(std::max(0, -d[i]));
        areas.current[i] = static_cast<uint8_t>(areas.prediction[i] + d[i]);
    }
    return areas;
}

// What every level's two kernels say of the block, which must agree; and when
// they pass it, the plain transform and quantizer must give only zero levels.
bool decided_alike_and_sound(const block& b, const quant_matrix& m, int quant_scale)
{
    const zero_block_limits limits = zero_block_limits_for(m, quant_scale);
    const bool accepted = plain().transform_within(b, limits.transform);
    const difference_areas areas = areas_of(b);
    for (const kernels::kernel_table* table : every_level()) {
        block differences{};
        EXPECT_EQ(table->transform_within(b, limits.transform), accepted);
        EXPECT_EQ(table->difference_within(areas.current.data(), 8, areas.prediction.data(), 8, differences,
                                           limits.transform),
                  accepted);
        if (accepted) {
            EXPECT_EQ(differences, b);
        }
    }
    if (accepted) {
        block levels = b;
        plain().forward_dct(levels);
        EXPECT_FALSE(plain().quantize_non_intra(levels, m, quant_scale)) << "scale " << quant_scale;
    }
    return accepted;
}

// Blocks searched to the bound: for coefficient positions, matrices and
// scales, the amplitude of a basis-shaped block (with a fixed noise) at which
// the test stops passing it, by bisection to 1/64. The block just inside and
// the one just outside are decided alike by every kernel, the inside one
// quantizes to zero, and the outside one lies within the approximation's slack
// of a non-zero level: its largest 8 |F| over the step reaches the limit less 14.
TEST(ZeroBlocks, BlocksSearchedToTheBound)
{
    quant_matrix low_ac = flat(16), ramp;
    low_ac[9] = 9;
    for (int i = 0; i < 64; ++i) ramp[static_cast<size_t>(i)] = static_cast<int16_t>(16 + 3 * i);
    int bounds_found = 0;
    for (const quant_matrix& m : {flat(16), low_ac, ramp}) {
        for (int quant_scale : {1, 2, 5, 8, 13}) {
            const zero_block_limits limits = zero_block_limits_for(m, quant_scale);
            for (int position : {0, 1, 9, 18, 27, 36, 45, 54, 63, 7, 56}) {
                const int v = position / 8, u = position % 8;
                std::mt19937 random(static_cast<unsigned>(position + 100 * quant_scale));
                std::mt19937 same = random;
                auto shaped = [&](double amplitude) {
                    same = random;  // the same noise at every amplitude
                    return basis_shaped(v, u, amplitude, &same);
                };
                double inside = 0, outside = 260;
                if (!plain().transform_within(shaped(inside), limits.transform)) continue;
                if (plain().transform_within(shaped(outside), limits.transform)) continue;  // passes at any pel range
                while (outside - inside > 1.0 / 64) {
                    const double middle = (inside + outside) / 2;
                    (plain().transform_within(shaped(middle), limits.transform) ? inside : outside) = middle;
                }
                ++bounds_found;
                EXPECT_TRUE(decided_alike_and_sound(shaped(inside), m, quant_scale)) << position;
                const block refused = shaped(outside);
                EXPECT_FALSE(decided_alike_and_sound(refused, m, quant_scale)) << position;
                block coefficients = refused;
                plain().forward_dct(coefficients);
                int closest = INT32_MIN;  // largest 8 |F| - limit over the positions
                for (int i = 0; i < 64; ++i) {
                    const int f = coefficients[static_cast<size_t>(8 * (i % 8) + i / 8)];
                    closest = std::max(closest, 8 * std::abs(f) - limits.transform.limit[i]);
                }
                EXPECT_GE(closest, -14) << "position " << position << " scale " << quant_scale;
            }
        }
    }
    EXPECT_GT(bounds_found, 100);
}

}  // namespace
}  // namespace kavel::transform
