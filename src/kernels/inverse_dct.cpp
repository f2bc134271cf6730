// Inverse DCT: rows first into a 32-bit workspace, then columns back into the
// block; the forward butterfly run backwards with the same ten constants.
#include <algorithm>
#include <array>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

using workspace = std::array<std::array<int32_t, 8>, 8>;

// One coefficient row to one workspace row, 32-bit. Exact up to the final odd
// scaling by 1/sqrt(2), which is rounded +128 >> 8; the outputs are 256 times
// the one-dimensional sums.
void inverse_dct_row(const int16_t* f, int32_t* r)
{
    const int32_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3];
    const int32_t f4 = f[4], f5 = f[5], f6 = f[6], f7 = f[7];

    int32_t t = (f1 + f7) * 50;
    const int32_t p1 = f1 * 201 + t;
    const int32_t p7 = t - f7 * 301;
    t = (f5 + f3) * 213;
    const int32_t p5 = t - f5 * 71;
    const int32_t p3 = t - f3 * 355;

    const int32_t q0 = (f0 + f4) * 181;
    const int32_t q1 = (f0 - f4) * 181;
    t = (f2 + f6) * 98;
    const int32_t q3 = t - f6 * 335;
    const int32_t q2 = f2 * 139 + t;

    const int32_t m0 = p1 + p5, m1 = p1 - p5, m2 = p7 + p3, m3 = p7 - p3;
    const int32_t g0 = q0 + q2, g3 = q0 - q2, g1 = q1 + q3, g2 = q1 - q3;

    const int32_t k1 = ((m1 + m3) * 181 + 128) >> 8;
    const int32_t k2 = ((m1 - m3) * 181 + 128) >> 8;

    r[0] = g0 + m0;
    r[1] = g1 + k1;
    r[2] = g2 + k2;
    r[3] = g3 + m2;
    r[4] = g3 - m2;
    r[5] = g2 - k2;
    r[6] = g1 - k1;
    r[7] = g0 - m0;
}

// One workspace column to one block column, 32-bit. Every product is rounded
// +128 >> 8 at once; each output +512 >> 10 (halves upwards), then clamped to
// -128..127.
void inverse_dct_column(const workspace& w, int column, int16_t* values)
{
    const auto in = [&](int row) { return w[static_cast<size_t>(row)][static_cast<size_t>(column)]; };
    const auto out = [&](int row, int32_t value) {
        values[8 * row + column] = static_cast<int16_t>(std::clamp((value + 512) >> 10, -128, 127));
    };

    int32_t t = (in(1) + in(7)) * 50 + 128;
    const int32_t p1 = (in(1) * 201 + t) >> 8;
    const int32_t p7 = (t - in(7) * 301) >> 8;
    t = (in(5) + in(3)) * 213 + 128;
    const int32_t p5 = (t - in(5) * 71) >> 8;
    const int32_t p3 = (t - in(3) * 355) >> 8;

    const int32_t q0 = ((in(0) + in(4)) * 181 + 128) >> 8;
    const int32_t q1 = ((in(0) - in(4)) * 181 + 128) >> 8;
    t = (in(2) + in(6)) * 98 + 128;
    const int32_t q3 = (t - in(6) * 335) >> 8;
    const int32_t q2 = (in(2) * 139 + t) >> 8;

    const int32_t m0 = p1 + p5, m1 = p1 - p5, m2 = p7 + p3, m3 = p7 - p3;
    const int32_t g0 = q0 + q2, g3 = q0 - q2, g1 = q1 + q3, g2 = q1 - q3;

    const int32_t k1 = ((m1 + m3) * 181 + 128) >> 8;
    const int32_t k2 = ((m1 - m3) * 181 + 128) >> 8;

    out(0, g0 + m0);
    out(1, g1 + k1);
    out(2, g2 + k2);
    out(3, g3 + m2);
    out(4, g3 - m2);
    out(5, g2 - k2);
    out(6, g1 - k1);
    out(7, g0 - m0);
}

}  // namespace

void inverse_dct_plain(block& values)
{
    workspace w;
    for (size_t k = 0; k < 8; ++k) inverse_dct_row(values.data() + 8 * k, w[k].data());
    for (int k = 0; k < 8; ++k) inverse_dct_column(w, k, values.data());
}


}  // namespace kavel::kernels
