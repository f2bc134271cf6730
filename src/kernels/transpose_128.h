// The 8x8 transpose of 16-bit values in eight 128-bit registers, for the
// SSE4.1 set and, built again with VEX encodings, for the AVX2 set. It is in an
// unnamed namespace, so each kernel file that includes this gets its own copy
// built with its own instruction set. Include only from the kernel files.
#pragma once

#include <immintrin.h>

namespace kavel::kernels {
namespace {

// The unpacks a transpose takes, of 128-bit registers (the AVX2 set has its
// 256-bit ones, which transpose each half apart).
struct unpacks_128 {
    using vector = __m128i;
    static vector low16(vector a, vector b) { return _mm_unpacklo_epi16(a, b); }
    static vector high16(vector a, vector b) { return _mm_unpackhi_epi16(a, b); }
    static vector low32(vector a, vector b) { return _mm_unpacklo_epi32(a, b); }
    static vector high32(vector a, vector b) { return _mm_unpackhi_epi32(a, b); }
    static vector low64(vector a, vector b) { return _mm_unpacklo_epi64(a, b); }
    static vector high64(vector a, vector b) { return _mm_unpackhi_epi64(a, b); }
};

// The columns of eight rows: x[k] lane j is the value in row j, column k (in
// each 128-bit half). Every row is read before the first column is written,
// so r and x may be the same.
template <typename ops>
[[gnu::always_inline]] inline void transpose_rows_of(const typename ops::vector r[8], typename ops::vector x[8])
{
    using vector = typename ops::vector;
    const vector a0 = ops::low16(r[0], r[1]), a1 = ops::high16(r[0], r[1]);
    const vector a2 = ops::low16(r[2], r[3]), a3 = ops::high16(r[2], r[3]);
    const vector a4 = ops::low16(r[4], r[5]), a5 = ops::high16(r[4], r[5]);
    const vector a6 = ops::low16(r[6], r[7]), a7 = ops::high16(r[6], r[7]);
    const vector b0 = ops::low32(a0, a2), b1 = ops::high32(a0, a2);
    const vector b2 = ops::low32(a1, a3), b3 = ops::high32(a1, a3);
    const vector b4 = ops::low32(a4, a6), b5 = ops::high32(a4, a6);
    const vector b6 = ops::low32(a5, a7), b7 = ops::high32(a5, a7);
    x[0] = ops::low64(b0, b4);
    x[1] = ops::high64(b0, b4);
    x[2] = ops::low64(b1, b5);
    x[3] = ops::high64(b1, b5);
    x[4] = ops::low64(b2, b6);
    x[5] = ops::high64(b2, b6);
    x[6] = ops::low64(b3, b7);
    x[7] = ops::high64(b3, b7);
}

[[gnu::always_inline]] inline void transpose_rows(const __m128i r[8], __m128i x[8])
{
    transpose_rows_of<unpacks_128>(r, x);
}

}  // namespace
}  // namespace kavel::kernels
