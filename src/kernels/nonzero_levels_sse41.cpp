// The mask of non-zero levels with 128-bit compares: sixteen levels per
// movemask. Only SSE2 instructions, but it joins the SSE4.1 set so that the
// plain level stays plain.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

uint64_t nonzero_levels_sse41(const block& levels)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int quarter = 0; quarter < 4; ++quarter) {
        const auto* source = reinterpret_cast<const __m128i*>(levels.data() + 16 * quarter);
        const __m128i low = _mm_cmpeq_epi16(_mm_loadu_si128(source), zero);
        const __m128i high = _mm_cmpeq_epi16(_mm_loadu_si128(source + 1), zero);
        const auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
        mask |= static_cast<uint64_t>(~zeros & 0xFFFFu) << (16 * quarter);
    }
    return mask;
}

}  // namespace

void add_nonzero_levels_sse41(kernel_table& table) { table.nonzero_levels = nonzero_levels_sse41; }

}  // namespace kavel::kernels
