// The bound behind quantizes_to_zero.
//
// The forward DCT (forward_dct_plain; every kernel gives its values) is, before
// its roundings, a linear map F = C X R^T of the block X: R is the row pass
// (even outputs exact, odd ones L / 256) and C the column pass with every
// output / 2^18 and d5, d6 = 181 (a6 +- a5) / 256; R = 2^18 C. Its roundings
// add at most, in magnitude:
//   - the row pass's odd outputs, floor((L + 128) / 256) - L / 256 in [-1/2, 1/2),
//     carried by C: 1/2 times the largest absolute row sum of C, 0.0055237 / 2;
//   - d5 and d6 in the column pass, 1/2 each, carried with weights of at most
//     (213 + 142) / 2^18 (or (251 + 50) / 2^18) into one output;
//   - the final + 2^17 >> 18, 1/2;
// in all E < 0.5035 < 0.504; the clamp to -2047..2047 only lowers magnitudes.
//
// DC: the row pass's output 0 and the column pass's output 0 are exact sums, so
// F(0, 0) = (181 * 181 * S + 2^17) >> 18 exactly, S the sum of the block. It is
// computed as the DCT computes it.
//
// AC: a constant block maps to the DC alone (R maps a constant row to output 0
// only, and C likewise), so the AC outputs of X are those of X minus its mean,
// whose squared norm is (64 sum x^2 - S^2) / 64 = A / 64. Then, for every AC
// output, |F| <= |(C Xac R^T)(v, u)| + E <= s ||Xac|| + E, with s the largest
// singular value of the map X -> C X R^T: s = 2^18 sigma(C)^2, and sigma(C)^2,
// the largest eigenvalue of C^T C, is at most its largest absolute row sum
// (exact in rationals: 3.8298e-6), so s <= 1.003962 < 1.004.
//
// A level is zero when 8 |F| < step (the non-intra quantizer truncates 8 F /
// step). For every AC step at least the smallest one, m: 8 (s sqrt(A / 64) + E)
// < m follows from sqrt(A) < (m - 8 E) / s, that is from 1004^2 A <
// (1000 m - 4032)^2 with 8 E < 4.032 (both sides whole numbers, within 2^53).
#include "transform/zero_blocks.h"

#include <algorithm>

namespace kavel::transform {

zero_block_limits zero_block_limits_for(const quant_matrix& non_intra_matrix, int quant_scale)
{
    zero_block_limits limits;
    limits.dc_step = non_intra_matrix[0] * quant_scale;
    const int smallest_ac = *std::min_element(non_intra_matrix.begin() + 1, non_intra_matrix.end()) * quant_scale;
    const int64_t margin = int64_t{1000} * smallest_ac - 4032;
    if (margin > 0) limits.ac_square = margin * margin;
    // The approximation G is within 14 of 8 F (kernels/forward_dct.cpp): |G| <= step - 14 gives 8 |F| < step.
    for (size_t i = 0; i < 64; ++i) {
        limits.transform.limit[8 * (i % 8) + i / 8] = static_cast<int16_t>(non_intra_matrix[i] * quant_scale - 14);
    }
    return limits;
}

bool quantizes_to_zero(const kernels::block_sums& sums, const zero_block_limits& limits)
{
    if (limits.ac_square < 0) return false;
    const int32_t sum = sums.sum;
    const int32_t squares = sums.squares;
    const int32_t dc = (181 * 181 * sum + 131072) >> 18;
    if (8 * (dc < 0 ? -dc : dc) >= limits.dc_step) return false;
    const int64_t ac_energy = int64_t{64} * squares - int64_t{sum} * sum;  // A
    return int64_t{1004 * 1004} * ac_energy < limits.ac_square;
}

bool quantizes_to_zero(const block& differences, const zero_block_limits& limits)
{
    kernels::block_sums sums;
    for (const int16_t value : differences) {
        sums.sum += value;
        sums.squares += value * value;
    }
    return quantizes_to_zero(sums, limits);
}

}  // namespace kavel::transform
