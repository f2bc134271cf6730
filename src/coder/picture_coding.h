// One picture as one slice: picture and slice headers, then every macroblock
// from the top row down, each transformed, quantized, written and reconstructed
// in the strip; after every row the reconstruction goes into the reference store.
#pragma once

#include "coder/encoder_state.h"

namespace kavel::coder {

// Codes the picture whose picture_params is set and whose image file is open.
void code_picture(encoder_state& state, int temporal_reference);

// Codes the same picture once more, after the writer was rewound to its start: the
// reference stores keep their roles.
void recode_picture(encoder_state& state, int temporal_reference);

}  // namespace kavel::coder
