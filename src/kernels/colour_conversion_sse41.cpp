// convert_line for SSE4.1: 16 pels per step. Colours are gathered into 16-bit
// lanes; Y sums (at most 56227) are exact as unsigned 16-bit and shifted
// logically, u and v sums stay within -28433..28687 and are shifted
// arithmetically, so every value equals the plain kernel's.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

constexpr char z = -128;  // pshufb: zero this byte

struct colour_lanes {
    __m128i r, g, b;
};

// One colour of 8 pels from two 16-byte loads, each pel's byte into the low half of a lane.
inline __m128i gather(__m128i first, __m128i second, __m128i first_mask, __m128i second_mask)
{
    return _mm_or_si128(_mm_shuffle_epi8(first, first_mask), _mm_shuffle_epi8(second, second_mask));
}

struct y_u_v {
    __m128i y, u, v;
};

// 66 r + 129 g + 25 b + 127 and the like, wrapping in 16 bits; the true values fit (see above).
inline __m128i weighted_sum(const colour_lanes& c, short wr, short wg, short wb)
{
    const __m128i sum =
        _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(wr)), _mm_mullo_epi16(c.g, _mm_set1_epi16(wg)));
    return _mm_add_epi16(_mm_add_epi16(sum, _mm_mullo_epi16(c.b, _mm_set1_epi16(wb))), _mm_set1_epi16(127));
}

inline y_u_v convert(const colour_lanes& c)
{
    const __m128i y = _mm_add_epi16(_mm_srli_epi16(weighted_sum(c, 66, 129, 25), 8), _mm_set1_epi16(16));
    const __m128i u = _mm_srai_epi16(weighted_sum(c, -38, -74, 112), 8);
    const __m128i v = _mm_srai_epi16(weighted_sum(c, 112, -94, -18), 8);
    return {y, u, v};
}

// Pair sums of u or v (-224..224) to chroma samples, first or second line.
inline __m128i chroma(__m128i pair_sums, bool second_line, const uint8_t* stored)
{
    if (!second_line) return _mm_srai_epi16(_mm_add_epi16(pair_sums, _mm_set1_epi16(256)), 1);
    const __m128i first = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(stored)));
    return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(first, first), _mm_add_epi16(pair_sums, _mm_set1_epi16(258))), 2);
}

}  // namespace

void convert_line_sse41(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                        uint8_t* cr)
{
    // pels 0-7 from bytes 0-15 (a) and 16-23 (b); pels 8-15 from bytes 24-31 (b) and 32-47 (c)
    const __m128i r_a = _mm_setr_epi8(0, z, 3, z, 6, z, 9, z, 12, z, 15, z, z, z, z, z);
    const __m128i r_b0 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 2, z, 5, z);
    const __m128i g_a = _mm_setr_epi8(1, z, 4, z, 7, z, 10, z, 13, z, z, z, z, z, z, z);
    const __m128i g_b0 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, z, 3, z, 6, z);
    const __m128i b_a = _mm_setr_epi8(2, z, 5, z, 8, z, 11, z, 14, z, z, z, z, z, z, z);
    const __m128i b_b0 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 1, z, 4, z, 7, z);
    const __m128i r_b1 = _mm_setr_epi8(8, z, 11, z, 14, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i r_c = _mm_setr_epi8(z, z, z, z, z, z, 1, z, 4, z, 7, z, 10, z, 13, z);
    const __m128i g_b1 = _mm_setr_epi8(9, z, 12, z, 15, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i g_c = _mm_setr_epi8(z, z, z, z, z, z, 2, z, 5, z, 8, z, 11, z, 14, z);
    const __m128i b_b1 = _mm_setr_epi8(10, z, 13, z, z, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i b_c = _mm_setr_epi8(z, z, z, z, 0, z, 3, z, 6, z, 9, z, 12, z, 15, z);

    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8_t* p = rgb + 3 * x;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const y_u_v low = convert({gather(a, b, r_a, r_b0), gather(a, b, g_a, g_b0), gather(a, b, b_a, b_b0)});
        const y_u_v high = convert({gather(b, c, r_b1, r_c), gather(b, c, g_b1, g_c), gather(b, c, b_b1, b_c)});
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luminance + x), _mm_packus_epi16(low.y, high.y));

        const int column = x / 2;
        const __m128i cb16 = chroma(_mm_hadd_epi16(low.u, high.u), second_line, cb + column);
        const __m128i cr16 = chroma(_mm_hadd_epi16(low.v, high.v), second_line, cr + column);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + column), _mm_packus_epi16(cb16, cb16));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + column), _mm_packus_epi16(cr16, cr16));
    }
    if (x < width) convert_line_plain(rgb + 3 * x, width - x, second_line, luminance + x, cb + x / 2, cr + x / 2);
}

void add_colour_conversion_sse41(kernel_table& table) { table.convert_line = convert_line_sse41; }

}  // namespace kavel::kernels
