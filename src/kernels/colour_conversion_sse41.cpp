// convert_line for SSE4.1: 16 pels per step. Pairs of colours are gathered into
// 16-bit lanes and weighted by multiply-adds of bytes; Y sums (at most 56227,
// 60323 with the offset) are exact as unsigned 16-bit and shifted logically, u
// and v sums stay within -28433..28687 and are shifted arithmetically, so every
// value equals the plain kernel's. convert_line_pair does both lines of a
// chrominance line in one pass.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

constexpr char z = -128;  // pshufb: zero this byte

// One pair of colours of 8 pels from two 16-byte loads, each pel's two bytes into one 16-bit lane.
inline __m128i gather(__m128i first, __m128i second, __m128i first_mask, __m128i second_mask)
{
    return _mm_or_si128(_mm_shuffle_epi8(first, first_mask), _mm_shuffle_epi8(second, second_mask));
}

struct y_u_v {
    __m128i y, u, v;
};

// Byte weights for _mm_maddubs_epi16: low byte times first, high byte times second.
inline __m128i byte_weights(int first, int second)
{
    return _mm_set1_epi16(static_cast<short>((static_cast<unsigned>(second) << 8) | (static_cast<unsigned>(first) & 0xffu)));
}

// rg holds (r, g) and bg (b, g) per lane. 66 r + 129 g + 25 b + 127 and the like
// as two multiply-adds of byte pairs: (66 r + 60 g) + (25 b + 69 g),
// (-38 r - 74 g) + 112 b, (112 r - 94 g) - 18 b. No pair sum passes 32767 in
// magnitude (the largest is 126 * 255 = 32130), so the saturating multiply-adds
// are exact; the sums wrap in 16 bits, and the true values fit (see above). Y's
// offset 16 is added before the shift, as 16 * 256.
inline y_u_v convert(__m128i rg, __m128i bg)
{
    const __m128i rounding = _mm_set1_epi16(127);
    const __m128i y_sum = _mm_add_epi16(_mm_maddubs_epi16(rg, byte_weights(66, 60)), _mm_maddubs_epi16(bg, byte_weights(25, 69)));
    const __m128i u_sum = _mm_add_epi16(_mm_maddubs_epi16(rg, byte_weights(-38, -74)), _mm_maddubs_epi16(bg, byte_weights(112, 0)));
    const __m128i v_sum = _mm_add_epi16(_mm_maddubs_epi16(rg, byte_weights(112, -94)), _mm_maddubs_epi16(bg, byte_weights(-18, 0)));
    const __m128i y = _mm_srli_epi16(_mm_add_epi16(y_sum, _mm_set1_epi16(127 + 16 * 256)), 8);
    const __m128i u = _mm_srai_epi16(_mm_add_epi16(u_sum, rounding), 8);
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(v_sum, rounding), 8);
    return {y, u, v};
}

// Sums of neighbouring 16-bit values of a, then of b: a multiply-add with ones
// and a pack (phaddw is several times slower on some processors); the sums lie
// within -224..224.
inline __m128i pair_sums(__m128i a, __m128i b)
{
    const __m128i ones = _mm_set1_epi16(1);
    return _mm_packs_epi32(_mm_madd_epi16(a, ones), _mm_madd_epi16(b, ones));
}

struct chroma_sums {
    __m128i u, v;
};

// The u and v pair sums of 16 pels from p, in order (8 each); Y goes to luminance.
inline chroma_sums convert_16(const uint8_t* p, uint8_t* luminance)
{
    // pels 0-7 from bytes 0-15 (a) and 16-23 (b); pels 8-15 from bytes 24-31 (b) and 32-47 (c);
    // rg: bytes 3i and 3i + 1 of pel i, bg: bytes 3i + 2 and 3i + 1
    const __m128i rg_a = _mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, z, z, z, z, z);
    const __m128i rg_b0 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 0, 2, 3, 5, 6);
    const __m128i bg_a = _mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 14, 13, z, z, z, z, z, z);
    const __m128i bg_b0 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 1, 0, 4, 3, 7, 6);
    const __m128i rg_b1 = _mm_setr_epi8(8, 9, 11, 12, 14, 15, z, z, z, z, z, z, z, z, z, z);
    const __m128i rg_c = _mm_setr_epi8(z, z, z, z, z, z, 1, 2, 4, 5, 7, 8, 10, 11, 13, 14);
    const __m128i bg_b1 = _mm_setr_epi8(10, 9, 13, 12, z, 15, z, z, z, z, z, z, z, z, z, z);
    const __m128i bg_c = _mm_setr_epi8(z, z, z, z, 0, z, 3, 2, 6, 5, 9, 8, 12, 11, 15, 14);

    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const y_u_v low = convert(gather(a, b, rg_a, rg_b0), gather(a, b, bg_a, bg_b0));
    const y_u_v high = convert(gather(b, c, rg_b1, rg_c), gather(b, c, bg_b1, bg_c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luminance), _mm_packus_epi16(low.y, high.y));
    return {pair_sums(low.u, high.u), pair_sums(low.v, high.v)};
}

// 8 samples (16-bit, 16..240) as bytes.
inline void store_samples(__m128i samples, uint8_t* out)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(samples, samples));
}

// Pair sums of u or v (-224..224) to chroma samples, first or second line.
inline void store_chroma(__m128i pair_sums, bool second_line, uint8_t* stored)
{
    __m128i samples;
    if (!second_line) {
        samples = _mm_srai_epi16(_mm_add_epi16(pair_sums, _mm_set1_epi16(256)), 1);
    } else {
        const __m128i first = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(stored)));
        samples = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(first, first), _mm_add_epi16(pair_sums, _mm_set1_epi16(258))), 2);
    }
    store_samples(samples, stored);
}

// Both lines' pair sums p and q to the samples of the two steps: the first line
// stores c = (p + 256) >> 1, the second (2 c + q + 258) >> 2; as 2 c =
// (p & ~1) + 256, that is ((p & ~1) + q + 514) >> 2.
inline __m128i merged_samples(__m128i first, __m128i second)
{
    const __m128i even = _mm_and_si128(first, _mm_set1_epi16(-2));
    return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(even, second), _mm_set1_epi16(514)), 2);
}

}  // namespace

void convert_line_sse41(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                        uint8_t* cr)
{
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const chroma_sums sums = convert_16(rgb + 3 * x, luminance + x);
        store_chroma(sums.u, second_line, cb + x / 2);
        store_chroma(sums.v, second_line, cr + x / 2);
    }
    if (x < width) convert_line_plain(rgb + 3 * x, width - x, second_line, luminance + x, cb + x / 2, cr + x / 2);
}

void convert_line_pair_sse41(const uint8_t* first_rgb, const uint8_t* second_rgb, int width,
                             uint8_t* first_luminance, uint8_t* second_luminance, uint8_t* cb, uint8_t* cr)
{
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const chroma_sums first = convert_16(first_rgb + 3 * x, first_luminance + x);
        const chroma_sums second = convert_16(second_rgb + 3 * x, second_luminance + x);
        store_samples(merged_samples(first.u, second.u), cb + x / 2);
        store_samples(merged_samples(first.v, second.v), cr + x / 2);
    }
    if (x < width) {
        convert_line_pair_plain(first_rgb + 3 * x, second_rgb + 3 * x, width - x, first_luminance + x,
                                second_luminance + x, cb + x / 2, cr + x / 2);
    }
}

void add_colour_conversion_sse41(kernel_table& table)
{
    table.convert_line = convert_line_sse41;
    table.convert_line_pair = convert_line_pair_sse41;
}

}  // namespace kavel::kernels
