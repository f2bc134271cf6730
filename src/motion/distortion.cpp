// Block distortion measures: the three that motion estimation calls, each with
// the kernels of the active table.
#include "motion/distortion.h"

namespace kavel::motion {

// Routes each distortion measure to a kernel of the table active at the time of the call. Vectors
// are first split into a whole-pel position and half-pel flags, and error_criterion then picks the
// kernel: squared_criterion gives the squared form, any other value the absolute one.
uint32_t block_error(const uint8_t* current, const reference_area& reference, int h, int v, int error_criterion)
{
    return block_error(kernels::active(), current, reference, h, v, error_criterion);
}

uint32_t bidirectional_error(const uint8_t* current, const reference_area& forward, motion_vector forward_mv,
                             const reference_area& backward, motion_vector backward_mv, int error_criterion)
{
    const kernels::kernel_table& table = kernels::active();
    // Used for both references and the current block; backward.stride is never read, so it must be
    // equal.
    const int stride = forward.stride;
    // A half-pel component of -3 splits into -2 whole pels plus a half, that is -1.5.
    const reference_block forward_block =
        split_vector(forward.at_macroblock, stride, forward_mv.horizontal, forward_mv.vertical, forward.full_pel);
    const reference_block backward_block =
        split_vector(backward.at_macroblock, stride, backward_mv.horizontal, backward_mv.vertical, backward.full_pel);
    if (error_criterion == squared_criterion) return table.ssd_bidirectional(current, forward_block, backward_block, stride);
    return table.sad_bidirectional(current, forward_block, backward_block, stride);
}

// Reads the current block alone, so the result doesn't depend on any vector.
uint32_t macroblock_variance(const uint8_t* current, int stride, int error_criterion)
{
    const kernels::kernel_table& table = kernels::active();
    if (error_criterion == squared_criterion) return table.variance_sq(current, stride);
    return table.variance_abs(current, stride);
}

}  // namespace kavel::motion
