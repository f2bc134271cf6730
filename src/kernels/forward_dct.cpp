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

// The 16-bit approximation behind transform_within. mulhrs is the rounded
// high half of pmulhrsw, round(x c / 2^15) with halves up, exactly
// ((x c >> 14) + 1) >> 1. With the samples within -255..255 every value below
// stays within 16 bits (largest: 27,328 for B0 + B1, 22,872 for G5).
//
// Before its roundings forward_dct is L = C X R^T with R = 2^18 C
// (transform/zero_blocks.cpp), so with M = 2^9 C, L = M X M^T: one map, which
// the approximation applies to the columns first (the SIMD kernels then need
// a single transpose) and to the rows after.
//
// The first pass gives V = 4 M X, the outputs r of forward_dct's row butterflies
// taken on the columns (odd ones before their rounding) over 128, each
// multiplication by c / 256 one rounding of an exact product: V0 = round(181
// (b0 + b1) / 128) and so on; the odd ones from E0 = 4 a7 + round(4 * 181 (a6
// + a5) / 256) (= 4 e0 / 256, within 1/2). Errors in V: 1/2 for V0 and V4, 1
// for V2 and V6 (two roundings), 1 + (251 + 50) / 1024 for V1 and V7, 1 + (142
// + 213) / 1024 < 1.347 for V3 and V5. The second pass gives G = 2 V M^T = 8 L,
// the column butterflies of forward_dct on the rows of V with the final
// constants c / 256 (181 / 256 for d5, d6): its own roundings add at most 1/2
// (G0, G4), 1 (G2, G6), 1 + 301 / 512 (G1, G7) and 1 + 355 / 512 < 1.694 (G3,
// G5). The errors of V reach G through 2 M, whose largest absolute row sum is
// 8 * 128 * 1448 / 2^18 = 5.65625 (all errors of one row of V have the same
// bound). So |G - 8 L| < 5.65625 * 1.347 + 1.694 < 9.314; and |F - L| < 0.504
// (transform/zero_blocks.cpp). In all |G - 8 F| < 9.314 + 4.032 < 14.
inline int mulhrs(int x, int c) { return (x * c + 16384) >> 15; }

struct approximate_outputs {
    int v[8];
};

// The butterflies of one pass: the first (samples to V) or the second (V to G).
approximate_outputs approximate_pass(const int* x, bool first_pass)
{
    const int a0 = x[0] + x[7], a7 = x[0] - x[7];
    const int a1 = x[1] + x[6], a6 = x[1] - x[6];
    const int a2 = x[2] + x[5], a5 = x[2] - x[5];
    const int a3 = x[3] + x[4], a4 = x[3] - x[4];
    const int b0 = a0 + a3, b3 = a0 - a3;
    const int b1 = a1 + a2, b2 = a1 - a2;
    approximate_outputs out;
    int* v = out.v;
    int e0, e1, e2, e3;
    if (first_pass) {
        v[0] = mulhrs(8 * (b0 + b1), 5792);  // 181 / 128
        v[4] = mulhrs(8 * (b0 - b1), 5792);
        v[2] = mulhrs(2 * b3, 30336) + mulhrs(2 * b2, 12544);  // 237 / 128, 98 / 128
        v[6] = mulhrs(2 * b3, 12544) - mulhrs(2 * b2, 30336);
        const int d5 = mulhrs(8 * (a6 + a5), 11584), d6 = mulhrs(8 * (a6 - a5), 11584);  // 4 * 181 / 256
        e0 = 4 * a7 + d5, e1 = 4 * a7 - d5, e2 = 4 * a4 + d6, e3 = 4 * a4 - d6;
        v[1] = mulhrs(e0, 16064) + mulhrs(e2, 3200);  // 251 / 512, 50 / 512
        v[7] = mulhrs(e0, 3200) - mulhrs(e2, 16064);
        v[5] = mulhrs(e1, 9088) + mulhrs(e3, 13632);  // 142 / 512, 213 / 512
        v[3] = mulhrs(e1, 13632) - mulhrs(e3, 9088);
        return out;
    }
    v[0] = mulhrs(b0 + b1, 23168);  // 181 / 256
    v[4] = mulhrs(b0 - b1, 23168);
    v[2] = mulhrs(b3, 30336) + mulhrs(b2, 12544);  // 237 / 256, 98 / 256
    v[6] = mulhrs(b3, 12544) - mulhrs(b2, 30336);
    const int d5 = mulhrs(a6 + a5, 23168), d6 = mulhrs(a6 - a5, 23168);
    e0 = a7 + d5, e1 = a7 - d5, e2 = a4 + d6, e3 = a4 - d6;
    v[1] = mulhrs(e0, 32128) + mulhrs(e2, 6400);  // 251 / 256, 50 / 256
    v[7] = mulhrs(e0, 6400) - mulhrs(e2, 32128);
    v[5] = mulhrs(e1, 18176) + mulhrs(e3, 27264);  // 142 / 256, 213 / 256
    v[3] = mulhrs(e1, 27264) - mulhrs(e3, 18176);
    return out;
}

bool transform_within_plain(const block& values, const coefficient_limits& limits)
{
    int first[8][8];  // first[k][i]: output k of column i
    for (size_t i = 0; i < 8; ++i) {
        int column[8];
        for (size_t j = 0; j < 8; ++j) column[j] = values[8 * j + i];
        const approximate_outputs r = approximate_pass(column, true);
        for (size_t k = 0; k < 8; ++k) first[k][i] = r.v[k];
    }
    for (size_t k = 0; k < 8; ++k) {
        const approximate_outputs g = approximate_pass(first[k], false);  // G(k, u), coefficient 8 k + u
        for (size_t u = 0; u < 8; ++u) {
            const int magnitude = g.v[u] < 0 ? -g.v[u] : g.v[u];
            if (magnitude > limits.limit[8 * u + k]) return false;
        }
    }
    return true;
}

bool difference_within_plain(const uint8_t* current, int stride, const uint8_t* prediction, int prediction_stride,
                             block& differences, const coefficient_limits& limits)
{
    for (int row = 0; row < 8; ++row, current += stride, prediction += prediction_stride) {
        for (int column = 0; column < 8; ++column) {
            differences[static_cast<size_t>(8 * row + column)] = static_cast<int16_t>(current[column] - prediction[column]);
        }
    }
    return transform_within_plain(differences, limits);
}

int difference_within_pair_plain(const uint8_t* current, int stride, const uint8_t* prediction,
                                 int prediction_stride, block* differences, const coefficient_limits& limits)
{
    const bool left = difference_within_plain(current, stride, prediction, prediction_stride, differences[0], limits);
    const bool right =
        difference_within_plain(current + 8, stride, prediction + 8, prediction_stride, differences[1], limits);
    return (left ? 1 : 0) | (right ? 2 : 0);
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
    table.transform_within = transform_within_plain;
    table.difference_within = difference_within_plain;
    table.difference_within_pair = difference_within_pair_plain;
    table.inverse_dct = inverse_dct_plain;
    table.inverse_dct_precise = inverse_dct_precise_plain;
}

}  // namespace kavel::kernels
