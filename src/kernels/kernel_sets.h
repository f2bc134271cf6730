// Inside the kernel layer: the functions that put each file's kernels into a
// table, and the plain kernels that a faster one falls back to. Only
// kernel_table.cpp and the kernel files include it.
#pragma once

#include "kernels/kernel_table.h"

namespace kavel::kernels {

void add_distortion_plain(kernel_table& table);
void add_dct_plain(kernel_table& table);
void add_quantizer_plain(kernel_table& table);
void add_colour_conversion_plain(kernel_table& table);
void add_nonzero_levels_plain(kernel_table& table);
void add_reconstruction_plain(kernel_table& table);
void add_trellis_plain(kernel_table& table);
void add_quality_plain(kernel_table& table);

// The plain quality kernels, which the faster ones finish a line with.
uint64_t line_squared_error_plain(const uint8_t* a, const uint8_t* b, int width);
void ssim_block_sums_plain(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int count, ssim_sums* sums);

#if defined(__x86_64__)
#define KAVEL_X86_KERNELS 1

void add_distortion_sse41(kernel_table& table);
void add_dct_sse41(kernel_table& table);
void add_colour_conversion_sse41(kernel_table& table);
void add_nonzero_levels_sse41(kernel_table& table);
void add_reconstruction_sse41(kernel_table& table);
void add_precise_idct_sse41(kernel_table& table);
void add_quality_sse41(kernel_table& table);

// The SSE4.1 scan_nonzero_levels, which the AVX2 trellis uses too.
uint64_t scan_nonzero_levels_sse41(const block& levels);

void add_distortion_avx2(kernel_table& table);
void add_dct_avx2(kernel_table& table);
void add_quantizer_avx2(kernel_table& table);
void add_colour_conversion_avx2(kernel_table& table);
void add_trellis_avx2(kernel_table& table);

// The AVX2 intra quantizer's reciprocals of weights and quant_scale (kept per
// thread, valid until its next use), 64 of each, 32-byte aligned; false where
// that quantizer leaves the block to quantize_intra_plain.
struct intra_reciprocals {
    const uint16_t* multiplier;
    const uint16_t* power;
    const uint16_t* rounding;
};
bool intra_reciprocals_avx2(const quant_matrix& weights, int quant_scale, intra_reciprocals& steps);
#endif

// The constants of the precise inverse DCT (precise_inverse_dct.cpp):
// round(2^16 cos(k pi / 16) / 2) in both passes; the row pass keeps 12
// fraction bits and saturates to +-precise_idct_row_limit, the column pass
// shifts the rest away; the SIMD column sums split each row output at 12 bits.
struct precise_idct_constants {
    int32_t c1, c2, c3, c4, c5, c6, c7;
};
inline constexpr precise_idct_constants precise_idct_constants_16{32138, 30274, 27246, 23170, 18205, 12540, 6393};
inline constexpr int precise_idct_row_shift = 4;
inline constexpr int32_t precise_idct_row_limit = 1 << 22;
inline constexpr int precise_idct_split_bits = 12;
inline constexpr int precise_idct_column_shift = 28;

// What a trellis weighs: the sum of the squared coefficients over its
// positions (an intra block's AC ones), and for each position with a level
// of the quantizer (a node, in scan order) its level and the squared errors
// of no level, that level, and one step below it (when that is not zero).
struct trellis_errors {
    int32_t zero_sum;
    int count;
    int8_t scan[64];
    int16_t level[64];
    int32_t zero[64], top[64], lower[64];
};
// The nodes of trellis_errors from the scan-order mask of the levels (intra: DC left out).
void trellis_nodes(const block& levels, const block& coefficients, const trellis_request& request, uint64_t mask,
                   trellis_errors& errors);
// The search over those errors, all predecessors at each step, or only those
// that a later one does not make dearer for every continuation (the same result).
trellis_outcome trellis_search_all(block& levels, const trellis_errors& errors, const trellis_request& request);
trellis_outcome trellis_search_pruned(block& levels, const trellis_errors& errors, const trellis_request& request);
// The outcome of the levels as they are.
trellis_outcome levels_as_they_are(const trellis_errors& errors, const trellis_request& request);

// Plain kernels that other files of the layer fill in or fall back to.
void forward_dct_plain(block& values);
void forward_dct_pels_plain(const uint8_t* pels, int stride, block& values);
void inverse_dct_plain(block& values);
void inverse_dct_precise_plain(block& values);
void quantize_intra_plain(block& values, const quant_matrix& weights, int quant_scale);
bool quantize_non_intra_plain(block& values, const quant_matrix& weights, int quant_scale);
void convert_line_plain(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                        uint8_t* cr);
void convert_line_sse41(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                        uint8_t* cr);
void convert_line_pair_plain(const uint8_t* first_rgb, const uint8_t* second_rgb, int width,
                             uint8_t* first_luminance, uint8_t* second_luminance, uint8_t* cb, uint8_t* cr);
void convert_line_pair_sse41(const uint8_t* first_rgb, const uint8_t* second_rgb, int width,
                             uint8_t* first_luminance, uint8_t* second_luminance, uint8_t* cb, uint8_t* cr);

}  // namespace kavel::kernels
