// Block distortion measures: the three that motion estimation calls, each with
// the kernels of the active table.
#include "motion/distortion.h"

namespace kavel::motion {

uint32_t block_error(const uint8_t* current, const uint8_t* reference_at_macroblock, int stride, int h, int v,
                     int full_pel, int error_criterion)
{
    return block_error(kernels::active(), current, {reference_at_macroblock, stride, full_pel}, h, v, error_criterion);
}

uint32_t bidirectional_error(const uint8_t* current, const uint8_t* forward_at_macroblock,
                             const uint8_t* backward_at_macroblock, int stride, motion_vector forward_mv,
                             int full_pel_forward, motion_vector backward_mv, int full_pel_backward,
                             int error_criterion)
{
    const kernels::kernel_table& table = kernels::active();
    const reference_block forward =
        split_vector(forward_at_macroblock, stride, forward_mv.horizontal, forward_mv.vertical, full_pel_forward);
    const reference_block backward = split_vector(backward_at_macroblock, stride, backward_mv.horizontal,
                                                  backward_mv.vertical, full_pel_backward);
    if (error_criterion == squared_criterion) return table.ssd_bidirectional(current, forward, backward, stride);
    return table.sad_bidirectional(current, forward, backward, stride);
}

uint32_t macroblock_variance(const uint8_t* current, int stride, int error_criterion)
{
    const kernels::kernel_table& table = kernels::active();
    if (error_criterion == squared_criterion) return table.variance_sq(current, stride);
    return table.variance_abs(current, stride);
}

}  // namespace kavel::motion
