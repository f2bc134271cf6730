// Prediction errors whose non-intra levels are all zero, known without the
// forward DCT: the coder skips the transform and the quantizer for them. The
// answer is a bound, never a guess: a block it accepts gives only zero levels
// through forward_dct and quantize_non_intra, at every kernel level.
#pragma once

#include <cstdint>

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::transform {

// The limits of one non-intra matrix and quant_scale (1..31, weights 1..255).
struct zero_block_limits {
    int dc_step = 0;          // W[0] * quant_scale
    int64_t ac_square = -1;   // (1000 * smallest AC step - 4032)^2, or -1: no block passes
    kernels::coefficient_limits transform;  // W[i] * quant_scale - 14, for transform_within
};

zero_block_limits zero_block_limits_for(const quant_matrix& non_intra_matrix, int quant_scale);

// From the sum and sum of squares of a block of differences (within -255..255):
// true only when every level of the block is zero.
bool quantizes_to_zero(const kernels::block_sums& sums, const zero_block_limits& limits);

// The same for the block itself.
bool quantizes_to_zero(const block& differences, const zero_block_limits& limits);

// A closer test of the block itself, from a 16-bit approximation of its
// transform (the kernel table's transform_within): also true only when every
// level is zero, for many blocks the bound from the sums cannot pass.
inline bool transform_quantizes_to_zero(const block& differences, const zero_block_limits& limits)
{
    return kernels::active().transform_within(differences, limits.transform);
}

// The prediction error current - prediction of an 8x8 area into differences,
// and transform_quantizes_to_zero of it, in one kernel. (The test from the
// sums passes hardly any block this one does not: 172 of forest_768x576's
// 1.13 million non-intra blocks in the group job, 868 of cups'.)
inline bool difference_quantizes_to_zero(const uint8_t* current, int stride, const uint8_t* prediction,
                                         int prediction_stride, block& differences, const zero_block_limits& limits)
{
    return kernels::active().difference_within(current, stride, prediction, prediction_stride, differences,
                                               limits.transform);
}

}  // namespace kavel::transform
