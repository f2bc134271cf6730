// The inverse DCT a decoder runs, for streams whose reconstruction must stay
// in step with real decoders: coefficients saturated to -2048..2047, a
// separable transform whose one-dimensional matrix is cos((2x + 1) u pi / 16) C(u) / 2
// with each entry rounded once (2^16 times it in the row pass, 2^14 in the
// column pass), and the samples clamped to -256..255. Both passes are exact
// integer sums of those products; the only roundings are the two shifts, so
// the results meet the IEEE 1180 accuracy figures (tests/transform).
//
// Ranges: a row's outputs are at most |row| * 2^16 <= 2048 * sqrt(8) * 2^16 <
// 2^29 before the shift (each matrix row has unit length), and are saturated
// to 16 bits after it, which only outputs beyond 1023.98 (at 2^5 times the
// sample scale) reach: the IEEE 1180 blocks stay below 850, and the coder's
// prediction errors within 721 plus quantization noise. The column sums are at
// most |column| * 2^14 <= 32768 * sqrt(8) * 2^14 < 2^31. 16-bit inputs and
// constants throughout, so the SIMD kernels multiply-add pairs exactly.
#include <algorithm>
#include <array>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

// One-dimensional transform of eight values v[0], v[stride], ... with the
// constants c[k] = round(2^bits cos(k pi / 16) / 2): the even half from
// c2, c4, c6, the odd half from c1, c3, c5, c7, exactly the matrix product.
struct one_dimensional {
    int32_t out[8];
};

one_dimensional transform_8(const int32_t v[8], const precise_idct_constants& c)
{
    const int32_t e0 = c.c4 * (v[0] + v[4]);
    const int32_t e1 = c.c4 * (v[0] - v[4]);
    const int32_t f0 = c.c2 * v[2] + c.c6 * v[6];
    const int32_t f1 = c.c6 * v[2] - c.c2 * v[6];
    const int32_t even[4] = {e0 + f0, e1 + f1, e1 - f1, e0 - f0};
    const int32_t odd[4] = {
        c.c1 * v[1] + c.c3 * v[3] + c.c5 * v[5] + c.c7 * v[7],
        c.c3 * v[1] - c.c7 * v[3] - c.c1 * v[5] - c.c5 * v[7],
        c.c5 * v[1] - c.c1 * v[3] + c.c7 * v[5] + c.c3 * v[7],
        c.c7 * v[1] - c.c5 * v[3] + c.c3 * v[5] - c.c1 * v[7],
    };
    one_dimensional r;
    for (int k = 0; k < 4; ++k) {
        r.out[k] = even[k] + odd[k];
        r.out[7 - k] = even[k] - odd[k];
    }
    return r;
}

}  // namespace

void inverse_dct_precise_plain(block& values)
{
    std::array<int16_t, 64> rows;
    for (int j = 0; j < 8; ++j) {
        int32_t v[8];
        for (int u = 0; u < 8; ++u) {
            v[u] = std::clamp<int32_t>(values[static_cast<size_t>(8 * j + u)], -2048, 2047);
        }
        const one_dimensional r = transform_8(v, precise_idct_row_constants);
        for (int x = 0; x < 8; ++x) {
            const int32_t h = (r.out[x] + (1 << (precise_idct_row_shift - 1))) >> precise_idct_row_shift;
            rows[static_cast<size_t>(8 * j + x)] = static_cast<int16_t>(std::clamp<int32_t>(h, -32768, 32767));
        }
    }
    for (int x = 0; x < 8; ++x) {
        int32_t v[8];
        for (int j = 0; j < 8; ++j) v[j] = rows[static_cast<size_t>(8 * j + x)];
        const one_dimensional r = transform_8(v, precise_idct_column_constants);
        for (int y = 0; y < 8; ++y) {
            const int32_t s = (r.out[y] + (1 << (precise_idct_column_shift - 1))) >> precise_idct_column_shift;
            values[static_cast<size_t>(8 * y + x)] = static_cast<int16_t>(std::clamp<int32_t>(s, -256, 255));
        }
    }
}

}  // namespace kavel::kernels
