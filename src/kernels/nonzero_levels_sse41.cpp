// The scan-order mask of non-zero levels with byte shuffles: the levels packed
// to bytes with signed saturation (non-zero stays non-zero), each sixteen scan
// positions gathered from the four packed quarters by pshufb, then one compare
// and movemask per sixteen. Only SSSE3 instructions, but it joins the SSE4.1
// set so that the plain level stays plain.
#include <immintrin.h>

#include "kernels/kernel_sets.h"
#include "kernels/scan_order.h"

namespace kavel::kernels {

namespace {

// [out][quarter]: for scan positions 16 out .. 16 out + 15 the byte of the
// packed quarter (raster 16 quarter .. 16 quarter + 15) holding it, or 0x80
// (a zero byte) where another quarter holds it.
using shuffle_table = std::array<std::array<std::array<uint8_t, 16>, 4>, 4>;
constexpr shuffle_table make_shuffles()
{
    shuffle_table shuffles{};
    for (size_t out = 0; out < 4; ++out) {
        for (size_t quarter = 0; quarter < 4; ++quarter) {
            for (size_t t = 0; t < 16; ++t) {
                const size_t raster = scan_order[16 * out + t];
                shuffles[out][quarter][t] = raster / 16 == quarter ? static_cast<uint8_t>(raster % 16) : uint8_t{0x80};
            }
        }
    }
    return shuffles;
}
alignas(16) constexpr shuffle_table shuffles = make_shuffles();

}  // namespace

uint64_t scan_nonzero_levels_sse41(const block& levels)
{
    const auto* source = reinterpret_cast<const __m128i*>(levels.data());
    __m128i packed[4];
    for (int quarter = 0; quarter < 4; ++quarter) {
        packed[quarter] = _mm_packs_epi16(_mm_loadu_si128(source + 2 * quarter), _mm_loadu_si128(source + 2 * quarter + 1));
    }
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (size_t out = 0; out < 4; ++out) {
        __m128i bytes = zero;
        for (size_t quarter = 0; quarter < 4; ++quarter) {
            const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles[out][quarter].data()));
            bytes = _mm_or_si128(bytes, _mm_shuffle_epi8(packed[quarter], pick));
        }
        const auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
        mask |= static_cast<uint64_t>(~zeros & 0xFFFFu) << (16 * out);
    }
    return mask;
}

void add_nonzero_levels_sse41(kernel_table& table) { table.scan_nonzero_levels = scan_nonzero_levels_sse41; }

}  // namespace kavel::kernels
