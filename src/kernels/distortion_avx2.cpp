// Single-direction block distortion kernels on 256-bit registers. Byte kernels
// (whole pel, one half flag) take two lines per register: vpsadbw sums absolute
// differences, vpavgb gives exactly (A + B + 1) >> 1. The four-pel case and the
// squared differences take one line per register in 16-bit lanes. The
// bidirectional and activity measures stay those of the SSE4.1 set; the
// neighbour kernels are the 128-bit ones of distortion_neighbours.h, built here
// with VEX encodings.
// This file calls no inline function of a shared header: a copy built with AVX2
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

// Two lines of up to eight candidates: the upper line's in the low half, the
// lower line's (one reference line down) in the high half, with the
// sixteen-candidate kernel's vmpsadbw selections; each reference line is
// loaded once, as the lower candidates' line and then the upper ones'.
void sad_candidate_pair_avx2(const uint8_t* current, const uint8_t* reference, int stride, int count,
                             uint32_t limit, uint32_t* errors)
{
    const __m256i lane = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8);
    const __m256i absent = _mm256_cmpgt_epi16(lane, _mm256_set1_epi16(static_cast<int16_t>(count)));
    const __m256i limit_lanes = _mm256_set1_epi16(static_cast<int16_t>(limit));
    __m128i upper_left = load_line(reference), upper_right = load_line(reference + 8);
    __m256i sums = _mm256_setzero_si256();
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = line_offset(line, stride);
        const uint8_t* below = reference + offset + stride;
        const __m128i lower_left = load_line(below), lower_right = load_line(below + 8);
        const __m256i c = _mm256_broadcastsi128_si256(load_line(current + offset));
        const __m256i left = _mm256_inserti128_si256(_mm256_castsi128_si256(upper_left), lower_left, 1);
        const __m256i right = _mm256_inserti128_si256(_mm256_castsi128_si256(upper_right), lower_right, 1);
        const __m256i low = _mm256_add_epi16(_mm256_mpsadbw_epu8(left, c, 0), _mm256_mpsadbw_epu8(left, c, 0x2d));
        const __m256i high = _mm256_add_epi16(_mm256_mpsadbw_epu8(right, c, 0x12), _mm256_mpsadbw_epu8(right, c, 0x3f));
        sums = _mm256_add_epi16(sums, _mm256_add_epi16(low, high));
        upper_left = lower_left;
        upper_right = lower_right;
        if ((line & 1) && line != 15 && limit <= 0xffff && all_reached(sums, limit_lanes, absent)) break;
    }
    alignas(32) uint16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    for (int i = 0; i < count; ++i) {
        errors[i] = lanes[i];
        errors[candidate_pair_length + i] = lanes[candidate_pair_length + i];
    }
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

}  // namespace

void add_distortion_avx2(kernel_table& table)
{
    table.sad[0] = sad_full_pel_avx2;
    table.sad[1] = sad_half_h_avx2;
    table.sad[2] = sad_half_v_avx2;
    table.sad[3] = sad_half_hv_avx2;
    table.sad_candidate_row = sad_candidate_row_avx2;
    table.sad_candidate_pair = sad_candidate_pair_avx2;
    table.sad_row_best = sad_row_best_avx2;
    table.sad_neighbours = sad_neighbours_128;
    table.sad_half_neighbours = sad_half_neighbours_128;
    table.sad_half_neighbour_errors = sad_half_neighbour_errors_128;
    table.ssd_block = ssd_block_avx2;
}

}  // namespace kavel::kernels
