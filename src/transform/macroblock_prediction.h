// The motion-compensated prediction of a whole macroblock, built once into a
// small buffer: the coder subtracts it before the forward DCT and adds it back
// after the inverse DCT, and an empty block's reconstruction is the prediction
// itself.
#pragma once

#include <cstdint>

#include "common/value_types.h"

namespace kavel::transform {

// The macroblock's own position in each reference plane (Y, Cb, Cr), before any
// displacement. The caller guarantees that every area the vectors point at lies
// inside its plane.
struct macroblock_references {
    const uint8_t* forward[3] = {};
    const uint8_t* backward[3] = {};
    int luminance_stride = 0;  // Cb and Cr have half of it
    motion_vector forward_mv;
    int full_pel_forward = 0;
    motion_vector backward_mv;
    int full_pel_backward = 0;
    bool use_forward = false, use_backward = false;
};

// The prediction: Y 16x16 at offset 0 (stride 16), Cb 8x8 at 256, Cr 8x8 at 320 (stride 8).
inline constexpr int macroblock_prediction_size = 384;
inline constexpr int prediction_cb_offset = 256;
inline constexpr int prediction_cr_offset = 320;

void predict_macroblock(const macroblock_references& references, uint8_t* prediction);

}  // namespace kavel::transform
