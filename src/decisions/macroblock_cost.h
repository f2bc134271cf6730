// Block match type 2: the cost of a P or B macroblock as it would be written,
// 16 x squared error (luminance and chrominance, in the coefficient domain) +
// lambda16 x bits: its levels after the trellis, the coded-block pattern of
// least cost, macroblock_type, the vectors, the address increment (a skipped
// macroblock lengthens the next one's), and for intra the DC codes. The mode
// chosen by it, with the levels and prediction that go with it.
#pragma once

#include <array>
#include <cstdint>

#include "common/value_types.h"
#include "job/encoder_state.h"
#include "transform/macroblock_prediction.h"

namespace kavel::coder {

// One way of coding a macroblock.
struct macroblock_candidate {
    macroblock_mode mode = macroblock_mode::intra;
    motion_vector forward_mv, backward_mv;
};

// A candidate as it would be written, and what its cost is made of.
struct costed_macroblock {
    macroblock_candidate candidate;
    int cbp = 0;  // 63 for intra
    int64_t cost = INT64_MAX;
    std::array<block, 6> levels;  // the blocks left out of the pattern cleared
    std::array<block, 6> coefficients;
    alignas(32) uint8_t prediction[transform::macroblock_prediction_size];  // inter only
    // Inter: each block's cost coded and not, the blocks with a level, and
    // the header's bits with coefficients (without the pattern's code) and without.
    // Intra: the DC codes' and header's bits and the DC error in fixed.
    std::array<int64_t, 6> coded{}, uncoded{};
    int allowed = 0;
    // Inter blocks that provably quantize to zero at the row's quant_scale and
    // were not transformed (their coefficients are not there): see costing::compared.
    int untransformed = 0;
    int coded_bits = 0, uncoded_bits = 0;
    int64_t fixed = 0;
};

// A macroblock at (x, y) of the decider's row, after one of previous_mode
// (as in decide_macroblock_header).
struct macroblock_at {
    int x = 0, y = 0;
    macroblock_mode previous_mode = macroblock_mode::intra;
};

// How a candidate is weighed: lambda16 weighs the whole cost, intra_lambda16
// the trellis of intra AC levels; without the trellis, the quantizer's levels
// (quicker).
struct costing {
    int lambda16 = 0;
    int intra_lambda16 = 0;
    bool trellis = false;
    // Whether the cost is weighed against another candidate's. When it is not,
    // an inter block that provably quantizes to zero is not transformed and
    // its error is left out: the same for every pattern and quant_scale chosen
    // from the one candidate (coarser scales keep it zero), so the same choices.
    bool compared = true;
};

// The cost of an inter candidate. The decider's mode and vectors are left as
// the candidate's.
void cost_inter(encoder_state& decider, const macroblock_at& at, const costing& weights,
                const macroblock_candidate& candidate, costed_macroblock& out);

// The same for intra. The DC codes follow the row's predictors after an intra
// macroblock, else the reset ones.
void cost_intra(const encoder_state& decider, const macroblock_at& at, const costing& weights, costed_macroblock& out);

// The trellis over the levels of a macroblock costed with the quantizer's, and its pattern and cost again.
void trellis_macroblock(const encoder_state& decider, int lambda16, int intra_lambda16, costed_macroblock& mb);

// The levels, pattern and cost of a costed macroblock (its coefficients,
// and for inter its header bits, kept) at another quant_scale.
void cost_at_quantizer(const encoder_state& decider, int quant_scale, const costing& weights, costed_macroblock& mb);

// Which quantizer a coded macroblock costed at its row's takes: the row's or a
// coarser one within reach (finer ones never paid for their macroblock_quant),
// each weighed with the row's lambda and paying macroblock_quant (the longer
// macroblock_type and quantizer_scale) where it is not the one in effect. Only
// a macroblock with at least fewest_levels levels tries another.
struct quantizer_choice {
    int row_scale = 0, in_effect = 0, reach = 2;
    int fewest_levels = 0;
    costing weights;
};

// Returns the quantizer chosen; mb takes its levels, pattern and cost (a
// candidate that leaves no coefficients is not one). trial: scratch.
int choose_macroblock_quantizer(const encoder_state& decider, const quantizer_choice& choice, costed_macroblock& mb,
                                costed_macroblock& trial);

}  // namespace kavel::coder
