// The quality measures for SSE4.1: pels widened to 16 bits, squares and
// products summed in pairs by pmaddwd (exact in 32 bits: a line holds at most
// 4095 pels, a 4x4 block 16).
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

uint64_t line_squared_error_sse41(const uint8_t* a, const uint8_t* b, int width)
{
    __m128i sums = _mm_setzero_si128();
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i pa = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x)));
        const __m128i pb = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + x)));
        const __m128i difference = _mm_sub_epi16(pa, pb);
        sums = _mm_add_epi32(sums, _mm_madd_epi16(difference, difference));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
    return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3] + line_squared_error_plain(a + x, b + x, width - x);
}

// Two blocks side by side: each register lane pair belongs to one block.
void ssim_block_pair(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride, ssim_sums* sums)
{
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sum_a = _mm_setzero_si128(), sum_b = sum_a, squares = sum_a, products = sum_a;
    for (int row = 0; row < 4; ++row) {
        const __m128i pa = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + row * a_stride)));
        const __m128i pb = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + row * b_stride)));
        sum_a = _mm_add_epi32(sum_a, _mm_madd_epi16(pa, ones));
        sum_b = _mm_add_epi32(sum_b, _mm_madd_epi16(pb, ones));
        squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(pa, pa), _mm_madd_epi16(pb, pb)));
        products = _mm_add_epi32(products, _mm_madd_epi16(pa, pb));
    }
    // [a0 a1 b0 b1] and [s0 s1 p0 p1], then one block's four sums per register
    const __m128i ab = _mm_shuffle_epi32(_mm_hadd_epi32(sum_a, sum_b), _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i sp = _mm_shuffle_epi32(_mm_hadd_epi32(squares, products), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), _mm_unpacklo_epi64(ab, sp));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1), _mm_unpackhi_epi64(ab, sp));
}

void ssim_block_sums_sse41(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int count, ssim_sums* sums)
{
    int z = 0;
    for (; z + 2 <= count; z += 2) ssim_block_pair(a + 4 * z, a_stride, b + 4 * z, b_stride, sums + z);
    // the last block alone: its 4 pels of each line, and no more
    if (z < count) ssim_block_sums_plain(a + 4 * z, a_stride, b + 4 * z, b_stride, count - z, sums + z);
}

}  // namespace

void add_quality_sse41(kernel_table& table)
{
    table.line_squared_error = line_squared_error_sse41;
    table.ssim_block_sums = ssim_block_sums_sse41;
}

}  // namespace kavel::kernels
