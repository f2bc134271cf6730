// The precise inverse DCT (precise_inverse_dct.cpp) for the SSE4.1 set. Each
// pass transposes the block, so that one register holds one input position of
// all eight rows (or columns), and forms the products as multiply-adds of
// 16-bit pairs: the same integer sums as the plain kernel, exact in 32 bits
// (the bounds are in precise_inverse_dct.cpp). The column pass runs on the
// two 16-bit halves of the row outputs and joins the sums exactly.
#include <immintrin.h>

#include <cstdint>

#include "kernels/kernel_sets.h"
#include "kernels/transpose_128.h"

namespace kavel::kernels {

namespace {

// A pair of 16-bit weights for _mm_madd_epi16: first * low word + second * high word.
inline __m128i precise_weights(int first, int second)
{
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) |
                                               (static_cast<uint32_t>(first) & 0xffffu)));
}

// Four of the eight one-dimensional transforms (the lanes of one half of the
// pairs of inputs 0 and 4, 2 and 6, 1 and 3, 5 and 7): out[k] is the exact
// 32-bit sum of output k.
[[gnu::always_inline]] inline void precise_sums(__m128i p04, __m128i p26, __m128i p13, __m128i p57, __m128i out[8])
{
    const precise_idct_constants& c = precise_idct_constants_16;
    const auto madd = [](__m128i pair, int first, int second) {
        return _mm_madd_epi16(pair, precise_weights(first, second));
    };
    const __m128i e0 = madd(p04, c.c4, c.c4);
    const __m128i e1 = madd(p04, c.c4, -c.c4);
    const __m128i f0 = madd(p26, c.c2, c.c6);
    const __m128i f1 = madd(p26, c.c6, -c.c2);
    const __m128i even[4] = {_mm_add_epi32(e0, f0), _mm_add_epi32(e1, f1), _mm_sub_epi32(e1, f1),
                             _mm_sub_epi32(e0, f0)};
    const __m128i odd[4] = {
        _mm_add_epi32(madd(p13, c.c1, c.c3), madd(p57, c.c5, c.c7)),
        _mm_add_epi32(madd(p13, c.c3, -c.c7), madd(p57, -c.c1, -c.c5)),
        _mm_add_epi32(madd(p13, c.c5, -c.c1), madd(p57, c.c7, c.c3)),
        _mm_add_epi32(madd(p13, c.c7, -c.c5), madd(p57, c.c3, -c.c1)),
    };
    for (int k = 0; k < 4; ++k) {
        out[k] = _mm_add_epi32(even[k], odd[k]);
        out[7 - k] = _mm_sub_epi32(even[k], odd[k]);
    }
}

// The eight transforms of x (x[k] holds input k of each): the sums of the
// first four lanes in low, of the last four in high.
[[gnu::always_inline]] inline void precise_pass(const __m128i x[8], __m128i low[8], __m128i high[8])
{
    precise_sums(_mm_unpacklo_epi16(x[0], x[4]), _mm_unpacklo_epi16(x[2], x[6]), _mm_unpacklo_epi16(x[1], x[3]),
                 _mm_unpacklo_epi16(x[5], x[7]), low);
    precise_sums(_mm_unpackhi_epi16(x[0], x[4]), _mm_unpackhi_epi16(x[2], x[6]), _mm_unpackhi_epi16(x[1], x[3]),
                 _mm_unpackhi_epi16(x[5], x[7]), high);
}

[[gnu::always_inline]] inline void precise_inverse_dct_128(block& block_values)
{
    int16_t* values = block_values.data();
    __m128i r[8], x[8];
    {
        const __m128i low = _mm_set1_epi16(-2048), high = _mm_set1_epi16(2047);
        for (int k = 0; k < 8; ++k) {
            const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8 * k));
            r[k] = _mm_min_epi16(_mm_max_epi16(row, low), high);
        }
    }
    transpose_rows(r, x);

    // Row pass: output k of rows 0-3 in low[k], of rows 4-7 in high[k], rounded
    // to 12 fraction bits and saturated, then split into hi (h >> 12) and lo
    // (h & 4095), each packed to 16 bits: hi[k] and lo[k] lane j are row j's.
    __m128i hi[8], lo[8];
    {
        __m128i low[8], high[8];
        precise_pass(x, low, high);
        const __m128i half = _mm_set1_epi32(1 << (precise_idct_row_shift - 1));
        const __m128i most = _mm_set1_epi32(precise_idct_row_limit - 1), least = _mm_set1_epi32(-precise_idct_row_limit);
        const __m128i mask = _mm_set1_epi32((1 << precise_idct_split_bits) - 1);
        const auto round = [&](__m128i sum) {
            const __m128i h = _mm_srai_epi32(_mm_add_epi32(sum, half), precise_idct_row_shift);
            return _mm_min_epi32(_mm_max_epi32(h, least), most);
        };
        for (int k = 0; k < 8; ++k) {
            const __m128i a = round(low[k]), b = round(high[k]);
            hi[k] = _mm_packs_epi32(_mm_srai_epi32(a, precise_idct_split_bits), _mm_srai_epi32(b, precise_idct_split_bits));
            lo[k] = _mm_packs_epi32(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
        }
    }

    // Column pass on both halves (x[j] lane k: row j, column k), joined exactly:
    // (4096 S_hi + S_lo + 2^27) >> 28 = (S_hi + (S_lo + 2^27 >> 12)) >> 16.
    __m128i hi_low[8], hi_high[8], lo_low[8], lo_high[8];
    transpose_rows(hi, x);
    precise_pass(x, hi_low, hi_high);
    transpose_rows(lo, x);
    precise_pass(x, lo_low, lo_high);
    const __m128i half = _mm_set1_epi32(1 << (precise_idct_column_shift - 1));
    const auto join = [&](__m128i s_hi, __m128i s_lo) {
        const __m128i low_part = _mm_srai_epi32(_mm_add_epi32(s_lo, half), precise_idct_split_bits);
        return _mm_srai_epi32(_mm_add_epi32(s_hi, low_part), precise_idct_column_shift - precise_idct_split_bits);
    };
    const __m128i sample_low = _mm_set1_epi16(-256), sample_high = _mm_set1_epi16(255);
    for (int k = 0; k < 8; ++k) {
        const __m128i samples = _mm_packs_epi32(join(hi_low[k], lo_low[k]), join(hi_high[k], lo_high[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 8 * k),
                         _mm_min_epi16(_mm_max_epi16(samples, sample_low), sample_high));
    }
}

}  // namespace

void inverse_dct_precise_sse41(block& values) { precise_inverse_dct_128(values); }

void add_precise_idct_sse41(kernel_table& table) { table.inverse_dct_precise = inverse_dct_precise_sse41; }

}  // namespace kavel::kernels
