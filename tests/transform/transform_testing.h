// Shared by the transform tests: double-precision DCTs of the same definition
// as the integer transforms (the yardstick for their accuracy), random blocks,
// and a block between guard values.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "common/value_types.h"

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

// A block of uniform random values within low..high.
inline block random_block(std::mt19937& random, int low, int high)
{
    std::uniform_int_distribution<int> value(low, high);
    block b{};
    for (auto& v : b) v = static_cast<int16_t>(value(random));
    return b;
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

}  // namespace kavel::testing
