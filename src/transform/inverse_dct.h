// Inverse 8x8 DCT of one block: reconstructed coefficients (magnitudes up to
// about 2600) in, sample values clamped to -128..127 out, in place.
#pragma once

#include "common/value_types.h"

namespace kavel::transform {

// The transform the coder uses; picks the fastest kernel the processor allows.
void inverse_dct(block& values);

// The plain kernel. Every faster one gives bit-identical results.
void inverse_dct_scalar(block& values);

}  // namespace kavel::transform
