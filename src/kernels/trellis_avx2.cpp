// Trellis quantization with AVX2: the squared coefficients summed sixteen at
// a time, the nodes from the SIMD mask of the levels and their errors eight at
// a time, then the pruned search.
#include <immintrin.h>

#include <bit>

#include "kernels/kernel_sets.h"
#include "kernels/scan_order.h"

namespace kavel::kernels {

namespace {

__m256i squared(__m256i v) { return _mm256_mullo_epi32(v, v); }

// The reconstructed magnitudes of eight level magnitudes, as trellis.cpp's
// reconstruction: made odd towards zero (a zero stays zero).
__m256i reconstruction(__m256i magnitudes, __m256i steps, bool intra)
{
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i value =
        intra ? _mm256_srai_epi32(_mm256_mullo_epi32(magnitudes, steps), 3)
              : _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_add_epi32(magnitudes, magnitudes), one), steps), 4);
    const __m256i even = _mm256_andnot_si256(value, one);
    const __m256i nonzero = _mm256_andnot_si256(_mm256_cmpeq_epi32(value, _mm256_setzero_si256()), one);
    return _mm256_sub_epi32(value, _mm256_and_si256(even, nonzero));
}

// trellis_nodes eight nodes at a time: the nodes' coefficients, levels and
// weights gathered in scan order first, then their errors.
void nodes_avx2(const block& levels, const block& coefficients, const trellis_request& request, uint64_t mask,
                trellis_errors& errors)
{
    const quant_matrix& weights = *request.weights;
    alignas(32) int32_t node_coefficients[64];
    alignas(32) int32_t node_steps[64];
    int count = 0;
    for (; mask != 0; mask &= mask - 1) {
        const int scan = std::countr_zero(mask);
        const size_t raster = scan_order[static_cast<size_t>(scan)];
        errors.scan[count] = static_cast<int8_t>(scan);
        errors.level[count] = levels[raster];
        node_coefficients[count] = coefficients[raster];
        node_steps[count] = weights[raster];
        ++count;
    }
    errors.count = count;
    // the last group's unused lanes: read, never used
    for (int k = count; k % 8 != 0; ++k) {
        errors.level[k] = 0;
        node_coefficients[k] = 0;
        node_steps[k] = 0;
    }
    const __m256i quant_scale = _mm256_set1_epi32(request.quant_scale);
    const __m256i one = _mm256_set1_epi32(1);
    for (int k = 0; k < count; k += 8) {
        const __m256i coefficient =
            _mm256_abs_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(node_coefficients + k)));
        const __m256i magnitude = _mm256_abs_epi32(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(errors.level + k))));
        const __m256i step =
            _mm256_mullo_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(node_steps + k)), quant_scale);
        const __m256i top = squared(_mm256_sub_epi32(coefficient, reconstruction(magnitude, step, request.intra)));
        const __m256i below = _mm256_sub_epi32(magnitude, one);
        const __m256i lower = _mm256_and_si256(
            _mm256_cmpgt_epi32(magnitude, one),
            squared(_mm256_sub_epi32(coefficient, reconstruction(below, step, request.intra))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(errors.zero + k), squared(coefficient));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(errors.top + k), top);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(errors.lower + k), lower);
    }
}

// The sum of the squared coefficients (each pair added in 32 bits: at most
// 2 x 2047^2), and the nodes from the SSE4.1 mask.
void errors_avx2(const block& levels, const block& coefficients, const trellis_request& request, trellis_errors& errors)
{
    __m256i sum = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 16) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients.data() + i));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(c, c));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
    const int dc = coefficients[0];
    errors.zero_sum = _mm_cvtsi128_si32(half) - (request.intra ? dc * dc : 0);
    const uint64_t mask = scan_nonzero_levels_sse41(levels) & (request.intra ? ~uint64_t{1} : ~uint64_t{0});
    nodes_avx2(levels, coefficients, request, mask, errors);
}

trellis_outcome trellis_avx2(block& levels, const block& coefficients, const trellis_request& request)
{
    trellis_errors errors;
    errors_avx2(levels, coefficients, request, errors);
    return trellis_search_pruned(levels, errors, request);
}

trellis_outcome level_cost_avx2(const block& levels, const block& coefficients, const trellis_request& request)
{
    trellis_errors errors;
    errors_avx2(levels, coefficients, request, errors);
    return levels_as_they_are(errors, request);
}

}  // namespace

void add_trellis_avx2(kernel_table& table)
{
    table.trellis_levels = trellis_avx2;
    table.level_cost = level_cost_avx2;
}

}  // namespace kavel::kernels
