// Macroblock-layer coders. Every code is one table lookup and one put_bits; a
// code and its sign (or the escape with run and level) go out as one value.
#include "bitstream/macroblock_coding.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "bitstream/vlc_tables.h"
#include "common/fatal_error.h"
#include "kernels/kernel_table.h"

namespace kavel::bitstream {

namespace {

void put_vlc(bit_writer& writer, vlc_entry entry)
{
    put_bits(writer, entry.code, entry.length);
}

// Scan position of each raster index: the inverse of zigzag (a constant table,
// so it is ready before any dynamic initialisation).
const std::array<uint8_t, 64> scan_position = [] {
    std::array<uint8_t, 64> position{};
    for (size_t scan = 0; scan < 64; ++scan) position[static_cast<size_t>(zigzag[scan])] = static_cast<uint8_t>(scan);
    return position;
}();

// dct_dc_size code followed by size bits: d, or d + 2^size - 1 when negative.
void put_dc(bit_writer& writer, int difference, const std::array<vlc_entry, 9>& size_vlc)
{
    if (difference < -255 || difference > 255) {
        fatal_error(format_message("DC value out of range (%d)\n", difference));
    }
    const auto magnitude = static_cast<unsigned>(std::abs(difference));
    const int size = std::bit_width(magnitude);
    const unsigned differential = difference >= 0 ? magnitude : (1u << size) - 1 - magnitude;
    const vlc_entry entry = size_vlc[static_cast<size_t>(size)];
    put_bits(writer, (static_cast<uint32_t>(entry.code) << size) | differential, entry.length + size);
}

}  // namespace

void put_dc_luminance(bit_writer& writer, int difference)
{
    put_dc(writer, difference, dc_size_vlc_luminance);
}

void put_dc_chrominance(bit_writer& writer, int difference)
{
    put_dc(writer, difference, dc_size_vlc_chrominance);
}

void put_coefficient(bit_writer& writer, int run, int level)
{
    if (run < 0 || run > 63 || level == 0 || level < -255 || level > 255) {
        fatal_error(format_message("AC value out of range (rl=%d, val=%d)\n", run, level));
    }
    const auto magnitude = static_cast<unsigned>(std::abs(level));
    const unsigned m = magnitude - 1;
    vlc_entry entry{0, 0};
    if (run < 2 && m < 40) {
        entry = coeff_vlc_runs_0_1[static_cast<size_t>(run)][m];
    } else if (run >= 2 && run < 32 && m < 5) {
        entry = coeff_vlc_runs_2_31[static_cast<size_t>(run - 2)][m];
    }
    const uint32_t negative = level < 0 ? 1 : 0;
    if (entry.length > 0) {
        put_bits(writer, (static_cast<uint32_t>(entry.code) << 1) | negative, entry.length + 1);
        return;
    }
    // Escape: 0000 01, run in 6 bits, then the level in 8 bits (two's complement) up to
    // magnitude 127, else 0000 0000 or 1000 0000 and the level's low 8 bits.
    const uint32_t prefix = (static_cast<uint32_t>(coeff_escape_vlc.code) << 6) | static_cast<uint32_t>(run);
    const auto low_byte = static_cast<uint32_t>(level) & 0xFF;
    if (magnitude <= 127) {
        put_bits(writer, (prefix << 8) | low_byte, 20);
    } else {
        put_bits(writer, (prefix << 16) | (negative << 15) | low_byte, 28);
    }
}

void put_first_coefficient(bit_writer& writer, int run, int level)
{
    if (run == 0 && (level == 1 || level == -1)) {
        // dct_coeff_first's short form of run 0, level 1: 1s
        put_bits(writer, level < 0 ? 3 : 2, 2);
        return;
    }
    put_coefficient(writer, run, level);
}

void code_dc(bit_writer& writer, int dc_level, int block_index, std::array<int16_t, 3>& dc_predictor)
{
    const size_t component = block_index < 4 ? 0 : static_cast<size_t>(block_index - 3);
    // Clamped before the predictor moves, so the predictor follows what a decoder
    // reconstructs.
    const int difference = std::clamp(dc_level - dc_predictor[component], -255, 255);
    dc_predictor[component] = static_cast<int16_t>(dc_predictor[component] + difference);
    if (block_index < 4) {
        put_dc_luminance(writer, difference);
    } else {
        put_dc_chrominance(writer, difference);
    }
}

void code_coefficients(bit_writer& writer, const block& levels, bool intra)
{
    int position = intra ? 1 : 0;
    bool first = !intra;
    // The non-zero levels as a mask in scan order, so that runs come from counting
    // bits. Built from the raster mask, at a cost of one step per non-zero level.
    uint64_t coded = 0;
    for (uint64_t raster = kernels::active().nonzero_levels(levels); raster != 0; raster &= raster - 1) {
        coded |= uint64_t{1} << scan_position[static_cast<size_t>(std::countr_zero(raster))];
    }
    coded &= ~uint64_t{0} << position;
    while (coded != 0) {
        const int scan = std::countr_zero(coded);
        coded &= coded - 1;
        const int level = levels[static_cast<size_t>(zigzag[static_cast<size_t>(scan)])];
        if (first) {
            put_first_coefficient(writer, scan - position, level);
            first = false;
        } else {
            put_coefficient(writer, scan - position, level);
        }
        position = scan + 1;
    }
    put_vlc(writer, end_of_block_vlc);
}

void code_block(bit_writer& writer, const block& levels, int block_index, bool intra,
                std::array<int16_t, 3>& dc_predictor)
{
    if (intra) code_dc(writer, levels[0], block_index, dc_predictor);
    code_coefficients(writer, levels, intra);
}

void put_address_increment(bit_writer& writer, int increment)
{
    while (increment > 33) {
        put_vlc(writer, macroblock_escape_vlc);
        increment -= 33;
    }
    put_vlc(writer, address_increment_vlc[static_cast<size_t>(increment - 1)]);
}

void put_motion_code(bit_writer& writer, int code)
{
    const vlc_entry entry = motion_code_vlc[static_cast<size_t>(std::abs(code))];
    if (code == 0) {
        put_vlc(writer, entry);
    } else {
        put_bits(writer, (static_cast<uint32_t>(entry.code) << 1) | (code < 0 ? 1u : 0u), entry.length + 1);
    }
}

// Integer widths: int throughout; f is at most 64, so nothing comes near overflow.
void put_motion_component(bit_writer& writer, int delta, int r_size)
{
    const int f = 1 << r_size;
    // Into -16f..16f-1 modulo 32f, as a decoder wraps the reconstructed vector. For any
    // difference of two vectors in range this is the one correction by 32f; a wider
    // value still lands in range instead of reading past the motion_code table.
    delta = ((delta + 16 * f) & (32 * f - 1)) - 16 * f;
    const int t = std::abs(delta) + f - 1;
    const int magnitude = t >> r_size;
    const int code = delta < 0 ? -magnitude : magnitude;
    put_motion_code(writer, code);
    if (r_size != 0 && code != 0) put_bits(writer, static_cast<uint32_t>(t & (f - 1)), r_size);
}

void put_coded_block_pattern(bit_writer& writer, int pattern)
{
    put_vlc(writer, cbp_vlc[static_cast<size_t>(pattern - 1)]);
}

}  // namespace kavel::bitstream
