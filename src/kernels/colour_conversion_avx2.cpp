// convert_line for AVX2: 32 pels per step, two runs of 16 pels side by side in
// the two 128-bit lanes, with the same 16-bit sums as the SSE4.1 kernel (Y exact
// as unsigned 16-bit, u and v within -28433..28687), formed by multiply-adds of
// byte pairs.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

constexpr char z = -128;  // pshufb: zero this byte

inline __m256i both_lanes(__m128i mask)
{
    return _mm256_broadcastsi128_si256(mask);
}

// Bytes at offset and offset + 48: the same place in two runs of 16 pels.
inline __m256i load_pair(const uint8_t* p)
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

inline __m256i gather(__m256i first, __m256i second, __m256i first_mask, __m256i second_mask)
{
    return _mm256_or_si256(_mm256_shuffle_epi8(first, first_mask), _mm256_shuffle_epi8(second, second_mask));
}

struct y_u_v {
    __m256i y, u, v;
};

// Byte weights for _mm256_maddubs_epi16: low byte times first, high byte times second.
inline __m256i byte_weights(int first, int second)
{
    return _mm256_set1_epi16(static_cast<short>((static_cast<unsigned>(second) << 8) | (static_cast<unsigned>(first) & 0xffu)));
}

// rg holds (r, g) and bg (b, g) per 16-bit lane. Each weighted sum is two
// multiply-adds of byte pairs: 66 r + 129 g + 25 b = (66 r + 60 g) + (25 b + 69 g),
// -38 r - 74 g + 112 b = (-38 r - 74 g) + 112 b, 112 r - 94 g - 18 b =
// (112 r - 94 g) - 18 b. No pair sum passes 32767 in magnitude (the largest is
// 126 * 255 = 32130), so the saturating multiply-adds are exact; the sums wrap
// as in the SSE4.1 kernel.
inline y_u_v convert(__m256i rg, __m256i bg)
{
    const __m256i rounding = _mm256_set1_epi16(127);
    const __m256i y_sum = _mm256_add_epi16(_mm256_maddubs_epi16(rg, byte_weights(66, 60)),
                                           _mm256_maddubs_epi16(bg, byte_weights(25, 69)));
    const __m256i u_sum = _mm256_add_epi16(_mm256_maddubs_epi16(rg, byte_weights(-38, -74)),
                                           _mm256_maddubs_epi16(bg, byte_weights(112, 0)));
    const __m256i v_sum = _mm256_add_epi16(_mm256_maddubs_epi16(rg, byte_weights(112, -94)),
                                           _mm256_maddubs_epi16(bg, byte_weights(-18, 0)));
    const __m256i y = _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(y_sum, rounding), 8), _mm256_set1_epi16(16));
    const __m256i u = _mm256_srai_epi16(_mm256_add_epi16(u_sum, rounding), 8);
    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(v_sum, rounding), 8);
    return {y, u, v};
}

// 16 pair sums in order to 16 chroma samples, first or second line.
inline __m128i chroma(__m256i pair_sums, bool second_line, const uint8_t* stored)
{
    __m256i samples;
    if (!second_line) {
        samples = _mm256_srai_epi16(_mm256_add_epi16(pair_sums, _mm256_set1_epi16(256)), 1);
    } else {
        const __m256i first = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stored)));
        samples = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(first, first), _mm256_add_epi16(pair_sums, _mm256_set1_epi16(258))), 2);
    }
    return _mm_packus_epi16(_mm256_castsi256_si128(samples), _mm256_extracti128_si256(samples, 1));
}

}  // namespace

void convert_line_avx2(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                       uint8_t* cr)
{
    // per lane: pels 0-7 from bytes 0-15 (a) and 16-23 (b); pels 8-15 from bytes 24-31 (b) and 32-47 (c);
    // rg: bytes 3i and 3i + 1 of pel i, bg: bytes 3i + 2 and 3i + 1
    const __m256i rg_a = both_lanes(_mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, z, z, z, z, z));
    const __m256i rg_b0 = both_lanes(_mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 0, 2, 3, 5, 6));
    const __m256i bg_a = both_lanes(_mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 14, 13, z, z, z, z, z, z));
    const __m256i bg_b0 = both_lanes(_mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 1, 0, 4, 3, 7, 6));
    const __m256i rg_b1 = both_lanes(_mm_setr_epi8(8, 9, 11, 12, 14, 15, z, z, z, z, z, z, z, z, z, z));
    const __m256i rg_c = both_lanes(_mm_setr_epi8(z, z, z, z, z, z, 1, 2, 4, 5, 7, 8, 10, 11, 13, 14));
    const __m256i bg_b1 = both_lanes(_mm_setr_epi8(10, 9, 13, 12, z, 15, z, z, z, z, z, z, z, z, z, z));
    const __m256i bg_c = both_lanes(_mm_setr_epi8(z, z, z, z, 0, z, 3, 2, 6, 5, 9, 8, 12, 11, 15, 14));

    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const uint8_t* p = rgb + 3 * x;
        const __m256i a = load_pair(p);
        const __m256i b = load_pair(p + 16);
        const __m256i c = load_pair(p + 32);
        // low: pels 0-7 | 16-23, high: pels 8-15 | 24-31
        const y_u_v low = convert(gather(a, b, rg_a, rg_b0), gather(a, b, bg_a, bg_b0));
        const y_u_v high = convert(gather(b, c, rg_b1, rg_c), gather(b, c, bg_b1, bg_c));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(luminance + x), _mm256_packus_epi16(low.y, high.y));

        const int column = x / 2;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + column),
                         chroma(_mm256_hadd_epi16(low.u, high.u), second_line, cb + column));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + column),
                         chroma(_mm256_hadd_epi16(low.v, high.v), second_line, cr + column));
    }
    if (x < width) convert_line_sse41(rgb + 3 * x, width - x, second_line, luminance + x, cb + x / 2, cr + x / 2);
}

void add_colour_conversion_avx2(kernel_table& table) { table.convert_line = convert_line_avx2; }

}  // namespace kavel::kernels
