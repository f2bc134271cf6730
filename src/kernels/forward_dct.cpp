// Forward DCT: rows first into a 32-bit workspace, then columns back into the
// block. Each one-dimensional transform is a butterfly network of 13
// multiplications by cosines scaled by 256, with three-multiplication rotations.
#include <algorithm>
#include <array>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

using workspace = std::array<std::array<int32_t, 8>, 8>;

// One block row to one workspace row, 32-bit. Even outputs are exact (256 times
// C(k) times the one-dimensional sum); odd outputs are rounded once, +128 >> 8.
void forward_dct_row(const int16_t* x, int32_t* r)
{
    const int32_t a0 = x[0] + x[7], a7 = (x[0] - x[7]) * 256;
    const int32_t a1 = x[1] + x[6], a6 = x[1] - x[6];
    const int32_t a2 = x[2] + x[5], a5 = x[2] - x[5];
    const int32_t a3 = x[3] + x[4], a4 = (x[3] - x[4]) * 256;

    const int32_t b0 = a0 + a3, b3 = a0 - a3;
    const int32_t b1 = a1 + a2, b2 = a1 - a2;

    // scaled by 1/sqrt(2), already at the scale 256 of a7 and a4
    const int32_t d5 = (a6 + a5) * 181;
    const int32_t d6 = (a6 - a5) * 181;

    r[0] = (b0 + b1) * 181;
    r[4] = (b0 - b1) * 181;
    int32_t t = (b3 + b2) * 98;
    r[2] = b3 * 139 + t;
    r[6] = t - b2 * 335;

    const int32_t e0 = a7 + d5, e1 = a7 - d5;
    const int32_t e2 = a4 + d6, e3 = a4 - d6;

    t = (e0 + e2) * 50 + 128;
    r[1] = (e0 * 201 + t) >> 8;
    r[7] = (t - e2 * 301) >> 8;
    t = (e1 + e3) * 213 + 128;
    r[5] = (t - e1 * 71) >> 8;
    r[3] = (t - e3 * 355) >> 8;
}

// One workspace column to one block column, 32-bit. The first odd rotation is
// rounded +128 >> 8; every output +2^17 >> 18 (halves upwards), then clamped to
// -2047..2047.
void forward_dct_column(const workspace& w, int column, int16_t* values)
{
    const auto in = [&](int row) { return w[static_cast<size_t>(row)][static_cast<size_t>(column)]; };
    const auto out = [&](int row, int32_t value) {
        values[8 * row + column] = static_cast<int16_t>(std::clamp(value, -2047, 2047));
    };

    const int32_t a0 = in(0) + in(7), a7 = in(0) - in(7);
    const int32_t a1 = in(1) + in(6), a6 = in(1) - in(6);
    const int32_t a2 = in(2) + in(5), a5 = in(2) - in(5);
    const int32_t a3 = in(3) + in(4), a4 = in(3) - in(4);

    const int32_t b0 = a0 + a3, b3 = a0 - a3;
    const int32_t b1 = a1 + a2, b2 = a1 - a2;

    const int32_t d5 = ((a6 + a5) * 181 + 128) >> 8;
    const int32_t d6 = ((a6 - a5) * 181 + 128) >> 8;

    out(0, ((b0 + b1) * 181 + 131072) >> 18);
    out(4, ((b0 - b1) * 181 + 131072) >> 18);
    int32_t t = (b3 + b2) * 98 + 131072;
    out(2, (b3 * 139 + t) >> 18);
    out(6, (t - b2 * 335) >> 18);

    const int32_t e0 = a7 + d5, e1 = a7 - d5;
    const int32_t e2 = a4 + d6, e3 = a4 - d6;

    t = (e0 + e2) * 50 + 131072;
    out(1, (e0 * 201 + t) >> 18);
    out(7, (t - e2 * 301) >> 18);
    t = (e1 + e3) * 213 + 131072;
    out(5, (t - e1 * 71) >> 18);
    out(3, (t - e3 * 355) >> 18);
}

}  // namespace

void forward_dct_plain(block& values)
{
    workspace w;
    for (size_t k = 0; k < 8; ++k) forward_dct_row(values.data() + 8 * k, w[k].data());
    for (int k = 0; k < 8; ++k) forward_dct_column(w, k, values.data());
}

void forward_dct_pels_plain(const uint8_t* pels, int stride, block& values)
{
    for (size_t row = 0; row < 8; ++row, pels += stride) {
        for (size_t column = 0; column < 8; ++column) values[8 * row + column] = static_cast<int16_t>(pels[column] - 128);
    }
    forward_dct_plain(values);
}

void add_dct_plain(kernel_table& table)
{
    table.forward_dct = forward_dct_plain;
    table.forward_dct_pels = forward_dct_pels_plain;
    table.inverse_dct = inverse_dct_plain;
    table.inverse_dct_precise = inverse_dct_precise_plain;
}

}  // namespace kavel::kernels
