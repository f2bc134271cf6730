// convert_line for AVX2: 32 pels per step, two runs of 16 pels side by side in
// the two 128-bit lanes, with the same 16-bit sums as the SSE4.1 kernel (Y exact
// as unsigned 16-bit, u and v within -28433..28687), formed by multiply-adds of
// byte pairs. convert_line_pair does both lines of a chrominance line in one
// pass, so the first line's samples never go through memory.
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
// as in the SSE4.1 kernel. Y's offset 16 goes in before the shift, as 16 * 256:
// the sum stays below 56227 + 4096 < 65536.
inline y_u_v convert(__m256i rg, __m256i bg)
{
    const __m256i rounding = _mm256_set1_epi16(127);
    const __m256i y_sum = _mm256_add_epi16(_mm256_maddubs_epi16(rg, byte_weights(66, 60)),
                                           _mm256_maddubs_epi16(bg, byte_weights(25, 69)));
    const __m256i u_sum = _mm256_add_epi16(_mm256_maddubs_epi16(rg, byte_weights(-38, -74)),
                                           _mm256_maddubs_epi16(bg, byte_weights(112, 0)));
    const __m256i v_sum = _mm256_add_epi16(_mm256_maddubs_epi16(rg, byte_weights(112, -94)),
                                           _mm256_maddubs_epi16(bg, byte_weights(-18, 0)));
    const __m256i y = _mm256_srli_epi16(_mm256_add_epi16(y_sum, _mm256_set1_epi16(127 + 16 * 256)), 8);
    const __m256i u = _mm256_srai_epi16(_mm256_add_epi16(u_sum, rounding), 8);
    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(v_sum, rounding), 8);
    return {y, u, v};
}

// Sums of neighbouring 16-bit values of a, then of b, per lane: a multiply-add
// with ones and a pack (phaddw is several times slower on some processors); the
// sums lie within -224..224.
inline __m256i pair_sums(__m256i a, __m256i b)
{
    const __m256i ones = _mm256_set1_epi16(1);
    return _mm256_packs_epi32(_mm256_madd_epi16(a, ones), _mm256_madd_epi16(b, ones));
}

// The u and v pair sums of 32 pels from rgb, in order (16 each); Y goes to luminance.
struct chroma_sums {
    __m256i u, v;
};

struct shuffle_masks {
    // per lane: pels 0-7 from bytes 0-15 (a) and 16-23 (b); pels 8-15 from bytes 24-31 (b) and 32-47 (c);
    // rg: bytes 3i and 3i + 1 of pel i, bg: bytes 3i + 2 and 3i + 1
    __m256i rg_a = both_lanes(_mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, z, z, z, z, z));
    __m256i rg_b0 = both_lanes(_mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 0, 2, 3, 5, 6));
    __m256i bg_a = both_lanes(_mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 14, 13, z, z, z, z, z, z));
    __m256i bg_b0 = both_lanes(_mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 1, 0, 4, 3, 7, 6));
    __m256i rg_b1 = both_lanes(_mm_setr_epi8(8, 9, 11, 12, 14, 15, z, z, z, z, z, z, z, z, z, z));
    __m256i rg_c = both_lanes(_mm_setr_epi8(z, z, z, z, z, z, 1, 2, 4, 5, 7, 8, 10, 11, 13, 14));
    __m256i bg_b1 = both_lanes(_mm_setr_epi8(10, 9, 13, 12, z, 15, z, z, z, z, z, z, z, z, z, z));
    __m256i bg_c = both_lanes(_mm_setr_epi8(z, z, z, z, 0, z, 3, 2, 6, 5, 9, 8, 12, 11, 15, 14));
};

inline chroma_sums convert_32(const shuffle_masks& m, const uint8_t* p, uint8_t* luminance)
{
    const __m256i a = load_pair(p);
    const __m256i b = load_pair(p + 16);
    const __m256i c = load_pair(p + 32);
    // low: pels 0-7 | 16-23, high: pels 8-15 | 24-31
    const y_u_v low = convert(gather(a, b, m.rg_a, m.rg_b0), gather(a, b, m.bg_a, m.bg_b0));
    const y_u_v high = convert(gather(b, c, m.rg_b1, m.rg_c), gather(b, c, m.bg_b1, m.bg_c));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luminance), _mm256_packus_epi16(low.y, high.y));
    return {pair_sums(low.u, high.u), pair_sums(low.v, high.v)};
}

// 16 samples (16-bit, 16..240) as bytes.
inline void store_samples(__m256i samples, uint8_t* out)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packus_epi16(_mm256_castsi256_si128(samples), _mm256_extracti128_si256(samples, 1)));
}

// 16 pair sums in order to 16 chroma samples, first or second line.
inline void store_chroma(__m256i pair_sums, bool second_line, uint8_t* stored)
{
    __m256i samples;
    if (!second_line) {
        samples = _mm256_srai_epi16(_mm256_add_epi16(pair_sums, _mm256_set1_epi16(256)), 1);
    } else {
        const __m256i first = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stored)));
        samples = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(first, first), _mm256_add_epi16(pair_sums, _mm256_set1_epi16(258))), 2);
    }
    store_samples(samples, stored);
}

// Both lines' pair sums to the samples the two steps give: the first line
// stores c = (p + 256) >> 1, the second (2 c + q + 258) >> 2. As 2 c =
// (p & ~1) + 256, that is ((p & ~1) + q + 514) >> 2.
inline __m256i merged_samples(__m256i first, __m256i second)
{
    const __m256i even = _mm256_and_si256(first, _mm256_set1_epi16(-2));
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(even, second), _mm256_set1_epi16(514)), 2);
}

}  // namespace

void convert_line_avx2(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                       uint8_t* cr)
{
    const shuffle_masks masks;
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const chroma_sums sums = convert_32(masks, rgb + 3 * x, luminance + x);
        store_chroma(sums.u, second_line, cb + x / 2);
        store_chroma(sums.v, second_line, cr + x / 2);
    }
    if (x < width) convert_line_sse41(rgb + 3 * x, width - x, second_line, luminance + x, cb + x / 2, cr + x / 2);
}

void convert_line_pair_avx2(const uint8_t* first_rgb, const uint8_t* second_rgb, int width, uint8_t* first_luminance,
                            uint8_t* second_luminance, uint8_t* cb, uint8_t* cr)
{
    const shuffle_masks masks;
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const chroma_sums first = convert_32(masks, first_rgb + 3 * x, first_luminance + x);
        const chroma_sums second = convert_32(masks, second_rgb + 3 * x, second_luminance + x);
        store_samples(merged_samples(first.u, second.u), cb + x / 2);
        store_samples(merged_samples(first.v, second.v), cr + x / 2);
    }
    if (x < width) {
        convert_line_pair_sse41(first_rgb + 3 * x, second_rgb + 3 * x, width - x, first_luminance + x,
                                second_luminance + x, cb + x / 2, cr + x / 2);
    }
}

void add_colour_conversion_avx2(kernel_table& table)
{
    table.convert_line = convert_line_avx2;
    table.convert_line_pair = convert_line_pair_avx2;
}

}  // namespace kavel::kernels
