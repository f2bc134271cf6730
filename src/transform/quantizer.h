// Quantization of DCT coefficients to the levels the block coder writes, and the
// MPEG-1 inverse quantization that the decoder (and the encoder's own
// reconstruction) applies to them. All work on one block in place.
#pragma once

#include "common/value_types.h"

namespace kavel::transform {

// The quantizers the coder uses; they pick the fastest kernel the processor allows.
// quant_scale 1..31, weights 1..255, coefficients within -2047..2047.
void quantize_intra(block& values, const quant_matrix& intra_matrix, int quant_scale);
// True when any of the 64 levels is non-zero (the block's coded_block_pattern bit).
bool quantize_non_intra(block& values, const quant_matrix& non_intra_matrix, int quant_scale);
void dequantize_intra(block& values, const quant_matrix& intra_matrix, int quant_scale);
void dequantize_non_intra(block& values, const quant_matrix& non_intra_matrix, int quant_scale);

// The plain kernels, one integer division per coefficient. Every faster one
// gives bit-identical results.
void quantize_intra_scalar(block& values, const quant_matrix& intra_matrix, int quant_scale);
bool quantize_non_intra_scalar(block& values, const quant_matrix& non_intra_matrix, int quant_scale);
void dequantize_intra_scalar(block& values, const quant_matrix& intra_matrix, int quant_scale);
void dequantize_non_intra_scalar(block& values, const quant_matrix& non_intra_matrix, int quant_scale);

}  // namespace kavel::transform
