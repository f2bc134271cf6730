// Quantization of DCT coefficients to the levels the block coder writes, and the
// MPEG-1 inverse quantization that the decoder (and the encoder's own
// reconstruction) applies to them. All work on one block in place. The intra
// quantizer rounds to the nearest level, the non-intra one truncates towards
// zero (a dead zone); the inverse quantizers reproduce the MPEG-1
// reconstruction, odd-valued except the intra DC, without saturation. The
// kernels are in the kernel table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::transform {

// quant_scale 1..31, weights 1..255, coefficients within -2047..2047.
inline void quantize_intra(block& values, const quant_matrix& intra_matrix, int quant_scale)
{
    kernels::active().quantize_intra(values, intra_matrix, quant_scale);
}

// The levels of an 8x8 area of pels: forward_dct_of_pels, then quantize_intra.
inline void quantize_intra_pels(const uint8_t* pels, int stride, const quant_matrix& intra_matrix, int quant_scale,
                                block& levels)
{
    kernels::active().forward_dct_quantize_intra_pels(pels, stride, intra_matrix, quant_scale, levels);
}

// True when any of the 64 levels is non-zero (the block's coded_block_pattern bit).
inline bool quantize_non_intra(block& values, const quant_matrix& non_intra_matrix, int quant_scale)
{
    return kernels::active().quantize_non_intra(values, non_intra_matrix, quant_scale);
}

// The largest magnitude of the values, the DC's left out for an intra block
// (the 16-bit extremes of a copy without it: a loop the compiler vectorises).
inline int largest_magnitude(const block& values, bool intra)
{
    block visited = values;
    if (intra) visited[0] = 0;
    int16_t high = 0, low = 0;
    for (const int16_t value : visited) {
        high = std::max(high, value);
        low = std::min(low, value);
    }
    return std::max(static_cast<int>(high), -static_cast<int>(low));
}

// The smallest weight of a matrix, the DC's left out for an intra block.
inline int finest_weight(const quant_matrix& matrix, bool intra)
{
    int finest = INT16_MAX;
    for (size_t i = intra ? 1 : 0; i < 64; ++i) finest = std::min(finest, static_cast<int>(matrix[i]));
    return finest;
}

// The smallest quant_scale from quant_scale on (31 at the most) at which no
// level of the coefficients is clamped: non-intra ones truncate, intra ones
// (their AC; the DC's level does not depend on it) round to nearest. finest:
// finest_weight(matrix, intra), which callers with many blocks take once.
inline int unclamped_quant_scale(const block& coefficients, const quant_matrix& matrix, int quant_scale, bool intra,
                                 int finest)
{
    // Mostly nothing is clamped at quant_scale already: 8 |c| below 255 steps
    // at every position keeps it so (the intra rounding adds less than a step).
    const int largest = largest_magnitude(coefficients, intra);
    if (8 * largest < kernels::largest_level * finest * quant_scale) return quant_scale;
    for (size_t i = intra ? 1 : 0; i < 64; ++i) {
        const int scaled = 8 * std::abs(coefficients[i]);
        for (; quant_scale < 31; ++quant_scale) {
            const int step = matrix[i] * quant_scale;
            if ((intra ? scaled + ((step - 1) >> 1) : scaled) < (kernels::largest_level + 1) * step) break;
        }
    }
    return quant_scale;
}

inline int unclamped_quant_scale(const block& coefficients, const quant_matrix& matrix, int quant_scale, bool intra)
{
    return unclamped_quant_scale(coefficients, matrix, quant_scale, intra, finest_weight(matrix, intra));
}

inline void dequantize_intra(block& values, const quant_matrix& intra_matrix, int quant_scale)
{
    kernels::active().dequantize_intra(values, intra_matrix, quant_scale);
}

inline void dequantize_non_intra(block& values, const quant_matrix& non_intra_matrix, int quant_scale)
{
    kernels::active().dequantize_non_intra(values, non_intra_matrix, quant_scale);
}

}  // namespace kavel::transform
