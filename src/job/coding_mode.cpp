/*
 * Derives the job's coding flags from its block match and bit rate; rate_aware and constant_rate
 * must be set first, since the later flags are combinations of them.
 */
#include "job/coding_mode.h"

#include "motion/motion_search.h"
#include "motion/rate_aware_search.h"

namespace kavel::coder {

coding_mode choose_coding_mode(const coding_params& params)
{
    coding_mode mode;
    mode.rate_aware = params.block_match == motion::rate_aware_block_match;
    mode.search = mode.rate_aware ? motion::logarithmic_block_match : params.block_match;
    mode.error_criterion = params.error_criterion;
    mode.constant_rate = params.bit_rate_kbps > 0;
    mode.decoder_reconstruction = mode.constant_rate || mode.rate_aware;
    // Tests the option itself, because mode.search is logarithmic for a rate-aware job too, which
    // must leave this false.
    mode.seeded_search = mode.constant_rate && params.block_match == motion::logarithmic_block_match;
    mode.vector_fields = mode.rate_aware || mode.seeded_search;
    mode.slice_per_row = mode.rate_aware || mode.constant_rate;
    mode.macroblock_quantizer = mode.rate_aware && !mode.constant_rate;
    mode.unclamped_levels = mode.rate_aware || mode.constant_rate;
    return mode;
}

}  // namespace kavel::coder
