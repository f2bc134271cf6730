// add_prediction for SSE4.1: a line of eight values per register. The sum of a
// value and a pel saturates at 32767 only where the clamp gives 255 anyway (a
// pel is never negative), so a saturating add and the pack's clamp to 0..255
// give the plain kernel's result for every value.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

void add_prediction_sse41(const block& values, const uint8_t* prediction, int prediction_stride, uint8_t* out,
                          int stride)
{
    const ptrdiff_t from = prediction_stride, to = stride;
    for (int row = 0; row < 8; row += 2, prediction += 2 * from, out += 2 * to) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data() + 8 * row));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data() + 8 * row + 8));
        const __m128i pels = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(prediction)));
        const __m128i next = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(prediction + from)));
        const __m128i sums = _mm_packus_epi16(_mm_adds_epi16(first, pels), _mm_adds_epi16(second, next));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), sums);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + to), _mm_unpackhi_epi64(sums, sums));
    }
}

}  // namespace

void add_reconstruction_sse41(kernel_table& table) { table.add_prediction = add_prediction_sse41; }

}  // namespace kavel::kernels
