// The P- and B-picture side of the macroblock loop: whether a macroblock is
// skipped, and its macroblock_type, motion vector differences and
// coded_block_pattern.
#pragma once

#include "job/encoder_state.h"

namespace kavel::coder {

// Whether a slice starts on the macroblock row at line y: the first row, and in
// block match type 2 and under a constant rate every row that slice_vertical_position
// can name.
bool slice_starts_at(const encoder_state& state, int y);

// Whether a skipped B macroblock of this mode would reuse a whole-pel vector.
// ffmpeg predicts those differently from mpeg2dec, so block match type 2
// writes them instead.
bool skip_reuses_full_pel_vector(const picture_params& picture, macroblock_mode mode);

struct macroblock_header {
    bool skipped = false;
    bool send_vectors = false;
    bool coded = false;
    // a coded macroblock that changes the quantizer: macroblock_type with
    // macroblock_quant, then quantizer_scale
    bool quant = false;
    int quant_scale = 0;
};

// The bits macroblock_quant adds to a coded macroblock's header of this mode
// (P: with or without vectors): the longer macroblock_type and quantizer_scale.
int macroblock_quant_bits(int picture_type, macroblock_mode mode, bool send_vectors);

// Skip and vector decisions, once the coded-block pattern is known.
macroblock_header decide_macroblock_header(const encoder_state& state, int x, int y, int cbp, macroblock_mode previous_mode);

// The bits write_macroblock_header writes.
int macroblock_header_bits(const encoder_state& state, const macroblock_header& header, int cbp);

// macroblock_type, the vector differences and coded_block_pattern of a
// macroblock that is not skipped (the address increment is already written).
void write_macroblock_header(encoder_state& state, const macroblock_header& header, int cbp);

}  // namespace kavel::coder
