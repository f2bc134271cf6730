// Trellis quantization with AVX2: the squared coefficients summed sixteen at
// a time, the nodes from the SIMD mask of the levels, then the pruned search.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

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
    trellis_nodes(levels, coefficients, request, mask, errors);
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
