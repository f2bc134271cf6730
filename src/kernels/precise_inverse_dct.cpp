// The inverse DCT a decoder runs, for streams whose reconstruction must stay
// in step with real decoders: coefficients saturated to -2048..2047, a
// separable transform whose one-dimensional matrix is cos((2x + 1) u pi / 16) C(u) / 2
// with each entry rounded once to 16 fraction bits, and the samples clamped
// to -256..255. Both passes are exact integer sums of those products; the
// only roundings are the two shifts (the row outputs keep 12 fraction bits),
// so the results stay close to the exact transform (the IEEE 1180 figures are
// in tests/transform).
//
// Ranges: a row's sums are at most |row| * 2^16 <= 2048 * sqrt(8) * 2^16 <
// 2^29 (each matrix row has unit length); its outputs are saturated to
// +-2^22 (1024 at the sample scale), which the IEEE 1180 blocks (below 850)
// and the coder's prediction errors (within 721, plus quantization noise)
// stay below. A column sum of such outputs needs up to 2^22 * sqrt(8) * 2^16,
// beyond 32 bits: the SIMD kernels split each output into h = 4096 hi + lo
// (hi within +-1024, lo within 0..4095), sum both halves in 32 bits and join
// them exactly (see precise_inverse_dct_sse41.cpp); here the sum is simply 64-bit.
#include <algorithm>
#include <array>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

// One-dimensional transform of eight values with the constants c[k] =
// round(2^16 cos(k pi / 16) / 2): the even half from c2, c4, c6, the odd half
// from c1, c3, c5, c7, exactly the matrix product.
template <typename T>
std::array<T, 8> transform_8(const std::array<T, 8>& v)
{
    const precise_idct_constants& c = precise_idct_constants_16;
    const T e0 = c.c4 * (v[0] + v[4]);
    const T e1 = c.c4 * (v[0] - v[4]);
    const T f0 = c.c2 * v[2] + c.c6 * v[6];
    const T f1 = c.c6 * v[2] - c.c2 * v[6];
    const T even[4] = {e0 + f0, e1 + f1, e1 - f1, e0 - f0};
    const T odd[4] = {
        c.c1 * v[1] + c.c3 * v[3] + c.c5 * v[5] + c.c7 * v[7],
        c.c3 * v[1] - c.c7 * v[3] - c.c1 * v[5] - c.c5 * v[7],
        c.c5 * v[1] - c.c1 * v[3] + c.c7 * v[5] + c.c3 * v[7],
        c.c7 * v[1] - c.c5 * v[3] + c.c3 * v[5] - c.c1 * v[7],
    };
    std::array<T, 8> out;
    for (size_t k = 0; k < 4; ++k) {
        out[k] = even[k] + odd[k];
        out[7 - k] = even[k] - odd[k];
    }
    return out;
}

}  // namespace

void inverse_dct_precise_plain(block& values)
{
    std::array<int32_t, 64> rows;
    for (size_t j = 0; j < 8; ++j) {
        std::array<int32_t, 8> v;
        for (size_t u = 0; u < 8; ++u) v[u] = std::clamp<int32_t>(values[8 * j + u], -2048, 2047);
        const std::array<int32_t, 8> r = transform_8(v);
        for (size_t x = 0; x < 8; ++x) {
            const int32_t h = (r[x] + (1 << (precise_idct_row_shift - 1))) >> precise_idct_row_shift;
            rows[8 * j + x] = std::clamp(h, -precise_idct_row_limit, precise_idct_row_limit - 1);
        }
    }
    for (size_t x = 0; x < 8; ++x) {
        std::array<int64_t, 8> v;
        for (size_t j = 0; j < 8; ++j) v[j] = rows[8 * j + x];
        const std::array<int64_t, 8> r = transform_8(v);
        for (size_t y = 0; y < 8; ++y) {
            const int64_t s = (r[y] + (int64_t{1} << (precise_idct_column_shift - 1))) >> precise_idct_column_shift;
            values[8 * y + x] = static_cast<int16_t>(std::clamp<int64_t>(s, -256, 255));
        }
    }
}

int16_t inverse_dct_precise_dc(int16_t dc)
{
    // row 0: c4 dc at every output, the other rows zero; then each column c4 times that
    const precise_idct_constants& c = precise_idct_constants_16;
    const int32_t v = std::clamp<int32_t>(dc, -2048, 2047);
    const int32_t h = std::clamp((c.c4 * v + (1 << (precise_idct_row_shift - 1))) >> precise_idct_row_shift,
                                 -precise_idct_row_limit, precise_idct_row_limit - 1);
    const int64_t s = (int64_t{c.c4} * h + (int64_t{1} << (precise_idct_column_shift - 1))) >> precise_idct_column_shift;
    return static_cast<int16_t>(std::clamp<int64_t>(s, -256, 255));
}

}  // namespace kavel::kernels
