// Forward 8x8 DCT of one block: sample values (pels minus 128, or prediction
// errors, within -255..255) in, coefficients F(v, u) at the scale of the MPEG-1
// DCT out, in place.
#pragma once

#include "common/value_types.h"

namespace kavel::transform {

// The transform the coder uses; picks the fastest kernel the processor allows.
void forward_dct(block& values);

// The plain kernel. Every faster one gives bit-identical results.
void forward_dct_scalar(block& values);

}  // namespace kavel::transform
