// Prediction kernels with AVX2: two block rows (sixteen pels) per step in 16-bit
// lanes. vpavgw gives exactly (a + b + 1) >> 1; the four-pel sums (at most 1022
// with the rounding term) fit in 16 bits. Each load reads exactly the eight
// bytes of one row that the plain kernel reads.
#include <immintrin.h>

#include <cstddef>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

inline __m256i load_pels(const uint8_t* p, int stride)
{
    const __m128i upper = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i lower = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(upper, lower));
}

template <int count>
inline __m256i direction_value(const uint8_t* const* p, ptrdiff_t offset, int stride)
{
    if constexpr (count == 1) {
        return load_pels(p[0] + offset, stride);
    } else if constexpr (count == 2) {
        return _mm256_avg_epu16(load_pels(p[0] + offset, stride), load_pels(p[1] + offset, stride));
    } else {
        const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(load_pels(p[0] + offset, stride), load_pels(p[1] + offset, stride)),
                                             _mm256_add_epi16(load_pels(p[2] + offset, stride), load_pels(p[3] + offset, stride)));
        return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2);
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
    for (int row = 0; row < 8; row += 2) {
        const ptrdiff_t offset = static_cast<ptrdiff_t>(row) * stride;
        __m256i prediction = direction_value<first>(positions, offset, stride);
        if constexpr (second != 0)
            prediction = _mm256_avg_epu16(prediction, direction_value<second>(positions + first, offset, stride));
        prediction = _mm256_sub_epi16(prediction, _mm256_set1_epi16(128));
        __m256i* out = reinterpret_cast<__m256i*>(values + 8 * row);
        const __m256i current = _mm256_loadu_si256(out);
        _mm256_storeu_si256(out, subtract ? _mm256_sub_epi16(current, prediction) : _mm256_add_epi16(current, prediction));
    }
}

}  // namespace

void add_prediction_avx2(kernel_table& table) { put_prediction_kernels<predict>(table); }

}  // namespace kavel::kernels
