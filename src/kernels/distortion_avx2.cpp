// Single-direction block distortion kernels on 256-bit registers. Byte kernels
// (whole pel, one half flag) take two lines per register: vpsadbw sums absolute
// differences, vpavgb gives exactly (A + B + 1) >> 1. The four-pel case and the
// squared differences take one line per register in 16-bit lanes. The
// bidirectional and activity measures stay those of the SSE4.1 set; the
// whole-pel neighbour kernel is the 128-bit one of distortion_neighbours.h,
// built here with VEX encodings (its candidate lines are separate loads); the
// half-pel ones, whose predictions are the work, take two lines a register.
// This file calls no inline function of a shared header: a copy built with AVX2
// could be the one the linker keeps for every caller. (distortion_neighbours.h
// holds only functions of an unnamed namespace, private to each file.)
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include <cstddef>

#include "kernels/distortion_neighbours.h"
#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

inline __m128i load_line(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline std::ptrdiff_t line_offset(int line, int stride) { return static_cast<std::ptrdiff_t>(line) * stride; }

// Lines at p and p + stride in the low and high half.
inline __m256i load_two_lines(const uint8_t* p, std::ptrdiff_t stride)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load_line(p)), load_line(p + stride), 1);
}

// 16 pels of one line widened to 16-bit lanes.
inline __m256i load_wide(const uint8_t* p) { return _mm256_cvtepu8_epi16(load_line(p)); }

// vpsadbw leaves four sums below 2^16 in the low words of the 64-bit lanes.
inline uint32_t sum_of_sad(__m256i sums)
{
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(half, _mm_unpackhi_epi64(half, half))));
}

inline uint32_t sum_of_32(__m256i sums)
{
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(half));
}

// A + B of one line, 16-bit (at most 510).
inline __m256i horizontal_pairs(const uint8_t* a) { return _mm256_add_epi16(load_wide(a), load_wide(a + 1)); }

// (A + B + C + D + 2) >> 2 from the pair sums of two lines, 16-bit.
inline __m256i four_pel_average(__m256i above, __m256i below)
{
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(above, below), _mm256_set1_epi16(2)), 2);
}

// The 16 predicted pels of the line at a for one half-pel case, 16-bit.
template <int half_h, int half_v>
inline __m256i predict_wide(const uint8_t* a, int stride)
{
    if constexpr (half_h && half_v) {
        return four_pel_average(horizontal_pairs(a), horizontal_pairs(a + stride));
    } else if constexpr (half_h) {
        return _mm256_cvtepu8_epi16(_mm_avg_epu8(load_line(a), load_line(a + 1)));
    } else if constexpr (half_v) {
        return _mm256_cvtepu8_epi16(_mm_avg_epu8(load_line(a), load_line(a + stride)));
    } else {
        return load_wide(a);
    }
}

template <int half_h, int half_v>
uint32_t ssd_case(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m256i sums = _mm256_setzero_si256();
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        const __m256i difference =
            _mm256_sub_epi16(load_wide(current + offset), predict_wide<half_h, half_v>(reference + offset, stride));
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(difference, difference));
    }
    return sum_of_32(sums);
}

// 16-bit SAD, 8-bit differences: the same sums as the plain kernels.
uint32_t sad_full_pel_avx2(const uint8_t* current, const uint8_t* reference, int stride)
{
    // One line per 128-bit register: two lines per 256-bit one would need an
    // insert per reference pair, which costs more than it saves on the first
    // Zen processors and no less elsewhere.
    __m128i even = _mm_setzero_si128(), odd = even;
    for (int line = 0; line < 16; line += 2) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        even = _mm_add_epi64(even, _mm_sad_epu8(load_line(current + offset), load_line(reference + offset)));
        odd = _mm_add_epi64(odd, _mm_sad_epu8(load_line(current + offset + stride), load_line(reference + offset + stride)));
    }
    const __m128i sums = _mm_add_epi64(even, odd);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(sums, _mm_unpackhi_epi64(sums, sums))));
}

uint32_t sad_half_h_avx2(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m256i sums = _mm256_setzero_si256();
    for (int line = 0; line < 16; line += 2) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        const __m256i prediction =
            _mm256_avg_epu8(load_two_lines(reference + offset, stride), load_two_lines(reference + offset + 1, stride));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(load_two_lines(current + offset, stride), prediction));
    }
    return sum_of_sad(sums);
}

uint32_t sad_half_v_avx2(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m256i sums = _mm256_setzero_si256();
    for (int line = 0; line < 16; line += 2) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        const __m256i prediction = _mm256_avg_epu8(load_two_lines(reference + offset, stride),
                                                   load_two_lines(reference + offset + stride, stride));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(load_two_lines(current + offset, stride), prediction));
    }
    return sum_of_sad(sums);
}

// Absolute differences accumulate per 16-bit lane (at most 16 x 255); each
// line's pair sums serve two prediction lines.
uint32_t sad_half_hv_avx2(const uint8_t* current, const uint8_t* reference, int stride)
{
    __m256i sums = _mm256_setzero_si256();
    __m256i above = horizontal_pairs(reference);
    for (int line = 0; line < 16; ++line) {
        const __m256i below = horizontal_pairs(reference + line_offset(line + 1, stride));
        const __m256i difference =
            _mm256_sub_epi16(load_wide(current + line_offset(line, stride)), four_pel_average(above, below));
        sums = _mm256_add_epi16(sums, _mm256_abs_epi16(difference));
        above = below;
    }
    return sum_of_32(_mm256_madd_epi16(sums, _mm256_set1_epi16(1)));
}

// 32-bit SSD from 16-bit differences and vpmaddwd.
uint32_t ssd_block_avx2(const uint8_t* current, reference_block reference, int stride)
{
    if (reference.half_h && reference.half_v) return ssd_case<1, 1>(current, reference.start, stride);
    if (reference.half_h) return ssd_case<1, 0>(current, reference.start, stride);
    if (reference.half_v) return ssd_case<0, 1>(current, reference.start, stride);
    return ssd_case<0, 0>(current, reference.start, stride);
}

// Rows of nine to sixteen whole-pel candidates with vmpsadbw (up to eight go
// through the 128-bit kernel of distortion_neighbours.h). Lane i holds
// candidate i's sum in 16 bits (at most 65,280). Every second line a row stops
// once each candidate present has reached the limit: the sums only grow.
// absent: all ones in the lanes of missing candidates.
inline bool all_reached(__m256i sums, __m256i limit_lanes, __m256i absent)
{
    const __m256i reached = _mm256_cmpeq_epi16(_mm256_max_epu16(sums, limit_lanes), sums);
    return _mm256_movemask_epi8(_mm256_or_si256(reached, absent)) == -1;
}

// Nine to sixteen candidates: candidates 0..7 in the low half, 8..15 in the
// high half. Three 16-byte loads per line give both halves' reference bytes
// (0..15 | 8..23 and 8..23 | 16..31; two inserts cost less than two vpermq
// on the first Zen processors): at most 8 bytes beyond the last pel of the
// ninth candidate, fewer for more.
// One line of the sixteen candidates' sums.
[[gnu::always_inline]] inline __m256i sixteen_candidate_line(const uint8_t* current, const uint8_t* reference)
{
    const __m256i c = _mm256_broadcastsi128_si256(load_line(current));
    const __m128i middle = load_line(reference + 8);
    const __m256i left = _mm256_inserti128_si256(_mm256_castsi128_si256(load_line(reference)), middle, 1);  // 0..15 | 8..23
    const __m256i right = _mm256_inserti128_si256(_mm256_castsi128_si256(middle), load_line(reference + 16), 1);  // 8..23 | 16..31
    const __m256i low = _mm256_add_epi16(_mm256_mpsadbw_epu8(left, c, 0),       // columns 0..3
                                         _mm256_mpsadbw_epu8(left, c, 0x2d));   // 4..7
    const __m256i high = _mm256_add_epi16(_mm256_mpsadbw_epu8(right, c, 0x12),  // 8..11
                                          _mm256_mpsadbw_epu8(right, c, 0x3f)); // 12..15
    return _mm256_add_epi16(low, high);
}

// Two lines at a time, the limit checked after each pair.
[[gnu::always_inline]] inline __m256i sixteen_candidate_sums(const uint8_t* current, const uint8_t* reference,
                                                             int stride, int count, uint32_t limit)
{
    __m256i sums = _mm256_setzero_si256();
    const __m256i absent = _mm256_cmpgt_epi16(
        _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), _mm256_set1_epi16(static_cast<int16_t>(count)));
    const __m256i limit_lanes = _mm256_set1_epi16(static_cast<int16_t>(limit));
    for (int line = 0; line < 16; line += 2) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        sums = _mm256_add_epi16(sums, _mm256_add_epi16(sixteen_candidate_line(current + offset, reference + offset),
                                                       sixteen_candidate_line(current + offset + stride,
                                                                              reference + offset + stride)));
        if (line != 14 && limit <= 0xffff && all_reached(sums, limit_lanes, absent)) break;
    }
    return sums;
}

void sad_sixteen_candidates(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit,
                            uint32_t* errors)
{
    alignas(32) uint16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sixteen_candidate_sums(current, reference, stride, count, limit));
    for (int i = 0; i < count; ++i) errors[i] = lanes[i];
}

void sad_candidate_row_avx2(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit,
                            uint32_t* errors)
{
    if (count > 8) {
        sad_sixteen_candidates(current, reference, stride, count, limit, errors);
    } else {
        sad_eight_candidates(current, reference, stride, count, limit, errors);
    }
}

// The window a line at a time with the sixteen-candidate sums, each line
// stopping once every candidate's sum is at or above what would let the
// line's cheapest rate beat the best so far (such a sum, exact or not, then
// costs at least the best); the costs in 32 bits, the first of the least by
// its mask.
window_choice sad_window_best_avx2(const uint8_t* current, const uint8_t* reference, int stride, int count,
                                   int lines, const uint32_t* column_costs, const uint32_t* line_costs,
                                   uint32_t ceiling, int skip)
{
    alignas(32) uint32_t columns[candidate_row_length] = {};
    uint32_t fewest = UINT32_MAX;
    for (int i = 0; i < count; ++i) {
        columns[i] = column_costs[i];
        fewest = std::min(fewest, column_costs[i]);
    }
    const __m256i low_columns = _mm256_load_si256(reinterpret_cast<const __m256i*>(columns));
    const __m256i high_columns = _mm256_load_si256(reinterpret_cast<const __m256i*>(columns + 8));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // the columns beyond count never win
    const __m256i low_absent = _mm256_cmpgt_epi32(lane, _mm256_set1_epi32(count - 1));
    const __m256i high_absent = _mm256_cmpgt_epi32(lane, _mm256_set1_epi32(count - 9));
    window_choice best;
    best.cost = ceiling;
    for (int line = 0; line < lines; ++line) {
        const uint32_t line_cost = line_costs[line];
        const uint64_t cheapest_rate = uint64_t{line_cost} + fewest;
        if (cheapest_rate >= best.cost) continue;  // no candidate of the line can be cheaper
        const uint64_t room = best.cost - cheapest_rate;
        const uint32_t limit = static_cast<uint32_t>((room + 15) / 16);
        const uint8_t* candidates = reference + line_offset(line, stride);
        // up to eight through the 128-bit sums, which read no further than the candidate rows
        const __m256i sums = count > 8 ? sixteen_candidate_sums(current, candidates, stride, count, limit)
                                       : _mm256_zextsi128_si256(eight_candidate_sums(current, candidates, stride, count, limit));
        const __m256i rate = _mm256_set1_epi32(static_cast<int32_t>(line_cost));
        const __m256i low = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(sums));
        const __m256i high = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(sums, 1));
        __m256i low_costs = _mm256_or_si256(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(low, 4), rate), low_columns), low_absent);
        __m256i high_costs = _mm256_or_si256(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 4), rate), high_columns), high_absent);
        const int skipped = skip - line * candidate_row_length;
        if (skipped >= 0 && skipped < candidate_row_length) {
            const __m256i never = _mm256_set1_epi32(-1);
            low_costs = _mm256_blendv_epi8(low_costs, never, _mm256_cmpeq_epi32(lane, _mm256_set1_epi32(skipped)));
            high_costs =
                _mm256_blendv_epi8(high_costs, never, _mm256_cmpeq_epi32(lane, _mm256_set1_epi32(skipped - 8)));
        }
        __m256i least = _mm256_min_epu32(low_costs, high_costs);
        least = _mm256_min_epu32(least, _mm256_permute4x64_epi64(least, 0x4e));
        least = _mm256_min_epu32(least, _mm256_shuffle_epi32(least, 0x4e));
        least = _mm256_min_epu32(least, _mm256_shuffle_epi32(least, 0xb1));
        const uint32_t cost = static_cast<uint32_t>(_mm256_cvtsi256_si32(least));
        if (cost >= best.cost) continue;
        const uint32_t at_least = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(low_costs, least)))) |
                                  static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(high_costs, least)))) << 8;
        const int i = std::countr_zero(at_least);
        alignas(32) uint16_t lanes[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
        best = {line * candidate_row_length + i, cost, lanes[i]};
    }
    if (best.index < 0) best.cost = 0;
    return best;
}

// The row kernels' sums with phminposuw on each half.
uint32_t sad_row_best_avx2(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit)
{
    if (count <= 8) return first_smallest_of(eight_candidate_sums(current, reference, stride, count, limit), count);
    const __m256i sums = sixteen_candidate_sums(current, reference, stride, count, limit);
    const uint32_t first = first_smallest_of(_mm256_castsi256_si128(sums), 8);
    const uint32_t second = first_smallest_of(_mm256_extracti128_si256(sums, 1), count - 8);
    return better_of_halves(first, second);
}

// The half-pel neighbour kernels two lines a register: the predictions of
// lines k and k + 1 from reference lines k - 1 to k + 1 side by side, compared
// with current lines k and k + 1 (the candidates above, left, right and the
// horizontal ones) and with lines k - 1 and k (the candidates below, which are
// one line behind); the pairs of pel sums as half_neighbour_sums_128 forms
// them, the last line of the candidates below alone. Reads what the 128-bit
// kernel reads, and stops where it may.
struct line_pairs_256 {
    __m256i middle, left, right, left_parity, right_parity;
};

inline __m256i load_pair(const uint8_t* first, const uint8_t* second)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load_line(first)), load_line(second), 1);
}

inline line_pairs_256 pairs_of_256(const uint8_t* first, const uint8_t* second)
{
    const __m256i l = load_pair(first - 1, second - 1);
    const __m256i m = load_pair(first, second);
    const __m256i r = load_pair(first + 1, second + 1);
    return {m, _mm256_avg_epu8(l, m), _mm256_avg_epu8(m, r), _mm256_xor_si256(l, m), _mm256_xor_si256(m, r)};
}

inline __m256i four_pel_bytes_256(__m256i x, __m256i y, __m256i x_parity, __m256i y_parity)
{
    const __m256i excess = _mm256_and_si256(_mm256_and_si256(_mm256_or_si256(x_parity, y_parity), _mm256_xor_si256(x, y)),
                                            _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(x, y), excess);
}

// A sum's two halves added: the 64-bit lanes of the 128-bit kernel's sum.
inline __m128i folded(__m256i sum)
{
    return _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
}

inline bool half_neighbour_sums_256(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit,
                                    __m128i& first_four, __m128i& last_four)
{
    const __m128i limit_lanes = _mm_set1_epi16(static_cast<int16_t>(limit));
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    __m256i previous = _mm256_setzero_si256();  // current lines k - 2 and k - 1
    const auto row = [&](const uint8_t* p, int line) { return p + line_offset(line, stride); };
    // reference lines k - 2 and k - 1 (k - 1 and k for the first)
    line_pairs_256 before = pairs_of_256(row(centre, -1), row(centre, 0));
    for (int k = 0; k < 16; k += 2) {
        const line_pairs_256 below = pairs_of_256(row(centre, k), row(centre, k + 1));
        // reference lines k - 1 and k: the upper half of the pair before and the lower of this one
        const auto shifted = [&](__m256i earlier, __m256i later) { return _mm256_permute2x128_si256(earlier, later, 0x21); };
        const line_pairs_256 above =
            k == 0 ? before
                   : line_pairs_256{shifted(before.middle, below.middle), shifted(before.left, below.left),
                                    shifted(before.right, below.right), shifted(before.left_parity, below.left_parity),
                                    shifted(before.right_parity, below.right_parity)};
        before = below;
        const __m256i left = four_pel_bytes_256(above.left, below.left, above.left_parity, below.left_parity);
        const __m256i right = four_pel_bytes_256(above.right, below.right, above.right_parity, below.right_parity);
        const __m256i vertical = _mm256_avg_epu8(above.middle, below.middle);
        const __m256i c = load_pair(row(current, k), row(current, k + 1));
        s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(c, left));
        s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(c, vertical));
        s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(c, right));
        s3 = _mm256_add_epi64(s3, _mm256_sad_epu8(c, below.left));
        s4 = _mm256_add_epi64(s4, _mm256_sad_epu8(c, below.right));
        // current lines k - 1 and k; at k = 0 only line 0 against the predictions of line 1
        const __m256i behind = _mm256_permute2x128_si256(previous, c, 0x21);
        __m256i lower_left = _mm256_sad_epu8(behind, left), lower_vertical = _mm256_sad_epu8(behind, vertical),
                lower_right = _mm256_sad_epu8(behind, right);
        if (k == 0) {
            lower_left = _mm256_blend_epi32(lower_left, _mm256_setzero_si256(), 0x0f);
            lower_vertical = _mm256_blend_epi32(lower_vertical, _mm256_setzero_si256(), 0x0f);
            lower_right = _mm256_blend_epi32(lower_right, _mm256_setzero_si256(), 0x0f);
        }
        s5 = _mm256_add_epi64(s5, lower_left);
        s6 = _mm256_add_epi64(s6, lower_vertical);
        s7 = _mm256_add_epi64(s7, lower_right);
        previous = c;
        if ((k & 3) == 2 && k != 14 && limit <= 0xffff) {
            first_four = four_sums(folded(s0), folded(s1), folded(s2), folded(s3));
            last_four = four_sums(folded(s4), folded(s5), folded(s6), folded(s7));
            const __m128i sums = _mm_packus_epi32(first_four, last_four);
            const __m128i reached = _mm_cmpeq_epi16(_mm_max_epu16(sums, limit_lanes), sums);
            if (_mm_movemask_epi8(reached) == 0xffff) return true;
        }
    }
    // the candidates below: current line 15 against the predictions of line 16
    const line_pairs above = pairs_of(row(centre, 15));
    const line_pairs below = pairs_of(row(centre, 16));
    const __m128i last = _mm256_extracti128_si256(previous, 1);
    __m128i t5 = folded(s5), t6 = folded(s6), t7 = folded(s7);
    t5 = _mm_add_epi64(t5, _mm_sad_epu8(last, four_pel_bytes(above.left, below.left, above.left_parity, below.left_parity)));
    t6 = _mm_add_epi64(t6, _mm_sad_epu8(last, _mm_avg_epu8(above.middle, below.middle)));
    t7 = _mm_add_epi64(t7, _mm_sad_epu8(last, four_pel_bytes(above.right, below.right, above.right_parity, below.right_parity)));
    first_four = four_sums(folded(s0), folded(s1), folded(s2), folded(s3));
    last_four = four_sums(folded(s4), t5, t6, t7);
    return false;
}

uint32_t sad_half_neighbours_256(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit)
{
    __m128i first_four, last_four;
    if (half_neighbour_sums_256(current, centre, stride, limit, first_four, last_four)) {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_packus_epi32(first_four, last_four))));
    }
    return first_smallest(first_four, last_four);
}

void sad_half_neighbour_errors_256(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit,
                                   uint32_t* errors)
{
    __m128i first_four, last_four;
    half_neighbour_sums_256(current, centre, stride, limit, first_four, last_four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(errors), first_four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(errors + 4), last_four);
}

}  // namespace

void add_distortion_avx2(kernel_table& table)
{
    table.sad[0] = sad_full_pel_avx2;
    table.sad[1] = sad_half_h_avx2;
    table.sad[2] = sad_half_v_avx2;
    table.sad[3] = sad_half_hv_avx2;
    table.sad_candidate_row = sad_candidate_row_avx2;
    table.sad_window_best = sad_window_best_avx2;
    table.sad_row_best = sad_row_best_avx2;
    table.sad_neighbours = sad_neighbours_128;
    table.sad_half_neighbours = sad_half_neighbours_256;
    table.sad_half_neighbour_errors = sad_half_neighbour_errors_256;
    table.ssd_block = ssd_block_avx2;
}

}  // namespace kavel::kernels
