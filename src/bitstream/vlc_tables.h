// Variable-length code tables of the MPEG-1 macroblock layer and the zig-zag
// scan order. Codes are right-aligned in a byte; longer codes begin with zeros
// that the length implies. Sign bits are not part of the tables.
#pragma once

#include <array>
#include <cstdint>

namespace kavel::bitstream {

struct vlc_entry {
    uint8_t code;
    int8_t length;  // 0: the combination has no code
};

// dct_coeff_next for runs 0 and 1, indexed [run][level - 1]; run 1 has codes for levels 1..18 only.
extern const std::array<std::array<vlc_entry, 40>, 2> coeff_vlc_runs_0_1;
// dct_coeff_next for runs 2..31, indexed [run - 2][level - 1].
extern const std::array<std::array<vlc_entry, 5>, 30> coeff_vlc_runs_2_31;

// dct_dc_size_luminance and dct_dc_size_chrominance, indexed by size 0..8.
extern const std::array<vlc_entry, 9> dc_size_vlc_luminance;
extern const std::array<vlc_entry, 9> dc_size_vlc_chrominance;

// macroblock_address_increment, indexed by increment - 1 (increments 1..33).
extern const std::array<vlc_entry, 33> address_increment_vlc;

// motion_code without its sign bit, indexed by magnitude 0..16.
extern const std::array<vlc_entry, 17> motion_code_vlc;

// coded_block_pattern, indexed by pattern - 1 (patterns 1..63).
extern const std::array<vlc_entry, 63> cbp_vlc;

// For each scan position the raster index of its coefficient.
extern const std::array<int16_t, 64> zigzag;

// Fixed codes of the macroblock layer.
inline constexpr vlc_entry macroblock_escape_vlc{0x08, 11};    // 0000 0001 000
inline constexpr vlc_entry macroblock_stuffing_vlc{0x0F, 11};  // 0000 0001 111, never written
inline constexpr vlc_entry end_of_block_vlc{0x2, 2};           // 10
inline constexpr vlc_entry coeff_escape_vlc{0x01, 6};          // 0000 01

}  // namespace kavel::bitstream
