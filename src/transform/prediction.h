// Motion-compensated prediction of one block from the forward and/or backward
// reference picture, at whole- or half-pel positions, subtracted from the source
// block before the forward DCT or added to the reconstructed prediction error
// after the inverse DCT.
#pragma once

#include <cstdint>

#include "common/value_types.h"
#include "common/cpu_features.h"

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

// The prediction kernels. Each reads, for the pel in row r, column c, the byte at
// r * stride + c from every position it is given. One direction contributes
// A (1 position), (A + B + 1) >> 1 (2) or (A + B + C + D + 2) >> 2 (4); two
// directions combine as (s1 + s2 + 1) >> 1, each rounded first. pred_*_2 also
// serves two directions of one position each.
void pred_subtract_1(block& values, const uint8_t* a, int stride);
void pred_add_1(block& values, const uint8_t* a, int stride);
void pred_subtract_2(block& values, const uint8_t* a, const uint8_t* b, int stride);
void pred_add_2(block& values, const uint8_t* a, const uint8_t* b, int stride);
void pred_subtract_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, int stride);
void pred_add_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, int stride);
void pred_subtract_2_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, int stride);
void pred_add_2_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, int stride);
void pred_subtract_2_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, const uint8_t* g,
                       int stride);
void pred_add_2_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, const uint8_t* g, int stride);
void pred_subtract_4_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                       const uint8_t* e, int stride);
void pred_add_4_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                  const uint8_t* e, int stride);
void pred_subtract_4_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                       const uint8_t* e, const uint8_t* g, int stride);
void pred_add_4_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                  const uint8_t* e, const uint8_t* g, int stride);
void pred_subtract_4_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                       const uint8_t* e, const uint8_t* g, const uint8_t* h, const uint8_t* k, int stride);
void pred_add_4_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                  const uint8_t* e, const uint8_t* g, const uint8_t* h, const uint8_t* k, int stride);

// The kernels of one instruction set, for tests and benchmarks. A kernel takes
// the 64 block values and its positions in the order of the names above.
using prediction_kernel = void (*)(int16_t* values, const uint8_t* const* positions, int stride);

// Kernel shapes: positions of the first and of the second direction.
enum kernel_shape { shape_1, shape_2, shape_4, shape_2_1, shape_2_2, shape_4_1, shape_4_2, shape_4_4, shape_count };
inline constexpr int shape_positions[shape_count] = {1, 2, 4, 3, 4, 5, 6, 8};

struct prediction_kernels {
    prediction_kernel subtract[shape_count];
    prediction_kernel add[shape_count];
};

// The kernels for a level (the plain ones for scalar, or for a level whose set
// has no kernels of its own or that the processor lacks).
const prediction_kernels& prediction_kernels_for(simd_level level);

}  // namespace kavel::transform
