// Macroblock mode decision for P and B pictures: intra, or forward, backward or
// interpolated prediction, and the motion vectors, from the block's activity and
// the errors of the best predictions.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/value_types.h"
#include "motion/motion_search.h"

namespace kavel::motion {

struct mode_request {
    // input
    const uint8_t* current = nullptr;          // strip luminance at column x
    const uint8_t* older_luminance = nullptr;  // Y plane of older_store (forward reference)
    const uint8_t* newer_luminance = nullptr;  // Y plane of newer_store (backward reference, B only)
    int padded_width = 0, padded_height = 0, x = 0, y = 0;
    picture_params picture;  // r_size and full-pel flags
    int block_match = 0, error_criterion = 0, verbosity = 0;
    motion_vector forward_mv_pred, backward_mv_pred;  // predictors of the slice (B uses them)
    // seeds of the logarithmic searches (see search_request)
    std::array<motion_vector, max_seeds> forward_seeds{}, backward_seeds{};
    int forward_seed_count = 0, backward_seed_count = 0;
    // where the verbosity-3 lines go: appended here when set, else printed, so
    // that threads deciding rows at once can hand them over in order
    std::string* lines = nullptr;
};

struct mode_decision {
    // output
    macroblock_mode mode = macroblock_mode::intra;
    motion_vector forward_mv, backward_mv;
    // the vectors the searches found, whatever the mode
    motion_vector searched_forward, searched_backward;
};

// P macroblock: sets the mode (intra or forward) and forward_mv; backward_mv is not
// set and callers leave their own alone. Prints "var=%ld, d0=%ld, dmin=%ld\n" at
// verbosity 3 and above (to request.lines when set).
mode_decision estimate_motion_p(const mode_request& request);

// B macroblock: any mode and both vectors; the vector of a direction a
// single-direction mode does not use is its predictor. Prints
// "var=%ld, dminf=%ld, dminb=%ld, dmind=%ld\n" at verbosity 3 and above (to
// request.lines when set).
mode_decision estimate_motion_b(const mode_request& request);

// The decision rules on their own, from var and the search results.
mode_decision decide_p_mode(uint32_t var, const search_result& forward);
mode_decision decide_b_mode(uint32_t var, const search_result& forward, const search_result& backward,
                            uint32_t dmind, motion_vector forward_mv_pred, motion_vector backward_mv_pred);

}  // namespace kavel::motion
