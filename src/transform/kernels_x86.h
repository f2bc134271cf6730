// Entry points of the x86 kernels, built with -msse4.1 or -mavx2. Only call one
// after active_simd_level() has allowed its instruction set. They take raw
// pointers so that no inline library code is compiled for the wider set and then
// shared with the plain code.
#pragma once

#include <cstdint>

#include "transform/prediction.h"

#if defined(__x86_64__) || defined(__i386__)
#define KAVEL_TRANSFORM_X86 1
#endif

namespace kavel::transform::x86 {

// 8x8 DCTs on 64 values in raster order (dct_avx2.cpp).
void forward_dct_avx2(int16_t* values);
void inverse_dct_avx2(int16_t* values);

// Quantizers (quantizer_avx2.cpp). The quantizers return false without touching
// the block when an input lies outside the range their exact reciprocals cover;
// the caller then runs the plain kernel.
bool quantize_intra_avx2(int16_t* values, const int16_t* weights, int quant_scale);
bool quantize_non_intra_avx2(int16_t* values, const int16_t* weights, int quant_scale, bool& any_non_zero);
void dequantize_intra_avx2(int16_t* values, const int16_t* weights, int quant_scale);
void dequantize_non_intra_avx2(int16_t* values, const int16_t* weights, int quant_scale);

// Prediction kernels, one row per step (prediction_sse41.cpp) or two
// (prediction_avx2.cpp).
extern const prediction_kernels prediction_kernels_sse41;
extern const prediction_kernels prediction_kernels_avx2;

}  // namespace kavel::transform::x86
