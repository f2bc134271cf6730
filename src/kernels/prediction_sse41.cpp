// Prediction kernels with SSE4.1: one block row of eight pels per step in 16-bit
// lanes. pavgw gives exactly (a + b + 1) >> 1; the four-pel sums (at most 1022
// with the rounding term) fit in 16 bits.
#include <immintrin.h>

#include <cstddef>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

inline __m128i load_pels(const uint8_t* p)
{
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

template <int count>
inline __m128i direction_value(const uint8_t* const* p, ptrdiff_t offset)
{
    if constexpr (count == 1) {
        return load_pels(p[0] + offset);
    } else if constexpr (count == 2) {
        return _mm_avg_epu16(load_pels(p[0] + offset), load_pels(p[1] + offset));
    } else {
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(load_pels(p[0] + offset), load_pels(p[1] + offset)),
                                          _mm_add_epi16(load_pels(p[2] + offset), load_pels(p[3] + offset)));
        return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
    }
}

// 16-bit block values, prediction 0..255, block value -/+ (prediction - 128)
// wrapping in 16 bits like the plain kernel's store.
template <int first, int second, bool subtract>
struct predict {
    static void run(int16_t* values, const uint8_t* const* positions, int stride);
};

template <int first, int second, bool subtract>
void predict<first, second, subtract>::run(int16_t* values, const uint8_t* const* positions, int stride)
{
    for (int row = 0; row < 8; ++row) {
        const ptrdiff_t offset = static_cast<ptrdiff_t>(row) * stride;
        __m128i prediction = direction_value<first>(positions, offset);
        if constexpr (second != 0) prediction = _mm_avg_epu16(prediction, direction_value<second>(positions + first, offset));
        prediction = _mm_sub_epi16(prediction, _mm_set1_epi16(128));
        __m128i* out = reinterpret_cast<__m128i*>(values + 8 * row);
        const __m128i current = _mm_loadu_si128(out);
        _mm_storeu_si128(out, subtract ? _mm_sub_epi16(current, prediction) : _mm_add_epi16(current, prediction));
    }
}

}  // namespace

void add_prediction_sse41(kernel_table& table) { put_prediction_kernels<predict>(table); }

}  // namespace kavel::kernels
