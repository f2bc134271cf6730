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
    kernels::coefficient_limits transform;  // W[i] * quant_scale - 14, for transform_within
};

zero_block_limits zero_block_limits_for(const quant_matrix& non_intra_matrix, int quant_scale);

// True only when every level of the block is zero, from a 16-bit
// approximation of its transform (the kernel table's transform_within).
inline bool transform_quantizes_to_zero(const block& differences, const zero_block_limits& limits)
{
    return kernels::active().transform_within(differences, limits.transform);
}

// The prediction error current - prediction of an 8x8 area into differences,
// and transform_quantizes_to_zero of it, in one kernel.
inline bool difference_quantizes_to_zero(const uint8_t* current, int stride, const uint8_t* prediction,
                                         int prediction_stride, block& differences, const zero_block_limits& limits)
{
    return kernels::active().difference_within(current, stride, prediction, prediction_stride, differences,
                                               limits.transform);
}

// difference_quantizes_to_zero of the two 8x8 areas side by side (the left and
// right blocks of a macroblock's 16 columns), in one kernel: bit 0 the left
// block's answer, bit 1 the right one's.
inline int difference_pair_quantizes_to_zero(const uint8_t* current, int stride, const uint8_t* prediction,
                                             int prediction_stride, block* differences, const zero_block_limits& limits)
{
    return kernels::active().difference_within_pair(current, stride, prediction, prediction_stride, differences,
                                                    limits.transform);
}

}  // namespace kavel::transform
