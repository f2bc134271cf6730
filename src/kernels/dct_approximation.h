// The 16-bit approximation of the forward DCT behind transform_within and
// difference_within, eight one-dimensional transforms side by side (pmulhrsw
// is exactly the plain kernels' mulhrs; every value stays within 16 bits, see
// forward_dct.cpp), for the SSE4.1 set and, built again with VEX encodings,
// for the AVX2 set. Everything is in an unnamed namespace, so each kernel file
// that includes this gets its own copy built with its own instruction set.
// Include only from the kernel files, after <immintrin.h>.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/kernel_table.h"
#include "kernels/transpose_128.h"

namespace kavel::kernels {
namespace {

// The operations of a pass on 16-bit lanes, here of 128-bit registers (the
// AVX2 set also runs the pass on 256-bit ones, two blocks side by side).
struct approximation_128 {
    using vector = __m128i;
    static vector add(vector a, vector b) { return _mm_add_epi16(a, b); }
    static vector sub(vector a, vector b) { return _mm_sub_epi16(a, b); }
    static vector mulhrs(vector a, int c) { return _mm_mulhrs_epi16(a, _mm_set1_epi16(static_cast<int16_t>(c))); }
    template <int n>
    static vector shl(vector a) { return _mm_slli_epi16(a, n); }
};

// One pass of the plain kernels' approximate_pass, in place, each lane apart.
template <bool first_pass, typename ops>
[[gnu::always_inline]] inline void approximate_pass(typename ops::vector x[8])
{
    using vector = typename ops::vector;
    const auto add = ops::add;
    const auto sub = ops::sub;
    const auto mulhrs = ops::mulhrs;
    const vector a0 = add(x[0], x[7]), a7 = sub(x[0], x[7]);
    const vector a1 = add(x[1], x[6]), a6 = sub(x[1], x[6]);
    const vector a2 = add(x[2], x[5]), a5 = sub(x[2], x[5]);
    const vector a3 = add(x[3], x[4]), a4 = sub(x[3], x[4]);
    const vector b0 = add(a0, a3), b3 = sub(a0, a3);
    const vector b1 = add(a1, a2), b2 = sub(a1, a2);
    vector e0, e1, e2, e3;
    if constexpr (first_pass) {
        x[0] = mulhrs(ops::template shl<3>(add(b0, b1)), 5792);
        x[4] = mulhrs(ops::template shl<3>(sub(b0, b1)), 5792);
        const vector b3_2 = add(b3, b3), b2_2 = add(b2, b2);
        x[2] = add(mulhrs(b3_2, 30336), mulhrs(b2_2, 12544));
        x[6] = sub(mulhrs(b3_2, 12544), mulhrs(b2_2, 30336));
        const vector d5 = mulhrs(ops::template shl<3>(add(a6, a5)), 11584);
        const vector d6 = mulhrs(ops::template shl<3>(sub(a6, a5)), 11584);
        const vector a7_4 = ops::template shl<2>(a7), a4_4 = ops::template shl<2>(a4);
        e0 = add(a7_4, d5), e1 = sub(a7_4, d5), e2 = add(a4_4, d6), e3 = sub(a4_4, d6);
        x[1] = add(mulhrs(e0, 16064), mulhrs(e2, 3200));
        x[7] = sub(mulhrs(e0, 3200), mulhrs(e2, 16064));
        x[5] = add(mulhrs(e1, 9088), mulhrs(e3, 13632));
        x[3] = sub(mulhrs(e1, 13632), mulhrs(e3, 9088));
    } else {
        x[0] = mulhrs(add(b0, b1), 23168);
        x[4] = mulhrs(sub(b0, b1), 23168);
        x[2] = add(mulhrs(b3, 30336), mulhrs(b2, 12544));
        x[6] = sub(mulhrs(b3, 12544), mulhrs(b2, 30336));
        const vector d5 = mulhrs(add(a6, a5), 23168), d6 = mulhrs(sub(a6, a5), 23168);
        e0 = add(a7, d5), e1 = sub(a7, d5), e2 = add(a4, d6), e3 = sub(a4, d6);
        x[1] = add(mulhrs(e0, 32128), mulhrs(e2, 6400));
        x[7] = sub(mulhrs(e0, 6400), mulhrs(e2, 32128));
        x[5] = add(mulhrs(e1, 18176), mulhrs(e3, 27264));
        x[3] = sub(mulhrs(e1, 27264), mulhrs(e3, 18176));
    }
}

template <bool first_pass>
[[gnu::always_inline]] inline void approximate_pass_128(__m128i x[8])
{
    approximate_pass<first_pass, approximation_128>(x);
}

// The test on the block's rows x[j] (destroyed).
[[gnu::always_inline]] inline bool rows_within_128(__m128i x[8], const coefficient_limits& limits)
{
    approximate_pass_128<true>(x);     // x[k]: output k of the columns, column i in lane i
    transpose_rows(x, x);              // x[i]: column i's outputs
    approximate_pass_128<false>(x);    // x[u]: G(k, u) in lane k, limit 8 u + k
    __m128i over = _mm_setzero_si128();
    for (int u = 0; u < 8; ++u) {
        const __m128i limit = _mm_load_si128(reinterpret_cast<const __m128i*>(limits.limit + 8 * u));
        over = _mm_or_si128(over, _mm_cmpgt_epi16(_mm_abs_epi16(x[u]), limit));
    }
    return _mm_testz_si128(over, over) != 0;
}

inline bool transform_within_128(const block& values, const coefficient_limits& limits)
{
    __m128i x[8];
    for (int j = 0; j < 8; ++j) x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data() + 8 * j));
    return rows_within_128(x, limits);
}

// The differences straight from the pels, stored and tested from registers.
inline bool difference_within_128(const uint8_t* current, int stride, const uint8_t* prediction,
                                  int prediction_stride, block& differences, const coefficient_limits& limits)
{
    __m128i x[8];
    for (int j = 0; j < 8; ++j) {
        const __m128i c = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(current + j * stride)));
        const __m128i p =
            _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(prediction + j * prediction_stride)));
        x[j] = _mm_sub_epi16(c, p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(differences.data() + 8 * j), x[j]);
    }
    return rows_within_128(x, limits);
}

// The left and the right block of 16 columns, one after the other.
inline int difference_within_pair_128(const uint8_t* current, int stride, const uint8_t* prediction,
                                      int prediction_stride, block* differences, const coefficient_limits& limits)
{
    const bool left = difference_within_128(current, stride, prediction, prediction_stride, differences[0], limits);
    const bool right =
        difference_within_128(current + 8, stride, prediction + 8, prediction_stride, differences[1], limits);
    return (left ? 1 : 0) | (right ? 2 : 0);
}

}  // namespace
}  // namespace kavel::kernels
