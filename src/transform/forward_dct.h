// Forward 8x8 DCT of one block: sample values (pels minus 128, or prediction
// errors, within -255..255) in, coefficients F(v, u) at the scale of the MPEG-1
// DCT out, in place. Each one-dimensional transform is a butterfly network of 13
// multiplications by cosines scaled by 256; the kernels are in the kernel table.
#pragma once

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::transform {

inline void forward_dct(block& values) { kernels::active().forward_dct(values); }

// The same for an 8x8 area of pels, each taken minus 128.
inline void forward_dct_of_pels(const uint8_t* pels, int stride, block& values)
{
    kernels::active().forward_dct_pels(pels, stride, values);
}

}  // namespace kavel::transform
