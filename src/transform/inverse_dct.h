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
// A block with only its DC (a fifth to a third of the coded blocks at
// middle rates) is one value throughout.
inline void inverse_dct_precise(block& values)
{
    const int16_t dc = values[0];
    values[0] = 0;
    int16_t others = 0;
    for (const int16_t value : values) others = static_cast<int16_t>(others | value);  // (vectorised)
    values[0] = dc;
    if (others == 0) {
        values.fill(kernels::inverse_dct_precise_dc(dc));
        return;
    }
    kernels::active().inverse_dct_precise(values);
}

}  // namespace kavel::transform
