// Block distortion kernels on 128-bit registers, one line of 16 pels per register.
// Whole-pel and two-pel predictions stay in bytes: psadbw sums absolute
// differences, pavgb gives exactly (A + B + 1) >> 1. The four-pel prediction is
// formed in 16-bit lanes, since an average of averages would round twice.
// This file calls no inline function of a shared header: a copy built with SSE4.1
// could be the one the linker keeps for every caller. (distortion_neighbours.h
// holds only functions of an unnamed namespace, private to each file.)
#include <immintrin.h>

#include <cstddef>

#include "kernels/distortion_neighbours.h"
#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

inline __m128i load_line(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline std::ptrdiff_t line_offset(int line, int stride) { return static_cast<std::ptrdiff_t>(line) * stride; }

// psadbw leaves two sums below 2^16 in the low words of the 64-bit halves.
inline uint32_t sum_of_sad(__m128i sums) { return _mm_cvtsi128_si32(_mm_add_epi32(sums, _mm_unpackhi_epi64(sums, sums))); }

inline uint32_t sum_of_32(__m128i sums)
{
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4e));
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xb1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
}

// Horizontal pair sums A + B of one line in 16-bit lanes (at most 510).
struct pair_sums {
    __m128i low;
    __m128i high;
};

inline pair_sums horizontal_pairs(const uint8_t* a)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i left = load_line(a);
    const __m128i right = load_line(a + 1);
    return {_mm_add_epi16(_mm_unpacklo_epi8(left, zero), _mm_unpacklo_epi8(right, zero)),
            _mm_add_epi16(_mm_unpackhi_epi8(left, zero), _mm_unpackhi_epi8(right, zero))};
}

// (A + B + C + D + 2) >> 2 from the pair sums of two lines, packed back to bytes.
inline __m128i four_pel_average(const pair_sums& above, const pair_sums& below)
{
    const __m128i two = _mm_set1_epi16(2);
    const __m128i low = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(above.low, below.low), two), 2);
    const __m128i high = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(above.high, below.high), two), 2);
    return _mm_packus_epi16(low, high);
}

// The 16 predicted pels of the line at a for one half-pel case.
template <int half_h, int half_v>
inline __m128i predict_line(const uint8_t* a, int stride)
{
    if constexpr (half_h && half_v) {
        return four_pel_average(horizontal_pairs(a), horizontal_pairs(a + stride));
    } else if constexpr (half_h) {
        return _mm_avg_epu8(load_line(a), load_line(a + 1));
    } else if constexpr (half_v) {
        return _mm_avg_epu8(load_line(a), load_line(a + stride));
    } else {
        return load_line(a);
    }
}

inline __m128i predict_line(const reference_block& reference, int stride, int line)
{
    const uint8_t* a = reference.start + line_offset(line, stride);
    if (reference.half_h && reference.half_v) return predict_line<1, 1>(a, stride);
    if (reference.half_h) return predict_line<1, 0>(a, stride);
    if (reference.half_v) return predict_line<0, 1>(a, stride);
    return predict_line<0, 0>(a, stride);
}

// Squared differences of 16 pels as four 32-bit partial sums (each at most 2 x 255^2).
inline __m128i squared_differences(__m128i current, __m128i prediction)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_sub_epi16(_mm_unpacklo_epi8(current, zero), _mm_unpacklo_epi8(prediction, zero));
    const __m128i high = _mm_sub_epi16(_mm_unpackhi_epi8(current, zero), _mm_unpackhi_epi8(prediction, zero));
    return _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high));
}

template <int half_h, int half_v>
uint32_t ssd_case(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m128i sums = _mm_setzero_si128();
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        sums = _mm_add_epi32(sums, squared_differences(load_line(current + offset),
                                                       predict_line<half_h, half_v>(reference + offset, stride)));
    }
    return sum_of_32(sums);
}

// 16-bit SAD, 8-bit differences: the same sums as the plain kernels.
uint32_t sad_full_pel_sse41(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m128i sums = _mm_setzero_si128();
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load_line(current + offset), load_line(reference + offset)));
    }
    return sum_of_sad(sums);
}

// Two lines of eight pels a register.
uint32_t sad_8x8_sse41(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m128i sums = _mm_setzero_si128();
    for (int line = 0; line < 8; line += 2) {
        const std::ptrdiff_t upper = line_offset(line, stride), lower = line_offset(line + 1, stride);
        const __m128i c = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(current + upper)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(current + lower)));
        const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(reference + upper)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(reference + lower)));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(c, a));
    }
    return sum_of_sad(sums);
}

uint32_t sad_half_h_sse41(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m128i sums = _mm_setzero_si128();
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load_line(current + offset), predict_line<1, 0>(reference + offset, stride)));
    }
    return sum_of_sad(sums);
}

// Each reference line is loaded once and serves as the lower line of one
// prediction line and the upper line of the next.
uint32_t sad_half_v_sse41(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m128i sums = _mm_setzero_si128();
    __m128i above = load_line(reference);
    for (int line = 0; line < 16; ++line) {
        const __m128i below = load_line(reference + line_offset(line + 1, stride));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load_line(current + line_offset(line, stride)), _mm_avg_epu8(above, below)));
        above = below;
    }
    return sum_of_sad(sums);
}

uint32_t sad_half_hv_sse41(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m128i sums = _mm_setzero_si128();
    pair_sums above = horizontal_pairs(reference);
    for (int line = 0; line < 16; ++line) {
        const pair_sums below = horizontal_pairs(reference + line_offset(line + 1, stride));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load_line(current + line_offset(line, stride)), four_pel_average(above, below)));
        above = below;
    }
    return sum_of_sad(sums);
}

// 32-bit SSD from 16-bit differences and pmaddwd.
uint32_t ssd_block_sse41(const uint8_t* current, reference_block reference, int stride)
{
    if (reference.half_h && reference.half_v) return ssd_case<1, 1>(current, reference.start, stride);
    if (reference.half_h) return ssd_case<1, 0>(current, reference.start, stride);
    if (reference.half_v) return ssd_case<0, 1>(current, reference.start, stride);
    return ssd_case<0, 0>(current, reference.start, stride);
}

// pavgb of the two byte predictions is exactly (pf + pb + 1) >> 1. One loop
// per pair of half-pel cases, chosen once.
template <int forward_h, int forward_v, int backward_h, int backward_v>
uint32_t sad_bidirectional_case(const uint8_t* current, const uint8_t* forward, const uint8_t* backward, int stride)
{
    __m128i sums = _mm_setzero_si128();
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        const __m128i prediction = _mm_avg_epu8(predict_line<forward_h, forward_v>(forward + offset, stride),
                                                predict_line<backward_h, backward_v>(backward + offset, stride));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load_line(current + offset), prediction));
    }
    return sum_of_sad(sums);
}

using bidirectional_case = uint32_t (*)(const uint8_t*, const uint8_t*, const uint8_t*, int);

// Indexed by half_h + 2 half_v of the forward block plus 4 x that of the backward one.
constexpr bidirectional_case bidirectional_cases[16] = {
    sad_bidirectional_case<0, 0, 0, 0>, sad_bidirectional_case<1, 0, 0, 0>, sad_bidirectional_case<0, 1, 0, 0>,
    sad_bidirectional_case<1, 1, 0, 0>, sad_bidirectional_case<0, 0, 1, 0>, sad_bidirectional_case<1, 0, 1, 0>,
    sad_bidirectional_case<0, 1, 1, 0>, sad_bidirectional_case<1, 1, 1, 0>, sad_bidirectional_case<0, 0, 0, 1>,
    sad_bidirectional_case<1, 0, 0, 1>, sad_bidirectional_case<0, 1, 0, 1>, sad_bidirectional_case<1, 1, 0, 1>,
    sad_bidirectional_case<0, 0, 1, 1>, sad_bidirectional_case<1, 0, 1, 1>, sad_bidirectional_case<0, 1, 1, 1>,
    sad_bidirectional_case<1, 1, 1, 1>,
};

uint32_t sad_bidirectional_sse41(const uint8_t* current, reference_block forward, reference_block backward, int stride)
{
    const int index = forward.half_h + 2 * forward.half_v + 4 * (backward.half_h + 2 * backward.half_v);
    return bidirectional_cases[index](current, forward.start, backward.start, stride);
}

uint32_t ssd_bidirectional_sse41(const uint8_t* current, reference_block forward, reference_block backward, int stride)
{
    __m128i sums = _mm_setzero_si128();
    for (int line = 0; line < 16; ++line) {
        const __m128i prediction = _mm_avg_epu8(predict_line(forward, stride, line), predict_line(backward, stride, line));
        sums = _mm_add_epi32(sums, squared_differences(load_line(current + line_offset(line, stride)), prediction));
    }
    return sum_of_32(sums);
}

// pmaddubsw against ones sums each pair of neighbouring pels in 16 bits.
void halve_line_sse41(const uint8_t* upper, const uint8_t* lower, int count, uint8_t* out)
{
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i two = _mm_set1_epi16(2);
    const auto pairs = [&](const uint8_t* line, int x) { return _mm_maddubs_epi16(load_line(line + 2 * x), ones); };
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m128i sums = _mm_add_epi16(pairs(upper, x), pairs(lower, x));
        const __m128i means = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(means, means));
    }
    for (; x < count; ++x) {
        out[x] = static_cast<uint8_t>((upper[2 * x] + upper[2 * x + 1] + lower[2 * x] + lower[2 * x + 1] + 2) >> 2);
    }
}

// As variance_abs_sse41, two lines of eight pels a register.
uint32_t activity_8x8_sse41(const uint8_t* pels, int stride)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i pairs[4];
    __m128i sums = zero;
    for (int k = 0; k < 4; ++k) {
        const uint8_t* upper = pels + line_offset(2 * k, stride);
        pairs[k] = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(upper)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(upper + stride)));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(pairs[k], zero));
    }
    const __m128i means = _mm_set1_epi8(static_cast<char>((sum_of_sad(sums) + 32) / 64));
    __m128i deviation = zero;
    for (const __m128i pair : pairs) deviation = _mm_add_epi64(deviation, _mm_sad_epu8(pair, means));
    return sum_of_sad(deviation);
}

// psadbw against zero gives the pel sum, against the broadcast mean the deviation.
uint32_t variance_abs_sse41(const uint8_t* current, int stride)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (int line = 0; line < 16; ++line) {
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load_line(current + line_offset(line, stride)), zero));
    }
    const int mean = static_cast<int>(sum_of_sad(sums) >> 8);
    const __m128i means = _mm_set1_epi8(static_cast<char>(mean));
    __m128i deviation = zero;
    for (int line = 0; line < 16; ++line) {
        deviation = _mm_add_epi64(deviation, _mm_sad_epu8(load_line(current + line_offset(line, stride)), means));
    }
    return sum_of_sad(deviation);
}

uint32_t variance_sq_sse41(const uint8_t* current, int stride)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    __m128i squares = zero;
    for (int line = 0; line < 16; ++line) {
        const __m128i pels = load_line(current + line_offset(line, stride));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(pels, zero));
        const __m128i low = _mm_unpacklo_epi8(pels, zero);
        const __m128i high = _mm_unpackhi_epi8(pels, zero);
        squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
    }
    const uint32_t s = sum_of_sad(sums);
    return sum_of_32(squares) - ((s * s) >> 8);
}

void sad_candidate_row_sse41(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit,
                             uint32_t* errors)
{
    for (int i = 0; i < count; i += 8) {
        sad_eight_candidates(current, reference + i, stride, count - i < 8 ? count - i : 8, limit, errors + i);
    }
}

// The row kernel's sums, eight candidates at a time.
uint32_t sad_row_best_sse41(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit)
{
    if (count <= 8) return first_smallest_of(eight_candidate_sums(current, reference, stride, count, limit), count);
    const uint32_t first = first_smallest_of(eight_candidate_sums(current, reference, stride, 8, limit), 8);
    const uint32_t second =
        first_smallest_of(eight_candidate_sums(current, reference + 8, stride, count - 8, limit), count - 8);
    return better_of_halves(first, second);
}

}  // namespace

void add_distortion_sse41(kernel_table& table)
{
    table.sad[0] = sad_full_pel_sse41;
    table.sad[1] = sad_half_h_sse41;
    table.sad[2] = sad_half_v_sse41;
    table.sad[3] = sad_half_hv_sse41;
    table.sad_candidate_row = sad_candidate_row_sse41;
    table.sad_neighbours = sad_neighbours_128;
    table.sad_half_neighbours = sad_half_neighbours_128;
    table.sad_half_neighbour_errors = sad_half_neighbour_errors_128;
    table.sad_row_best = sad_row_best_sse41;
    table.sad_8x8 = sad_8x8_sse41;
    table.ssd_block = ssd_block_sse41;
    table.sad_bidirectional = sad_bidirectional_sse41;
    table.ssd_bidirectional = ssd_bidirectional_sse41;
    table.variance_abs = variance_abs_sse41;
    table.variance_sq = variance_sq_sse41;
    table.activity_8x8 = activity_8x8_sse41;
    table.halve_line = halve_line_sse41;
}

}  // namespace kavel::kernels
