// Shared by the transform tests: double-precision DCTs of the same definition
// as the integer transforms (the yardstick for their accuracy), random blocks,
// a block between guard values, and coefficient blocks like the coder's.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::testing {

using real_block = std::array<double, 64>;

// F(v, u) = 1/4 C(u) C(v) sum f(y, x) cos((2x + 1) u pi / 16) cos((2y + 1) v pi / 16).
inline const std::array<std::array<double, 8>, 8>& dct_basis()
{
    static const auto basis = [] {
        std::array<std::array<double, 8>, 8> b{};
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n)
                b[k][n] = 0.5 * (k == 0 ? std::numbers::sqrt2 / 2 : 1.0) * std::cos((2 * n + 1) * k * std::numbers::pi / 16);
        return b;
    }();
    return basis;
}

inline real_block reference_forward_dct(const real_block& f)
{
    const auto& b = dct_basis();
    real_block rows{}, out{};
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x) rows[8 * y + u] += b[u][x] * f[8 * y + x];
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (int y = 0; y < 8; ++y) out[8 * v + u] += b[v][y] * rows[8 * y + u];
    return out;
}

inline real_block reference_inverse_dct(const real_block& coefficients)
{
    const auto& b = dct_basis();
    real_block rows{}, out{};
    for (int v = 0; v < 8; ++v)
        for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u) rows[8 * v + x] += b[u][x] * coefficients[8 * v + u];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int v = 0; v < 8; ++v) out[8 * y + x] += b[v][y] * rows[8 * v + x];
    return out;
}

inline real_block to_real(const block& values)
{
    real_block r{};
    for (size_t i = 0; i < 64; ++i) r[i] = values[i];
    return r;
}

inline block constant_block(int value)
{
    block b;
    b.fill(static_cast<int16_t>(value));
    return b;
}

// A block of uniform random values within low..high.
inline block random_block(std::mt19937& random, int low, int high)
{
    std::uniform_int_distribution<int> value(low, high);
    block b{};
    for (auto& v : b) v = static_cast<int16_t>(value(random));
    return b;
}

// Pels of +-amplitude whose signs follow the basis function (v, u): the input
// that drives coefficient F(v, u), and the intermediates, to their extremes.
inline block basis_sign_block(int v, int u, int amplitude)
{
    const auto& basis = testing::dct_basis();
    block b;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            b[static_cast<size_t>(8 * y + x)] = static_cast<int16_t>(basis[v][y] * basis[u][x] >= 0 ? amplitude : -amplitude);
    return b;
}

// The magnitude |G| at position i of a table's approximate transform
// (transform_within), as the kernel tells it: the smallest limit there, the
// others open, that it accepts.
inline int approximate_magnitude(const kernels::kernel_table& table, const block& values, int i)
{
    kernels::coefficient_limits limits;
    std::fill(std::begin(limits.limit), std::end(limits.limit), int16_t{32767});
    int low = 0, high = 32767;
    while (low < high) {
        const int middle = (low + high) / 2;
        limits.limit[i] = static_cast<int16_t>(middle);
        if (table.transform_within(values, limits)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// A block between guard values, to see that a kernel writes nothing else.
struct guarded_block {
    static constexpr int16_t guard = 0x5a5a;
    std::array<int16_t, 32> before;
    block values;
    std::array<int16_t, 32> after;

    explicit guarded_block(const block& initial) : values(initial)
    {
        before.fill(guard);
        after.fill(guard);
    }
    bool guards_intact() const
    {
        for (size_t i = 0; i < 32; ++i)
            if (before[i] != guard || after[i] != guard) return false;
        return true;
    }
};
static_assert(sizeof(guarded_block) == 2 * (32 + 64 + 32), "the guards must touch the block");

// Coefficients as the coder makes them: the forward DCT of random pels or
// residuals, quantized and dequantized at a random scale with the default matrices.
inline std::vector<block> reconstructed_coefficients(std::mt19937& random, int count)
{
    static const quant_matrix intra = {
        8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
        34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
        35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
    };
    quant_matrix non_intra;
    non_intra.fill(16);
    std::uniform_int_distribution<int> scale(1, 31);
    const kernels::kernel_table& plain = kernels::table_for(simd_level::scalar);
    std::vector<block> blocks;
    for (int n = 0; n < count; ++n) {
        const bool is_intra = n % 2 == 0;
        const int amplitude = is_intra ? 128 : (n % 4 == 1 ? 255 : 40);
        block b = random_block(random, is_intra ? -128 : -amplitude, is_intra ? 127 : amplitude);
        const int quant_scale = scale(random);
        plain.forward_dct(b);
        if (is_intra) {
            plain.quantize_intra(b, intra, quant_scale);
            plain.dequantize_intra(b, intra, quant_scale);
        } else {
            plain.quantize_non_intra(b, non_intra, quant_scale);
            plain.dequantize_non_intra(b, non_intra, quant_scale);
        }
        blocks.push_back(b);
    }
    return blocks;
}

// A few random coefficients within +-2600, the rest zero: outputs mostly unclamped.
inline std::vector<block> sparse_coefficients(std::mt19937& random, int count)
{
    std::uniform_int_distribution<int> position(0, 63), value(-2600, 2600), how_many(1, 6);
    std::vector<block> blocks;
    for (int n = 0; n < count; ++n) {
        block b{};
        for (int k = how_many(random); k > 0; --k) b[static_cast<size_t>(position(random))] = static_cast<int16_t>(value(random));
        blocks.push_back(b);
    }
    return blocks;
}


}  // namespace kavel::testing
