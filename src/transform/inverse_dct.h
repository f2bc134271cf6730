// Inverse 8x8 DCT of one block: reconstructed coefficients (magnitudes up to
// about 2600) in, sample values clamped to -128..127 out, in place; the forward
// butterfly run backwards. The kernels are in the kernel table.
#pragma once

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::transform {

inline void inverse_dct(block& values) { kernels::active().inverse_dct(values); }

// The inverse DCT of a decoder, for streams whose reconstruction must follow
// real decoders (-b): coefficients saturated to -2048..2047, accurate to the
// IEEE 1180 figures, samples clamped to -256..255.
inline void inverse_dct_precise(block& values) { kernels::active().inverse_dct_precise(values); }

}  // namespace kavel::transform
