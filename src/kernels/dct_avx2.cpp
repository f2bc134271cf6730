// Forward and inverse 8x8 DCT with AVX2: the same butterflies, constants and
// roundings as the plain kernels, eight one-dimensional transforms side by side
// in eight lanes (one lane per block row in the row pass, one per column in the
// column pass), with a transpose before each pass.
#include <immintrin.h>

#include "kernels/dct_approximation.h"
#include "kernels/kernel_sets.h"
#include "kernels/transpose_128.h"

namespace kavel::kernels {

namespace {

using v8 = __m256i;

inline v8 add(v8 a, v8 b) { return _mm256_add_epi32(a, b); }
inline v8 sub(v8 a, v8 b) { return _mm256_sub_epi32(a, b); }
// 32-bit products, low half kept, as in the plain kernels
inline v8 mul(v8 a, int c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
inline v8 add_const(v8 a, int c) { return _mm256_add_epi32(a, _mm256_set1_epi32(c)); }
template <int n>
inline v8 shr(v8 a) { return _mm256_srai_epi32(a, n); }
inline v8 clamp(v8 a, int low, int high)
{
    return _mm256_min_epi32(_mm256_max_epi32(a, _mm256_set1_epi32(low)), _mm256_set1_epi32(high));
}

// Loads the 8x8 block of 16-bit values and returns its columns.
[[gnu::always_inline]] inline void load_columns(const int16_t* values, __m128i x[8])
{
    __m128i r[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8 * k));
    transpose_rows(r, x);
}

// Transposes eight vectors of eight 32-bit values in place.
[[gnu::always_inline]] inline void transpose(v8 r[8])
{
    const v8 t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const v8 t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const v8 t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const v8 t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const v8 u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const v8 u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const v8 u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const v8 u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Stores eight rows of 32-bit values already within 16 bits (packing saturates,
// which the clamps before it make exact).
[[gnu::always_inline]] inline void store_rows(int16_t* values, const v8 f[8])
{
    for (int k = 0; k < 8; k += 2) {
        const v8 packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(f[k], f[k + 1]), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<v8*>(values + 8 * k), packed);
    }
}

}  // namespace

// The row pass has no rounding before its last shift, so each of its outputs is
// a linear form of the row with integer weights (the odd ones then + 128 >> 8):
// it runs in 16-bit lanes with multiply-adds of pairs, whose 32-bit sums are
// exact. With samples within -255..255 every sum and difference below fits in
// 16 bits (at most 1020). The column pass is the plain one in 32-bit lanes.
//
// Row j, with d_k = x_k - x_(7-k), s = d1 + d2, d = d1 - d2 and b as in the plain
// kernel: r0 = 181 (b0 + b1), r4 = 181 (b0 - b1), r2 = 237 b3 + 98 b2,
// r6 = 98 b3 - 237 b2. Each odd output (e.g. r1 = (251 e0 + 50 e2 + 128) >> 8,
// e0 = 256 d0 + 181 s, e2 = 256 d3 + 181 d) is 256 P + R + 128 >> 8 =
// P + (R + 128 >> 8), exactly, with P a form in d0, d3 and R = 181 (a s + b d):
//   r1: P = 251 d0 + 50 d3,  R =  45431 s +  9050 d
//   r7: P = 50 d0 - 251 d3,  R =   9050 s - 45431 d
//   r5: P = 142 d0 + 213 d3, R = -25702 s - 38553 d
//   r3: P = 213 d0 - 142 d3, R = -38553 s + 25702 d
// The weights beyond 16 bits are taken as w -+ 65536 with the 65536 s or
// 65536 d added apart (s and d in the two halves of one 32-bit lane).
namespace {

// A pair of 16-bit weights for _mm256_madd_epi16: first * low word + second * high word.
inline v8 weights(int first, int second)
{
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xffffu)));
}

// Eight 16-bit values of a and b, lane j of each, as the pairs (a_j, b_j) of 32-bit lane j.
inline v8 pairs(__m128i a, __m128i b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)), _mm_unpackhi_epi16(a, b), 1);
}

inline v8 madd(v8 pair, int first, int second) { return _mm256_madd_epi16(pair, weights(first, second)); }

// The forward DCT of the block whose columns are x, as four vectors of two rows each.
[[gnu::always_inline]] inline void forward_dct_columns(const __m128i x[8], v8 rows[4])
{
    // Row pass, lane j = block row j; r[k] is output k of each row.
    v8 r[8];
    {
        const __m128i a0 = _mm_add_epi16(x[0], x[7]), d0 = _mm_sub_epi16(x[0], x[7]);
        const __m128i a1 = _mm_add_epi16(x[1], x[6]), d1 = _mm_sub_epi16(x[1], x[6]);
        const __m128i a2 = _mm_add_epi16(x[2], x[5]), d2 = _mm_sub_epi16(x[2], x[5]);
        const __m128i a3 = _mm_add_epi16(x[3], x[4]), d3 = _mm_sub_epi16(x[3], x[4]);
        const __m128i b0 = _mm_add_epi16(a0, a3), b3 = _mm_sub_epi16(a0, a3);
        const __m128i b1 = _mm_add_epi16(a1, a2), b2 = _mm_sub_epi16(a1, a2);
        const __m128i s = _mm_add_epi16(d1, d2), d = _mm_sub_epi16(d1, d2);

        const v8 b01 = pairs(b0, b1), b32 = pairs(b3, b2);
        r[0] = madd(b01, 181, 181);
        r[4] = madd(b01, 181, -181);
        r[2] = madd(b32, 237, 98);
        r[6] = madd(b32, 98, -237);

        const v8 d03 = pairs(d0, d3), sd = pairs(s, d);
        const v8 s16 = _mm256_slli_epi32(sd, 16);                               // 65536 s
        const v8 d16 = _mm256_and_si256(sd, _mm256_set1_epi32(static_cast<int32_t>(0xffff0000u)));  // 65536 d
        const v8 half = _mm256_set1_epi32(128);
        const auto odd = [&](v8 p, v8 rest) { return add(p, shr<8>(add(rest, half))); };
        r[1] = odd(madd(d03, 251, 50), add(madd(sd, 45431 - 65536, 9050), s16));
        r[7] = odd(madd(d03, 50, -251), sub(madd(sd, 9050, -45431 + 65536), d16));
        r[5] = odd(madd(d03, 142, 213), sub(madd(sd, -25702, -38553 + 65536), d16));
        r[3] = odd(madd(d03, 213, -142), sub(madd(sd, -38553 + 65536, 25702), s16));
    }

    // Column pass, lane c = block column c; w[k] is workspace row k.
    transpose(r);
    const v8* w = r;
    v8 f[8];
    {
        const v8 a0 = add(w[0], w[7]), a7 = sub(w[0], w[7]);
        const v8 a1 = add(w[1], w[6]), a6 = sub(w[1], w[6]);
        const v8 a2 = add(w[2], w[5]), a5 = sub(w[2], w[5]);
        const v8 a3 = add(w[3], w[4]), a4 = sub(w[3], w[4]);
        const v8 b0 = add(a0, a3), b3 = sub(a0, a3);
        const v8 b1 = add(a1, a2), b2 = sub(a1, a2);
        const v8 d5 = shr<8>(add_const(mul(add(a6, a5), 181), 128));
        const v8 d6 = shr<8>(add_const(mul(sub(a6, a5), 181), 128));
        f[0] = shr<18>(add_const(mul(add(b0, b1), 181), 131072));
        f[4] = shr<18>(add_const(mul(sub(b0, b1), 181), 131072));
        v8 t = add_const(mul(add(b3, b2), 98), 131072);
        f[2] = shr<18>(add(mul(b3, 139), t));
        f[6] = shr<18>(sub(t, mul(b2, 335)));
        const v8 e0 = add(a7, d5), e1 = sub(a7, d5);
        const v8 e2 = add(a4, d6), e3 = sub(a4, d6);
        t = add_const(mul(add(e0, e2), 50), 131072);
        f[1] = shr<18>(add(mul(e0, 201), t));
        f[7] = shr<18>(sub(t, mul(e2, 301)));
        t = add_const(mul(add(e1, e3), 213), 131072);
        f[5] = shr<18>(sub(t, mul(e1, 71)));
        f[3] = shr<18>(sub(t, mul(e3, 355)));
    }
    // No clamp: for samples within -255..255 no coefficient passes 2040 in
    // magnitude. Before its roundings the transform is F = C X R^T (R = 2^18 C,
    // see transform/zero_blocks.cpp); one output is at most 255 times
    // 2^18 (the largest absolute row sum of C)^2 = 255 * 7.9983 = 2039.6, plus
    // less than 0.504 for the roundings.
    for (int k = 0; k < 8; k += 2) rows[k / 2] = _mm256_permute4x64_epi64(_mm256_packs_epi32(f[k], f[k + 1]), 0xd8);
}

// Stores the four vectors of two rows each of forward_dct_columns.
[[gnu::always_inline]] inline void store_row_pairs(int16_t* values, const v8 rows[4])
{
    for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<v8*>(values + 16 * i), rows[i]);
}

// The columns of the pels of an 8x8 area, each minus 128, widened as they are loaded.
[[gnu::always_inline]] inline void load_pel_columns(const uint8_t* pels, int stride, __m128i x[8])
{
    __m128i r[8];
    const __m128i offset = _mm_set1_epi16(128);
    for (int k = 0; k < 8; ++k) {
        const __m128i line = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pels + k * stride));
        r[k] = _mm_sub_epi16(_mm_cvtepu8_epi16(line), offset);
    }
    transpose_rows(r, x);
}

}  // namespace

void forward_dct_avx2(block& block_values)
{
    __m128i x[8];
    load_columns(block_values.data(), x);
    v8 rows[4];
    forward_dct_columns(x, rows);
    store_row_pairs(block_values.data(), rows);
}

// Pels minus 128 straight from the picture.
void forward_dct_pels_avx2(const uint8_t* pels, int stride, block& block_values)
{
    __m128i x[8];
    load_pel_columns(pels, stride, x);
    v8 rows[4];
    forward_dct_columns(x, rows);
    store_row_pairs(block_values.data(), rows);
}

// The coefficients quantized in the registers they were formed in, as
// quantize_intra_avx2 does: the coefficients of pels lie within -2040..2040
// (see forward_dct_columns), inside the range its reciprocals cover, so its
// range check is left out.
void forward_dct_quantize_intra_pels_avx2(const uint8_t* pels, int stride, const quant_matrix& weights,
                                          int quant_scale, block& levels)
{
    __m128i x[8];
    load_pel_columns(pels, stride, x);
    v8 rows[4];
    forward_dct_columns(x, rows);
    intra_reciprocals steps;
    if (!intra_reciprocals_avx2(weights, quant_scale, steps)) {
        store_row_pairs(levels.data(), rows);
        quantize_intra_plain(levels, weights, quant_scale);
        return;
    }
    const auto load = [](const uint16_t* p) { return _mm256_load_si256(reinterpret_cast<const v8*>(p)); };
    for (int i = 0; i < 4; ++i) {
        const int k = 16 * i;
        const v8 n = _mm256_add_epi16(_mm256_slli_epi16(_mm256_abs_epi16(rows[i]), 3), load(steps.rounding + k));
        const v8 quotient = _mm256_mulhi_epu16(_mm256_mulhi_epu16(n, load(steps.multiplier + k)), load(steps.power + k));
        v8 largest = _mm256_set1_epi16(largest_level);
        if (i == 0) largest = _mm256_insert_epi16(largest, 32767, 0);  // the DC is not clamped
        rows[i] = _mm256_sign_epi16(_mm256_min_epi16(quotient, largest), rows[i]);
    }
    store_row_pairs(levels.data(), rows);
}

// Roundings as in inverse_dct_plain. The row pass's products come in pairs of
// 16-bit coefficients, p1 = 201 f1 + 50 (f1 + f7) = 251 f1 + 50 f7 and so on,
// so they are multiply-adds whose 32-bit sums are exact for any coefficients;
// the rest is in 32-bit lanes.
void inverse_dct_avx2(block& block_values)
{
    int16_t* values = block_values.data();
    __m128i f[8];
    load_columns(values, f);

    // Row pass, lane j = coefficient row j; r[k] is output k of each row.
    v8 r[8];
    {
        const v8 f17 = pairs(f[1], f[7]), f53 = pairs(f[5], f[3]), f04 = pairs(f[0], f[4]), f26 = pairs(f[2], f[6]);
        const v8 p1 = madd(f17, 251, 50);
        const v8 p7 = madd(f17, 50, -251);
        const v8 p5 = madd(f53, 142, 213);
        const v8 p3 = madd(f53, 213, -142);
        const v8 q0 = madd(f04, 181, 181);
        const v8 q1 = madd(f04, 181, -181);
        const v8 q3 = madd(f26, 98, -237);
        const v8 q2 = madd(f26, 237, 98);
        const v8 m0 = add(p1, p5), m1 = sub(p1, p5), m2 = add(p7, p3), m3 = sub(p7, p3);
        const v8 g0 = add(q0, q2), g3 = sub(q0, q2), g1 = add(q1, q3), g2 = sub(q1, q3);
        const v8 k1 = shr<8>(add_const(mul(add(m1, m3), 181), 128));
        const v8 k2 = shr<8>(add_const(mul(sub(m1, m3), 181), 128));
        r[0] = add(g0, m0);
        r[1] = add(g1, k1);
        r[2] = add(g2, k2);
        r[3] = add(g3, m2);
        r[4] = sub(g3, m2);
        r[5] = sub(g2, k2);
        r[6] = sub(g1, k1);
        r[7] = sub(g0, m0);
    }

    // Column pass, lane c = block column c; w[k] is workspace row k.
    transpose(r);
    const v8* w = r;
    v8 s[8];
    {
        v8 t = add_const(mul(add(w[1], w[7]), 50), 128);
        const v8 p1 = shr<8>(add(mul(w[1], 201), t));
        const v8 p7 = shr<8>(sub(t, mul(w[7], 301)));
        t = add_const(mul(add(w[5], w[3]), 213), 128);
        const v8 p5 = shr<8>(sub(t, mul(w[5], 71)));
        const v8 p3 = shr<8>(sub(t, mul(w[3], 355)));
        const v8 q0 = shr<8>(add_const(mul(add(w[0], w[4]), 181), 128));
        const v8 q1 = shr<8>(add_const(mul(sub(w[0], w[4]), 181), 128));
        t = add_const(mul(add(w[2], w[6]), 98), 128);
        const v8 q3 = shr<8>(sub(t, mul(w[6], 335)));
        const v8 q2 = shr<8>(add(mul(w[2], 139), t));
        const v8 m0 = add(p1, p5), m1 = sub(p1, p5), m2 = add(p7, p3), m3 = sub(p7, p3);
        const v8 g0 = add(q0, q2), g3 = sub(q0, q2), g1 = add(q1, q3), g2 = sub(q1, q3);
        const v8 k1 = shr<8>(add_const(mul(add(m1, m3), 181), 128));
        const v8 k2 = shr<8>(add_const(mul(sub(m1, m3), 181), 128));
        s[0] = add(g0, m0);
        s[1] = add(g1, k1);
        s[2] = add(g2, k2);
        s[3] = add(g3, m2);
        s[4] = sub(g3, m2);
        s[5] = sub(g2, k2);
        s[6] = sub(g1, k1);
        s[7] = sub(g0, m0);
    }
    for (v8& value : s) value = clamp(shr<10>(add_const(value, 512)), -128, 127);
    store_rows(values, s);
}

// The precise inverse DCT (precise_inverse_dct.cpp) with all eight rows (or
// columns) of a pass in the eight lanes: the multiply-adds, bounds and the
// join of the column sums of precise_inverse_dct_sse41.cpp, on 256-bit registers.
namespace {

// The eight transforms whose inputs k are the 16-bit lanes of x[k], as exact
// 32-bit sums: out[k] lane j is output k of transform j.
[[gnu::always_inline]] inline void precise_sums_8(const __m128i x[8], v8 out[8])
{
    const precise_idct_constants& c = precise_idct_constants_16;
    const v8 p04 = pairs(x[0], x[4]), p26 = pairs(x[2], x[6]), p13 = pairs(x[1], x[3]), p57 = pairs(x[5], x[7]);
    const v8 e0 = madd(p04, c.c4, c.c4);
    const v8 e1 = madd(p04, c.c4, -c.c4);
    const v8 f0 = madd(p26, c.c2, c.c6);
    const v8 f1 = madd(p26, c.c6, -c.c2);
    const v8 even[4] = {add(e0, f0), add(e1, f1), sub(e1, f1), sub(e0, f0)};
    const v8 odd[4] = {
        add(madd(p13, c.c1, c.c3), madd(p57, c.c5, c.c7)),
        add(madd(p13, c.c3, -c.c7), madd(p57, -c.c1, -c.c5)),
        add(madd(p13, c.c5, -c.c1), madd(p57, c.c7, c.c3)),
        add(madd(p13, c.c7, -c.c5), madd(p57, c.c3, -c.c1)),
    };
    for (int k = 0; k < 4; ++k) {
        out[k] = add(even[k], odd[k]);
        out[7 - k] = sub(even[k], odd[k]);
    }
}

// Eight 32-bit lanes within 16 bits as eight 16-bit lanes.
inline __m128i narrow(v8 a)
{
    return _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}

}  // namespace

void inverse_dct_precise_avx2(block& block_values)
{
    int16_t* values = block_values.data();
    __m128i r[8], x[8];
    const __m128i low = _mm_set1_epi16(-2048), high = _mm_set1_epi16(2047);
    for (int k = 0; k < 8; ++k) {
        const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8 * k));
        r[k] = _mm_min_epi16(_mm_max_epi16(row, low), high);
    }
    transpose_rows(r, x);

    // Row pass, then each output rounded to 12 fraction bits, saturated and split
    // into hi (h >> 12) and lo (h & 4095): hi[k] and lo[k] lane j are row j's.
    __m128i hi[8], lo[8];
    {
        v8 sums[8];
        precise_sums_8(x, sums);
        for (int k = 0; k < 8; ++k) {
            const v8 h = clamp(shr<precise_idct_row_shift>(add_const(sums[k], 1 << (precise_idct_row_shift - 1))),
                               -precise_idct_row_limit, precise_idct_row_limit - 1);
            hi[k] = narrow(shr<precise_idct_split_bits>(h));
            lo[k] = narrow(_mm256_and_si256(h, _mm256_set1_epi32((1 << precise_idct_split_bits) - 1)));
        }
    }

    // Column pass on both halves, joined exactly as in the 128-bit kernel.
    v8 s_hi[8], s_lo[8];
    transpose_rows(hi, x);
    precise_sums_8(x, s_hi);
    transpose_rows(lo, x);
    precise_sums_8(x, s_lo);
    v8 s[8];
    for (int k = 0; k < 8; ++k) {
        const v8 low_part = shr<precise_idct_split_bits>(add_const(s_lo[k], 1 << (precise_idct_column_shift - 1)));
        s[k] = clamp(shr<precise_idct_column_shift - precise_idct_split_bits>(add(s_hi[k], low_part)), -256, 255);
    }
    store_rows(values, s);
}

// The approximate transform test of two blocks side by side: the left one in
// the low half of each register, the right one in the high half, each half
// transformed, transposed and tested as the 128-bit kernel does it.
struct approximation_256 {
    using vector = __m256i;
    static vector add(vector a, vector b) { return _mm256_add_epi16(a, b); }
    static vector sub(vector a, vector b) { return _mm256_sub_epi16(a, b); }
    static vector mulhrs(vector a, int c) { return _mm256_mulhrs_epi16(a, _mm256_set1_epi16(static_cast<int16_t>(c))); }
    template <int n>
    static vector shl(vector a) { return _mm256_slli_epi16(a, n); }
};

struct unpacks_256 {
    using vector = __m256i;
    static vector low16(vector a, vector b) { return _mm256_unpacklo_epi16(a, b); }
    static vector high16(vector a, vector b) { return _mm256_unpackhi_epi16(a, b); }
    static vector low32(vector a, vector b) { return _mm256_unpacklo_epi32(a, b); }
    static vector high32(vector a, vector b) { return _mm256_unpackhi_epi32(a, b); }
    static vector low64(vector a, vector b) { return _mm256_unpacklo_epi64(a, b); }
    static vector high64(vector a, vector b) { return _mm256_unpackhi_epi64(a, b); }
};

int difference_within_pair_avx2(const uint8_t* current, int stride, const uint8_t* prediction, int prediction_stride,
                                block* differences, const coefficient_limits& limits)
{
    __m256i x[8];
    for (int j = 0; j < 8; ++j) {
        const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(current + j * stride)));
        const __m256i p = _mm256_cvtepu8_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction + j * prediction_stride)));
        x[j] = _mm256_sub_epi16(c, p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(differences[0].data() + 8 * j), _mm256_castsi256_si128(x[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(differences[1].data() + 8 * j), _mm256_extracti128_si256(x[j], 1));
    }
    approximate_pass<true, approximation_256>(x);
    transpose_rows_of<unpacks_256>(x, x);
    approximate_pass<false, approximation_256>(x);
    __m256i over = _mm256_setzero_si256();
    for (int u = 0; u < 8; ++u) {
        const __m256i limit =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(limits.limit + 8 * u)));
        over = _mm256_or_si256(over, _mm256_cmpgt_epi16(_mm256_abs_epi16(x[u]), limit));
    }
    const __m128i left = _mm256_castsi256_si128(over), right = _mm256_extracti128_si256(over, 1);
    return (_mm_testz_si128(left, left) ? 1 : 0) | (_mm_testz_si128(right, right) ? 2 : 0);
}

void add_dct_avx2(kernel_table& table)
{
    table.forward_dct = forward_dct_avx2;
    table.inverse_dct = inverse_dct_avx2;
    table.forward_dct_pels = forward_dct_pels_avx2;
    table.forward_dct_quantize_intra_pels = forward_dct_quantize_intra_pels_avx2;
    table.inverse_dct_precise = inverse_dct_precise_avx2;
    // the 128-bit approximate transform test, here with VEX encodings
    table.transform_within = transform_within_128;
    table.difference_within = difference_within_128;
    table.difference_within_pair = difference_within_pair_avx2;
}

}  // namespace kavel::kernels
