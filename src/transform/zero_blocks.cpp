// How far the forward DCT is from the linear map it rounds, for the zero-block
// test's bound (kernels/forward_dct.cpp).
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
#include "transform/zero_blocks.h"

namespace kavel::transform {

zero_block_limits zero_block_limits_for(const quant_matrix& non_intra_matrix, int quant_scale)
{
    zero_block_limits limits;
    // The approximation G is within 14 of 8 F (kernels/forward_dct.cpp): |G| <= step - 14 gives 8 |F| < step.
    for (size_t i = 0; i < 64; ++i) {
        limits.transform.limit[8 * (i % 8) + i / 8] = static_cast<int16_t>(non_intra_matrix[i] * quant_scale - 14);
    }
    return limits;
}

}  // namespace kavel::transform
