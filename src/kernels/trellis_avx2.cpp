// Trellis quantization with AVX2: the errors of every position's three
// choices eight at a time in 32-bit lanes, then the pruned search.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

inline __m256i widen(const int16_t* p)
{
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// As the inverse quantizers: (factor * step) >> shift, even non-zero values one less.
template <int shift>
inline __m256i reconstruction(__m256i factor, __m256i step)
{
    const __m256i value = _mm256_srai_epi32(_mm256_mullo_epi32(factor, step), shift);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i even = _mm256_cmpeq_epi32(_mm256_and_si256(value, one), _mm256_setzero_si256());
    const __m256i non_zero = _mm256_xor_si256(_mm256_cmpeq_epi32(value, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
    return _mm256_add_epi32(value, _mm256_and_si256(even, non_zero));  // lanes of -1 where both
}

inline __m256i squared_difference(__m256i a, __m256i b)
{
    const __m256i d = _mm256_sub_epi32(a, b);
    return _mm256_mullo_epi32(d, d);
}

template <bool intra>
void errors_avx2(const block& levels, const block& coefficients, const trellis_request& request, trellis_errors& errors)
{
    const __m256i scale = _mm256_set1_epi32(request.quant_scale);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i zero = _mm256_setzero_si256();
    __m256i zero_sum = zero;
    for (int i = 0; i < 64; i += 8) {
        const __m256i coefficient = _mm256_abs_epi32(widen(coefficients.data() + i));
        const __m256i magnitude = _mm256_abs_epi32(widen(levels.data() + i));
        const __m256i step = _mm256_mullo_epi32(widen(request.weights->data() + i), scale);
        __m256i top, lower;
        if (intra) {
            top = reconstruction<3>(magnitude, step);
            lower = reconstruction<3>(_mm256_sub_epi32(magnitude, one), step);
        } else {
            const __m256i twice = _mm256_add_epi32(magnitude, magnitude);
            top = reconstruction<4>(_mm256_add_epi32(twice, one), step);
            lower = reconstruction<4>(_mm256_sub_epi32(twice, one), step);
        }
        const __m256i has_top = _mm256_cmpgt_epi32(magnitude, zero);
        const __m256i has_lower = _mm256_cmpgt_epi32(magnitude, one);
        const __m256i zero_error = _mm256_mullo_epi32(coefficient, coefficient);
        zero_sum = _mm256_add_epi32(zero_sum, zero_error);
        _mm256_store_si256(reinterpret_cast<__m256i*>(errors.zero + i), zero_error);
        _mm256_store_si256(reinterpret_cast<__m256i*>(errors.top + i),
                           _mm256_and_si256(squared_difference(coefficient, top), has_top));
        _mm256_store_si256(reinterpret_cast<__m256i*>(errors.lower + i),
                           _mm256_and_si256(squared_difference(coefficient, lower), has_lower));
    }
    for (int i = 0; i < 64; i += 16) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(errors.level + i),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels.data() + i)));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(zero_sum), _mm256_extracti128_si256(zero_sum, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    errors.zero_sum = _mm_cvtsi128_si32(sum) - (intra ? errors.zero[0] : 0);
    errors.nodes = scan_nonzero_levels_sse41(levels) & (intra ? ~uint64_t{1} : ~uint64_t{0});
}

trellis_outcome trellis_avx2(block& levels, const block& coefficients, const trellis_request& request)
{
    trellis_errors errors;
    if (request.intra) {
        errors_avx2<true>(levels, coefficients, request, errors);
    } else {
        errors_avx2<false>(levels, coefficients, request, errors);
    }
    return trellis_search_pruned(levels, errors, request);
}

}  // namespace

void add_trellis_avx2(kernel_table& table) { table.trellis_levels = trellis_avx2; }

}  // namespace kavel::kernels
