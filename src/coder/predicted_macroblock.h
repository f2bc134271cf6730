// The P- and B-picture side of the macroblock loop: where a block's prediction
// comes from, whether a macroblock is skipped, and its macroblock_type, motion
// vector differences and coded_block_pattern.
#pragma once

#include "coder/encoder_state.h"
#include "transform/prediction.h"

namespace kavel::coder {

// The prediction of block b (0..3 luminance, 4 Cb, 5 Cr) of the macroblock at
// (x, y) under the current mode and vectors.
transform::prediction_source prediction_for_block(const encoder_state& state, int b, int x, int y);

struct macroblock_header {
    bool skipped = false;
    bool send_vectors = false;
    bool coded = false;
};

// Skip and vector decisions, once the coded-block pattern is known.
macroblock_header decide_macroblock_header(const encoder_state& state, int x, int y, int cbp, macroblock_mode previous_mode);

// macroblock_type, the vector differences and coded_block_pattern of a
// macroblock that is not skipped (the address increment is already written).
void write_macroblock_header(encoder_state& state, const macroblock_header& header, int cbp);

}  // namespace kavel::coder
