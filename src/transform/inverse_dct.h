// Inverse 8x8 DCT of one block: reconstructed coefficients (magnitudes up to
// about 2600) in, sample values clamped to -128..127 out, in place; the forward
// butterfly run backwards. The kernels are in the kernel table.
#pragma once

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::transform {

inline void inverse_dct(block& values) { kernels::active().inverse_dct(values); }

}  // namespace kavel::transform
