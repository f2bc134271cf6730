// Lengths in bits of the macroblock-layer codes, without writing them: what the
// rate-aware decisions count. Each equals the number of bits the matching put_
// or code_ routine writes.
#pragma once

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::bitstream {

// A motion vector difference for f = 2^r_size: motion_code, its sign and motion_r.
int motion_component_bits(int delta, int r_size);

// A coefficient after the first (dct_coeff_next, or the escape), sign included.
int coefficient_bits(int run, int level);
// The first coefficient of a non-intra block (dct_coeff_first).
int first_coefficient_bits(int run, int level);

// The coefficients of a non-intra block of levels (raster order) and its end_of_block.
int non_intra_block_bits(const block& levels);

// coefficient_bits of every run 0..63 and magnitude 1..255, for the trellis kernels.
const kernels::run_level_bits& run_level_table();

// macroblock_address_increment of 1 or more, with its macroblock_escapes.
int address_increment_bits(int increment);

// coded_block_pattern 1..63.
int coded_block_pattern_bits(int pattern);

}  // namespace kavel::bitstream
