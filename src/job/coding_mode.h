// How a job searches, decides and meets its rate, chosen once from its options
// (-m, -d, -b) so that the stages ask what to do rather than which options
// were given.
#pragma once

#include "common/job_record.h"

namespace kavel::coder {

struct coding_mode {
    // The search of P and B macroblocks when the decisions are not rate-aware:
    // motion::logarithmic_block_match or full_search_block_match; and the error
    // every search and decision measures (motion::absolute_criterion or squared_criterion).
    int search = 0;
    int error_criterion = 0;
    // -m2: the rate-aware search and choices, every block transformed (the
    // rate-aware choice reads all coefficients), levels thresholded and pruned,
    // and no skipped B macroblock reusing a whole-pel vector.
    bool rate_aware = false;
    // -b: the buffer model and a quantizer per row chosen before the rows are
    // coded; one rate-aware lambda for every picture type.
    bool constant_rate = false;
    // The reconstruction decoders make (the precise inverse DCT, the intra DC's
    // offset inside it), for -b and -m2 streams: no drift. Other jobs keep
    // their own reconstruction.
    bool decoder_reconstruction = false;
    // The logarithmic search under -b starts from the vectors of the reference
    // pictures' fields.
    bool seeded_search = false;
    // The reference pictures keep a field of their macroblocks' vectors (for
    // the rate-aware choices and the seeded search).
    bool vector_fields = false;
    // Every row that slice_vertical_position can name starts a slice; a row
    // that cannot continues the slice of the row above, whose end it needs.
    bool slice_per_row = false;
    // -m2 at fixed quantizers: a coded B macroblock may take a coarser
    // quantizer than its row's where that costs less (macroblock_quant).
    bool macroblock_quantizer = false;
    // -b and -m2: a coded macroblock whose levels its quantizer would clamp
    // takes the smallest one that holds them (macroblock_quant). Other jobs
    // keep their streams.
    bool unclamped_levels = false;
};

coding_mode choose_coding_mode(const coding_params& params);

}  // namespace kavel::coder
