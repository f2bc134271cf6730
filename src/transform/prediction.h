// Motion-compensated prediction of one block from the forward and/or backward
// reference picture, at whole- or half-pel positions, subtracted from the source
// block before the forward DCT or added to the reconstructed prediction error
// after the inverse DCT.
#pragma once

#include <cstdint>

#include "common/value_types.h"

namespace kavel::transform {

// Where one block's prediction comes from. The caller guarantees that every
// reference area the vectors point at lies inside its plane.
struct prediction_source {
    const uint8_t* forward = nullptr;   // the block's own upper-left pel in the forward reference plane (no displacement)
    const uint8_t* backward = nullptr;  // the same position in the backward reference plane
    int stride = 0;                     // line stride of those planes (padded_width for Y, padded_width/2 for Cb/Cr)
    motion_vector forward_mv;
    int full_pel_forward = 0;
    motion_vector backward_mv;
    int full_pel_backward = 0;
    bool use_forward = false, use_backward = false;
    bool chroma = false;                // halve the vectors (towards zero) for Cb/Cr blocks
};

// block value -= prediction - 128 (pels minus 128 become the prediction error).
void subtract_prediction(block& values, const prediction_source& source);
// block value += prediction - 128 (the prediction error becomes the reconstruction minus 128).
void add_prediction(block& values, const prediction_source& source);

}  // namespace kavel::transform
