// Block distortion measures of motion estimation: the error of predicting a 16x16
// luminance block from one reference picture (block_error) or from the average of
// two (bidirectional_error) at whole- or half-pel positions, and the activity of the
// block itself (macroblock_variance). Half-pel predictions are those of MPEG-1
// luminance motion compensation. Every measure has an absolute-difference and a
// squared-difference form, chosen by error_criterion.
#pragma once

#include <cstdint>

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::motion {

// Values of coding_params::error_criterion.
inline constexpr int absolute_criterion = 0;
inline constexpr int squared_criterion = 1;

using kernels::reference_block;

// Splits (h, v) into integer parts (h >> 1, v >> 1 for half pels, arithmetic shift)
// and half flags, and moves the reference position by the integer parts with a
// 32-bit offset.
inline reference_block split_vector(const uint8_t* reference_at_macroblock, int stride, int h, int v,
                                    int full_pel)
{
    reference_block block;
    int h_integer = h;
    int v_integer = v;
    if (!full_pel) {
        h_integer = h >> 1;
        v_integer = v >> 1;
        block.half_h = h & 1;
        block.half_v = v & 1;
    }
    const int32_t offset = static_cast<int32_t>(v_integer) * stride + h_integer;
    block.start = reference_at_macroblock + offset;
    return block;
}

// The absolute-difference error of one split vector: the kernel of its half-pel case.
inline uint32_t sad_block(const kernels::kernel_table& kernels, const uint8_t* current, reference_block reference,
                          int stride)
{
    return kernels.sad[reference.half_h + 2 * reference.half_v](current, reference.start, stride);
}

// The reference picture a vector points into, seen from one macroblock: its Y
// plane at the macroblock's position, the line stride it shares with the
// current block, and whether vectors into it are in whole pels.
struct reference_area {
    const uint8_t* at_macroblock = nullptr;
    int stride = 0;
    int full_pel = 0;
};

// block_error with an explicit kernel table, so that a search reads the active one once.
inline uint32_t block_error(const kernels::kernel_table& kernels, const uint8_t* current,
                            const reference_area& reference, int h, int v, int error_criterion)
{
    const reference_block block = split_vector(reference.at_macroblock, reference.stride, h, v, reference.full_pel);
    if (error_criterion == squared_criterion) return kernels.ssd_block(current, block, reference.stride);
    return sad_block(kernels, current, block, reference.stride);
}

// current: column x of the strip's first luminance line, with the reference's
// line stride (padded_width); (h, v) in half pels unless the reference is in
// whole pels.
uint32_t block_error(const uint8_t* current, const reference_area& reference, int h, int v, int error_criterion);

// Error of the interpolated prediction from a forward and a backward reference
// (of one stride), each vector split with its own full-pel flag.
uint32_t bidirectional_error(const uint8_t* current, const reference_area& forward, motion_vector forward_mv,
                             const reference_area& backward, motion_vector backward_mv, int error_criterion);

// The block's activity var, standing for the cost of intra coding.
uint32_t macroblock_variance(const uint8_t* current, int stride, int error_criterion);

}  // namespace kavel::motion
