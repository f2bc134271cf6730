// Intra and non-intra quantization and inverse quantization of one block. The
// intra quantizer rounds to the nearest level, the non-intra one truncates
// towards zero (a dead zone); the inverse quantizers reproduce the MPEG-1
// reconstruction, odd-valued except the intra DC, without saturation.
#include <cstdlib>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

int clamp_level(int level)
{
    return level < -largest_level ? -largest_level : level > largest_level ? largest_level : level;
}

}  // namespace

// Levels: 32-bit quotients truncated towards zero. DC divides by 8 with halves
// towards zero; AC rounds 8F / q to nearest, halves towards zero, then clamps.
void quantize_intra_plain(block& values, const quant_matrix& intra_matrix, int quant_scale)
{
    const int dc = values[0];
    values[0] = static_cast<int16_t>(dc >= 0 ? (dc + 3) >> 3 : (dc + 4) >> 3);
    for (size_t i = 1; i < 64; ++i) {
        const int coefficient = values[i];
        const int step = intra_matrix[i] * quant_scale;
        const int half = (step - 1) >> 1;
        const int scaled = 8 * coefficient;
        values[i] = static_cast<int16_t>(clamp_level(coefficient >= 0 ? (scaled + half) / step : (scaled - half) / step));
    }
}

// Levels: 8F / q in 32 bits, truncated towards zero, then clamped.
bool quantize_non_intra_plain(block& values, const quant_matrix& non_intra_matrix, int quant_scale)
{
    bool any_non_zero = false;
    for (size_t i = 0; i < 64; ++i) {
        const int step = non_intra_matrix[i] * quant_scale;
        const int level = clamp_level(8 * values[i] / step);
        values[i] = static_cast<int16_t>(level);
        any_non_zero |= level != 0;
    }
    return any_non_zero;
}

// Products in 32 bits, >> 3; even non-zero magnitudes step one towards zero.
void dequantize_intra_plain(block& values, const quant_matrix& intra_matrix, int quant_scale)
{
    values[0] = static_cast<int16_t>(8 * values[0]);
    for (size_t i = 1; i < 64; ++i) {
        const int level = values[i];
        if (level == 0) continue;
        int magnitude = (std::abs(level) * intra_matrix[i] * quant_scale) >> 3;
        if ((magnitude & 1) == 0 && magnitude != 0) --magnitude;
        values[i] = static_cast<int16_t>(level > 0 ? magnitude : -magnitude);
    }
}

// Products in 32 bits, >> 4; even non-zero magnitudes step one towards zero.
void dequantize_non_intra_plain(block& values, const quant_matrix& non_intra_matrix, int quant_scale)
{
    for (size_t i = 0; i < 64; ++i) {
        const int level = values[i];
        if (level == 0) continue;
        int magnitude = ((2 * std::abs(level) + 1) * non_intra_matrix[i] * quant_scale) >> 4;
        if ((magnitude & 1) == 0 && magnitude != 0) --magnitude;
        values[i] = static_cast<int16_t>(level > 0 ? magnitude : -magnitude);
    }
}

// The block never overlaps the pels.
block_sums difference_block_plain(const uint8_t* __restrict current, int stride, const uint8_t* __restrict prediction,
                                  int prediction_stride, block& __restrict differences)
{
    for (int row = 0; row < 8; ++row, current += stride, prediction += prediction_stride) {
        for (int column = 0; column < 8; ++column) {
            differences[static_cast<size_t>(8 * row + column)] = static_cast<int16_t>(current[column] - prediction[column]);
        }
    }
    block_sums sums;
    for (const int16_t value : differences) {
        sums.sum += value;
        sums.squares += value * value;
    }
    return sums;
}

void forward_dct_quantize_intra_pels_plain(const uint8_t* pels, int stride, const quant_matrix& weights,
                                           int quant_scale, block& levels)
{
    forward_dct_pels_plain(pels, stride, levels);
    quantize_intra_plain(levels, weights, quant_scale);
}

void add_quantizer_plain(kernel_table& table)
{
    table.forward_dct_quantize_intra_pels = forward_dct_quantize_intra_pels_plain;
    table.difference_block = difference_block_plain;
    table.quantize_intra = quantize_intra_plain;
    table.quantize_non_intra = quantize_non_intra_plain;
    table.dequantize_intra = dequantize_intra_plain;
    table.dequantize_non_intra = dequantize_non_intra_plain;
}

}  // namespace kavel::kernels
