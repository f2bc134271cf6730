// Variable-length coding of the MPEG-1 macroblock layer: intra DC differences,
// run/level coefficients with their escape, end_of_block,
// macroblock_address_increment, motion vector components and
// coded_block_pattern. macroblock_type is written by the coder itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "bitstream/bit_writer.h"
#include "common/value_types.h"

namespace kavel::bitstream {

// Writes block block_index (0..3 luminance, 4 Cb, 5 Cr) of quantized levels in raster
// order: for an intra block the DC difference, which also moves that component's
// predictor (Y, Cb, Cr), then the coefficients in zig-zag order and end_of_block.
void code_block(bit_writer& writer, const block& levels, int block_index, bool intra,
                std::array<int16_t, 3>& dc_predictor);
// The two halves of code_block: the DC difference, which depends on the blocks
// before, and what follows it, which depends on the block alone (so it can be
// coded apart and copied in).
inline void code_dc(bit_writer& writer, int dc_level, int block_index, std::array<int16_t, 3>& dc_predictor);
void code_coefficients(bit_writer& writer, const block& levels, bool intra);
// Bytes a block's coefficients and end_of_block can take at most (63 escapes of
// 28 bits), with the word the last store writes.
constexpr size_t block_room = (63 * 28 + 2 + 7) / 8 + 8;
// code_coefficients into spare, copied into writer with copy_bits.
void code_coefficients_apart(bit_writer& writer, const block& levels, bool intra, bit_writer& spare);
// The same bits, with the writer's buffer handed on (or grown) exactly where
// coding them into a memory writer and copying them in with copy_bits would:
// straight in while a block of any length fits, else coded into spare and copied.
// With that room, copy_bits would not hand the buffer on or grow it within the
// block either (it does so only when a word store would pass the end), and
// code_coefficients needs no more room than that.
inline void code_coefficients_as_copied(bit_writer& writer, const block& levels, bool intra, bit_writer& spare)
{
    if (writer.buffer_used + block_room <= writer.buffer.size()) [[likely]] {
        code_coefficients(writer, levels, intra);
    } else {
        code_coefficients_apart(writer, levels, intra, spare);
    }
}

// dct_dc_size code followed by size bits for each difference -255..255 at
// [difference + 255]: the bits above bit dc_code_length_bits, the length below.
// Here so that code_dc, once per intra block, is inline where it is written.
using dc_code_table = std::array<uint32_t, 511>;
constexpr uint32_t dc_code_length_bits = 5;
extern const dc_code_table dc_codes_luminance;
extern const dc_code_table dc_codes_chrominance;

inline void code_dc(bit_writer& writer, int dc_level, int block_index, std::array<int16_t, 3>& dc_predictor)
{
    const size_t component = block_index < 4 ? 0 : static_cast<size_t>(block_index - 3);
    // Clamped before the predictor moves, so the predictor follows what a decoder
    // reconstructs.
    const int difference = std::clamp(dc_level - dc_predictor[component], -255, 255);
    dc_predictor[component] = static_cast<int16_t>(dc_predictor[component] + difference);
    const uint32_t code = (block_index < 4 ? dc_codes_luminance : dc_codes_chrominance)[static_cast<size_t>(difference + 255)];
    put_bits(writer, code >> dc_code_length_bits, static_cast<int>(code & ((1u << dc_code_length_bits) - 1)));
}

// dct_dc_size and dct_dc_differential of a DC difference in -255..255.
void put_dc_luminance(bit_writer& writer, int difference);
void put_dc_chrominance(bit_writer& writer, int difference);

// The first coefficient of a non-intra block (dct_coeff_first), and any other one.
// run 0..63, level -255..255 but not 0.
void put_first_coefficient(bit_writer& writer, int run, int level);
void put_coefficient(bit_writer& writer, int run, int level);

// macroblock_address_increment of 1 or more, with as many macroblock_escape as needed.
void put_address_increment(bit_writer& writer, int increment);

// A motion vector difference for f = 2^r_size (r_size 0..6): motion_code and motion_r.
void put_motion_component(bit_writer& writer, int delta, int r_size);

// coded_block_pattern 1..63; bit 5 stands for block 0.
void put_coded_block_pattern(bit_writer& writer, int pattern);

}  // namespace kavel::bitstream
