// Block distortion measures of motion estimation: the error of predicting a 16x16
// luminance block from one reference picture (block_error) or from the average of
// two (bidirectional_error) at whole- or half-pel positions, and the activity of the
// block itself (macroblock_variance). Half-pel predictions are those of MPEG-1
// luminance motion compensation. Every measure has an absolute-difference and a
// squared-difference form, chosen by error_criterion.
#pragma once

#include <cstdint>

#include "common/value_types.h"
#include "common/cpu_features.h"

namespace kavel::motion {

// Values of coding_params::error_criterion.
inline constexpr int absolute_criterion = 0;
inline constexpr int squared_criterion = 1;

// Where a prediction reads after its vector is split: the first reference pel of
// the block and the two half-pel flags (the extra column and line they read).
struct reference_block {
    const uint8_t* start = nullptr;
    int half_h = 0;
    int half_v = 0;
};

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

// The plain kernels. Each reads a 16x16 block of the current picture and, for the
// prediction ones, a 16x16 reference block plus the extra column and/or line that
// its half flags need; both share the line stride. Half-pel sums are formed in
// 16 bits: (A + B + 1) >> 1, (A + B + C + D + 2) >> 2.

// Sums of |current - prediction|, each difference 8-bit, in an unsigned 16-bit
// accumulator (at most 65,280, so it never wraps), returned widened to 32 bits.
uint32_t sad_full_pel(const uint8_t* current, const uint8_t* reference, int stride);
uint32_t sad_half_h(const uint8_t* current, const uint8_t* reference, int stride);
uint32_t sad_half_v(const uint8_t* current, const uint8_t* reference, int stride);
uint32_t sad_half_hv(const uint8_t* current, const uint8_t* reference, int stride);

// Sum of (current - prediction)^2, each square a 32-bit product, in a 32-bit sum
// (at most 16,646,400).
uint32_t ssd_block(const uint8_t* current, reference_block reference, int stride);

// Interpolated prediction p = (pf + pb + 1) >> 1 of the two single-direction
// predictions. SAD: per-line sums (at most 4,080) added into 32 bits; SSD: 32 bits.
uint32_t sad_bidirectional(const uint8_t* current, reference_block forward, reference_block backward,
                           int stride);
uint32_t ssd_bidirectional(const uint8_t* current, reference_block forward, reference_block backward,
                           int stride);

// Activity of the block. Absolute: the pel sum s in 16 bits, mean s >> 8 truncated,
// the sum of |pel - mean| in 16 bits. Squared: s and the sum of squares s2 in
// 32 bits, s2 - ((s * s) >> 8) with an unsigned 32-bit product and logical shift.
uint32_t variance_abs(const uint8_t* current, int stride);
uint32_t variance_sq(const uint8_t* current, int stride);

using sad_kernel = uint32_t (*)(const uint8_t* current, const uint8_t* reference, int stride);

// One complete set of kernels; every set gives the same results as the plain one.
struct distortion_kernels {
    sad_kernel sad_full_pel;
    sad_kernel sad_half_h;
    sad_kernel sad_half_v;
    sad_kernel sad_half_hv;
    uint32_t (*ssd_block)(const uint8_t* current, reference_block reference, int stride);
    uint32_t (*sad_bidirectional)(const uint8_t* current, reference_block forward, reference_block backward,
                                  int stride);
    uint32_t (*ssd_bidirectional)(const uint8_t* current, reference_block forward, reference_block backward,
                                  int stride);
    uint32_t (*variance_abs)(const uint8_t* current, int stride);
    uint32_t (*variance_sq)(const uint8_t* current, int stride);
};

extern const distortion_kernels scalar_distortion_kernels;

// The fastest set that the given level allows (the plain set for scalar, and on
// processors without the SIMD versions).
const distortion_kernels& distortion_kernels_for(simd_level level);

// The set for active_simd_level().
const distortion_kernels& active_distortion_kernels();

// The absolute-difference error of one split vector: the kernel of its half-pel case.
inline uint32_t sad_block(const distortion_kernels& kernels, const uint8_t* current, reference_block reference,
                          int stride)
{
    if (reference.half_v) {
        return reference.half_h ? kernels.sad_half_hv(current, reference.start, stride)
                                : kernels.sad_half_v(current, reference.start, stride);
    }
    return reference.half_h ? kernels.sad_half_h(current, reference.start, stride)
                            : kernels.sad_full_pel(current, reference.start, stride);
}

// block_error with an explicit kernel set, so that a search can choose the set once.
inline uint32_t block_error(const distortion_kernels& kernels, const uint8_t* current,
                            const uint8_t* reference_at_macroblock, int stride, int h, int v, int full_pel,
                            int error_criterion)
{
    const reference_block reference = split_vector(reference_at_macroblock, stride, h, v, full_pel);
    if (error_criterion == squared_criterion) return kernels.ssd_block(current, reference, stride);
    return sad_block(kernels, current, reference, stride);
}

// current: column x of the strip's first luminance line; reference_at_macroblock:
// the reference Y plane at (x, y); both with line stride `stride` (padded_width).
// (h, v) in half pels unless full_pel is 1.
uint32_t block_error(const uint8_t* current, const uint8_t* reference_at_macroblock, int stride, int h, int v,
                     int full_pel, int error_criterion);

// Error of the interpolated prediction from a forward and a backward reference,
// each vector split with its own full-pel flag.
uint32_t bidirectional_error(const uint8_t* current, const uint8_t* forward_at_macroblock,
                             const uint8_t* backward_at_macroblock, int stride, motion_vector forward_mv,
                             int full_pel_forward, motion_vector backward_mv, int full_pel_backward,
                             int error_criterion);

// The block's activity var, standing for the cost of intra coding.
uint32_t macroblock_variance(const uint8_t* current, int stride, int error_criterion);

}  // namespace kavel::motion
