// The zero-block bound against the transform it stands for: every block it
// accepts gives only zero levels through the plain forward DCT and non-intra
// quantizer, on the blocks that reach the bound hardest (one basis function,
// all energy in one coefficient; a constant for the DC), on noise, and with
// matrices whose smallest weight sits at the DC or in one AC position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/kernel_table.h"
#include "transform/zero_blocks.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

const kernels::kernel_table& plain() { return kernels::table_for(simd_level::scalar); }

// Counts the blocks accepted; fails on one accepted whose levels are not all zero.
int expect_sound(const std::vector<block>& blocks, const quant_matrix& m, int quant_scale)
{
    const zero_block_limits limits = zero_block_limits_for(m, quant_scale);
    int accepted = 0;
    for (const block& b : blocks) {
        if (!quantizes_to_zero(b, limits)) continue;
        ++accepted;
        block levels = b;
        plain().forward_dct(levels);
        EXPECT_FALSE(plain().quantize_non_intra(levels, m, quant_scale)) << "scale " << quant_scale << " first pel " << b[0];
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
        EXPECT_GT(accepted, 0);
    }
}

// The bound is near the truth: at quant_scale 8 with the flat matrix a block
// whose one AC coefficient comes to 15 passes, and every level is then zero
// up to the step of 128 (8 F < 128 for F up to 15).
TEST(ZeroBlocks, PassesBlocksCloseToTheStep)
{
    const zero_block_limits limits = zero_block_limits_for(flat(16), 8);
    EXPECT_TRUE(quantizes_to_zero(block{}, limits));
    EXPECT_TRUE(quantizes_to_zero(basis_shaped(3, 5, 14.0, nullptr), limits));
    EXPECT_FALSE(quantizes_to_zero(basis_shaped(3, 5, 17.0, nullptr), limits));
    // the DC is exact: a constant 1 gives 8 (8 * 8 < 128), a constant 2 gives 16
    EXPECT_TRUE(quantizes_to_zero(testing::constant_block(1), limits));
    EXPECT_FALSE(quantizes_to_zero(testing::constant_block(2), limits));
}

}  // namespace
}  // namespace kavel::transform
