// Block match type 2: the levels of each block by trellis quantization with the
// real code lengths, and the coded-block pattern of least cost. Costs are
// 16 x squared error + lambda16 x bits, the error in the coefficient domain.
#pragma once

#include <array>
#include <cstdint>

#include "common/value_types.h"
#include "kernels/kernel_table.h"

namespace kavel::coder {

// The trellis over one block's levels (from the quantizer, which they replace).
kernels::trellis_outcome trellis_block(block& levels, const block& coefficients, const quant_matrix& weights,
                                       int quant_scale, int lambda16, bool intra);

// The same outcome for the levels as the quantizer left them.
kernels::trellis_outcome quantized_block(const block& levels, const block& coefficients, const quant_matrix& weights,
                                         int quant_scale, int lambda16, bool intra);

// The cost of a trellis outcome, coded and not.
inline int64_t coded_cost(const kernels::trellis_outcome& outcome, int lambda16)
{
    return 16 * int64_t{outcome.error} + int64_t{lambda16} * outcome.bits;
}
inline int64_t uncoded_cost(const kernels::trellis_outcome& outcome) { return 16 * int64_t{outcome.zero_error}; }

// Of the patterns within `allowed` (blocks whose trellis kept a level), the one
// of least cost: each block coded or not, plus the coded_block_pattern code;
// pattern 0 saves extra_bits more (a skip's header, or negative: the longer
// macroblock_type without coefficients). Ties go to the larger pattern.
struct pattern_choice {
    int pattern = 0;
    int64_t cost = 0;
};
pattern_choice cheapest_pattern(const std::array<int64_t, 6>& coded, const std::array<int64_t, 6>& uncoded, int allowed,
                                int lambda16, int extra_bits);

// The quantizer a block's levels come from, and the lambda that weighs their bits.
struct level_costing {
    const quant_matrix& weights;
    int quant_scale = 0;
    int lambda16 = 0;
};

// The trellis over each block of the pattern and then the cheapest pattern;
// the blocks left out are cleared. Returns the new pattern.
int choose_coded_levels(std::array<block, 6>& levels, const std::array<block, 6>& coefficients,
                        const level_costing& costs, int cbp, int extra_bits);

}  // namespace kavel::coder
