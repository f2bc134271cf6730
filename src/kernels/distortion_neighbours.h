// The 128-bit whole-pel kernels (the neighbours of logarithmic search, rows of
// up to eight full-search candidates), for the
// SSE4.1 set and, built again with VEX encodings (three operands, no copies
// before each destructive psadbw, unaligned memory operands), for the AVX2
// set: 256-bit registers gain nothing here, where every candidate line is a
// separate 16-byte load. Everything is in an unnamed namespace, so each
// kernel file that includes this gets its own copy built with its own
// instruction set, and the linker never picks one for the other.
// Include only from the kernel files, after <immintrin.h>.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernel_table.h"

namespace kavel::kernels {
namespace {

inline __m128i neighbour_line(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline std::ptrdiff_t neighbour_offset(int line, int stride) { return static_cast<std::ptrdiff_t>(line) * stride; }

// The errors of four candidates from their psadbw sums, in 32-bit lanes: [a, b, c, d].
inline __m128i four_sums(__m128i a, __m128i b, __m128i c, __m128i d)
{
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));  // a 0 b 0
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi64(c, d), _mm_unpackhi_epi64(c, d));  // c 0 d 0
    return _mm_shuffle_epi32(_mm_or_si128(ab, _mm_slli_epi64(cd, 32)), 0xd8);
}

// phminposuw gives the smallest of eight 16-bit errors and its first lane in
// the neighbour kernels' form; errors stay below 2^16, so the pack is exact.
inline uint32_t first_smallest(__m128i first_four, __m128i last_four)
{
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_packus_epi32(first_four, last_four))));
}

// The eight neighbours line by line: each current line is loaded once for all
// eight, which halves the loads of eight separate kernels. After lines 4, 8
// and 12 it stops once every sum has reached the limit: the sums only grow.
inline uint32_t sad_neighbours_128(const uint8_t* current, const uint8_t* centre, int stride, int step, uint32_t limit)
{
    const __m128i limit_lanes = _mm_set1_epi16(static_cast<int16_t>(limit));
    const std::ptrdiff_t up = -neighbour_offset(step, stride);
    const std::ptrdiff_t down = neighbour_offset(step, stride);
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = neighbour_offset(line, stride);
        const __m128i c = neighbour_line(current + offset);
        const uint8_t* a = centre + offset;
        s0 = _mm_add_epi64(s0, _mm_sad_epu8(c, neighbour_line(a + up - step)));
        s1 = _mm_add_epi64(s1, _mm_sad_epu8(c, neighbour_line(a + up)));
        s2 = _mm_add_epi64(s2, _mm_sad_epu8(c, neighbour_line(a + up + step)));
        s3 = _mm_add_epi64(s3, _mm_sad_epu8(c, neighbour_line(a - step)));
        s4 = _mm_add_epi64(s4, _mm_sad_epu8(c, neighbour_line(a + step)));
        s5 = _mm_add_epi64(s5, _mm_sad_epu8(c, neighbour_line(a + down - step)));
        s6 = _mm_add_epi64(s6, _mm_sad_epu8(c, neighbour_line(a + down)));
        s7 = _mm_add_epi64(s7, _mm_sad_epu8(c, neighbour_line(a + down + step)));
        if ((line & 3) == 3 && line != 15 && limit <= 0xffff) {
            const __m128i sums = _mm_packus_epi32(four_sums(s0, s1, s2, s3), four_sums(s4, s5, s6, s7));
            const __m128i reached = _mm_cmpeq_epi16(_mm_max_epu16(sums, limit_lanes), sums);
            if (_mm_movemask_epi8(reached) == 0xffff) return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(sums)));
        }
    }
    return first_smallest(four_sums(s0, s1, s2, s3), four_sums(s4, s5, s6, s7));
}

// The predictions of one reference line around centre's column: the two-pel
// averages with the left (columns -1, 0) and right (0, 1) neighbour in bytes,
// with the parity of each pair sum (the xor of its pels, low bit).
struct line_pairs {
    __m128i middle, left, right, left_parity, right_parity;
};

inline line_pairs pairs_of(const uint8_t* a)
{
    const __m128i l = neighbour_line(a - 1);
    const __m128i m = neighbour_line(a);
    const __m128i r = neighbour_line(a + 1);
    return {m, _mm_avg_epu8(l, m), _mm_avg_epu8(m, r), _mm_xor_si128(l, m), _mm_xor_si128(m, r)};
}

// (A + B + C + D + 2) >> 2 in bytes from x = (A + B + 1) >> 1 and y = (C + D + 1) >> 1:
// pavgb(x, y) rounds up once too often exactly when x + y is odd and one of
// the pair sums was odd (A + B = 2x - p with p its parity).
inline __m128i four_pel_bytes(__m128i x, __m128i y, __m128i x_parity, __m128i y_parity)
{
    const __m128i excess =
        _mm_and_si128(_mm_and_si128(_mm_or_si128(x_parity, y_parity), _mm_xor_si128(x, y)), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(x, y), excess);
}

// The eight half-pel neighbours from the reference lines -1 to 16 around
// centre: each pair of neighbouring lines gives the four-pel and vertical
// predictions of one line of the candidates above (v = -1) and of the line
// before of the candidates below (v = +1); the horizontal ones come from
// single lines. Reads columns -1 to 16 only. After lines 4, 8 and 12 it stops
// once every sum has reached the limit, as sad_neighbours_128 does.
// The eight sums in neighbour order (32-bit lanes, the first four and the
// last four); true when it stopped early, every sum then at least the limit.
inline bool half_neighbour_sums_128(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit,
                                    __m128i& first_four, __m128i& last_four)
{
    const __m128i limit_lanes = _mm_set1_epi16(static_cast<int16_t>(limit));
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    line_pairs above = pairs_of(centre - stride);
    __m128i previous = _mm_setzero_si128();  // the current line before
    for (int line = 0; line <= 16; ++line) {
        const line_pairs below = pairs_of(centre + neighbour_offset(line, stride));
        const __m128i left = four_pel_bytes(above.left, below.left, above.left_parity, below.left_parity);
        const __m128i right = four_pel_bytes(above.right, below.right, above.right_parity, below.right_parity);
        const __m128i vertical = _mm_avg_epu8(above.middle, below.middle);
        if (line < 16) {
            const __m128i c = neighbour_line(current + neighbour_offset(line, stride));
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(c, left));
            s1 = _mm_add_epi64(s1, _mm_sad_epu8(c, vertical));
            s2 = _mm_add_epi64(s2, _mm_sad_epu8(c, right));
            s3 = _mm_add_epi64(s3, _mm_sad_epu8(c, below.left));
            s4 = _mm_add_epi64(s4, _mm_sad_epu8(c, below.right));
            if (line > 0) {
                s5 = _mm_add_epi64(s5, _mm_sad_epu8(previous, left));
                s6 = _mm_add_epi64(s6, _mm_sad_epu8(previous, vertical));
                s7 = _mm_add_epi64(s7, _mm_sad_epu8(previous, right));
            }
            previous = c;
            if ((line & 3) == 3 && line != 15 && limit <= 0xffff) {
                first_four = four_sums(s0, s1, s2, s3);
                last_four = four_sums(s4, s5, s6, s7);
                const __m128i sums = _mm_packus_epi32(first_four, last_four);
                const __m128i reached = _mm_cmpeq_epi16(_mm_max_epu16(sums, limit_lanes), sums);
                if (_mm_movemask_epi8(reached) == 0xffff) return true;
            }
        } else {
            s5 = _mm_add_epi64(s5, _mm_sad_epu8(previous, left));
            s6 = _mm_add_epi64(s6, _mm_sad_epu8(previous, vertical));
            s7 = _mm_add_epi64(s7, _mm_sad_epu8(previous, right));
        }
        above = below;
    }
    first_four = four_sums(s0, s1, s2, s3);
    last_four = four_sums(s4, s5, s6, s7);
    return false;
}

inline uint32_t sad_half_neighbours_128(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit)
{
    __m128i first_four, last_four;
    if (half_neighbour_sums_128(current, centre, stride, limit, first_four, last_four)) {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_packus_epi32(first_four, last_four))));
    }
    return first_smallest(first_four, last_four);
}

// Each of the eight sums, in the form of a candidate row (exact below the limit).
inline void sad_half_neighbour_errors_128(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit,
                                          uint32_t* errors)
{
    __m128i first_four, last_four;
    half_neighbour_sums_128(current, centre, stride, limit, first_four, last_four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(errors), first_four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(errors + 4), last_four);
}

// Rows of up to eight whole-pel candidates for full search: mpsadbw sums
// |reference - current| over four columns for eight positions, so four of them
// cover a line. Lane i holds candidate i's sum, at most 16 x 255 per line and
// 65,280 in all, in 16 bits. Reads 16 bytes from reference + 8 on each line: up
// to 8 bytes beyond the last pel of the last of `count` candidates. Every fourth
// line it stops once each candidate present has reached the limit (the sums
// only grow).
inline __m128i eight_candidate_sums(const uint8_t* current, const uint8_t* reference, int stride, int count,
                                    uint32_t limit)
{
    __m128i sums = _mm_setzero_si128();
    const __m128i absent =
        _mm_cmpgt_epi16(_mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8), _mm_set1_epi16(static_cast<int16_t>(count)));
    const __m128i limit_lanes = _mm_set1_epi16(static_cast<int16_t>(limit));
    for (int line = 0; line < 16; ++line) {
        const std::ptrdiff_t offset = neighbour_offset(line, stride);
        const __m128i c = neighbour_line(current + offset);
        const __m128i left = neighbour_line(reference + offset);
        const __m128i right = neighbour_line(reference + offset + 8);
        sums = _mm_add_epi16(sums, _mm_mpsadbw_epu8(left, c, 0));   // columns 0..3
        sums = _mm_add_epi16(sums, _mm_mpsadbw_epu8(left, c, 5));   // 4..7
        sums = _mm_add_epi16(sums, _mm_mpsadbw_epu8(right, c, 2));  // 8..11
        sums = _mm_add_epi16(sums, _mm_mpsadbw_epu8(right, c, 7));  // 12..15
        if ((line & 3) == 3 && line != 15 && limit <= 0xffff) {
            const __m128i reached = _mm_cmpeq_epi16(_mm_max_epu16(sums, limit_lanes), sums);
            if (_mm_movemask_epi8(_mm_or_si128(reached, absent)) == 0xffff) break;
        }
    }
    return sums;
}

inline void sad_eight_candidates(const uint8_t* current, const uint8_t* reference, int stride, int count,
                                 uint32_t limit, uint32_t* errors)
{
    alignas(16) uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), eight_candidate_sums(current, reference, stride, count, limit));
    for (int i = 0; i < count; ++i) errors[i] = lanes[i];
}

// phminposuw over the sums of `count` candidates, the absent ones as 0xffff,
// above every SAD (at most 65,280).
inline uint32_t first_smallest_of(__m128i sums, int count)
{
    const __m128i absent =
        _mm_cmpgt_epi16(_mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8), _mm_set1_epi16(static_cast<int16_t>(count)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_or_si128(sums, absent))));
}

// A row of more than eight candidates from its two halves' bests: the later
// half's wins only when strictly smaller. Each half is exact below the limit:
// when the smallest of all is, the half holding its first candidate gives it,
// and the other half gives a larger value.
inline uint32_t better_of_halves(uint32_t first, uint32_t second)
{
    return (second & 0xffff) < (first & 0xffff) ? second + (8u << 16) : first;
}

}  // namespace
}  // namespace kavel::kernels
