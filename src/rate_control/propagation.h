// Lookahead allocation by propagation, as lookahead encoders do it: what each
// macroblock of a picture passes on to the pictures that predict from it. A
// block of a dependent picture that predicts well (inter cost below intra
// cost) inherits the part (intra - inter) / intra of its information from the
// area of its reference it points to, and with it what its own dependents
// inherit from it; walked back in coding order, every block collects the
// amount later pictures take from it. A picture whose information lives on
// (a static scene's anchors) is worth finer quantizers than one nobody
// predicts from (B pictures). Integer arithmetic only: the same pictures
// always give the same quantizers.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "rate_control/lookahead.h"

namespace kavel::coder {

// A picture in coding order as the propagation sees it: its macroblocks'
// costs (none where the input was not looked at) and the coding-order index
// of its forward and backward reference (-1 for none).
struct picture_dependence {
    macroblock_costs costs;
    int64_t references[2] = {-1, -1};
    // a P picture's noise_floor against its reference (-1: not measured)
    int32_t noise256 = -1;
};

// The amount of each block of the pictures from coding index from to index
// to (exclusive, or the last listed) that the later ones among them inherit
// (pictures[k] is coding index first + k), one vector per picture, in the
// units of the costs.
std::vector<std::vector<int64_t>> propagate(const std::deque<picture_dependence>& pictures, int64_t first,
                                            int64_t from, int64_t to);

// How much of a picture lives on: (intra + propagated) / intra over its
// blocks, in 1/4096, at least 4096.
int64_t propagation_ratio(const macroblock_costs& costs, const std::vector<int64_t>& propagated);

// The largest integer whose square is at most value (value >= 0).
int64_t integer_sqrt(int64_t value);

// The quantizer multiplier, in 1/4096, for a propagation ratio: its inverse
// square root (the quantizer that minimises the squared error of a picture
// and its dependents, each weighted by what it inherits).
int64_t propagation_multiplier(int64_t ratio);

}  // namespace kavel::coder
