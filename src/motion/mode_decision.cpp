// Macroblock mode decision. The activity var stands for the cost of intra coding
// and is compared with the best prediction error; in P pictures the zero vector
// is kept when its error is at most 25 % above the best. All values are unsigned
// 32-bit and at most 5 x 16,646,400, so no product wraps.
#include "motion/mode_decision.h"

#include <cstdarg>
#include <cstdio>

#include "motion/distortion.h"

namespace kavel::motion {

namespace {

search_request make_search(const mode_request& request, const uint8_t* reference, int r_size, int full_pel,
                           const std::array<motion_vector, max_seeds>& seeds, int seed_count)
{
    search_request search;
    search.current = request.current;
    search.reference = reference;
    search.padded_width = request.padded_width;
    search.padded_height = request.padded_height;
    search.x = request.x;
    search.y = request.y;
    search.r_size = r_size;
    search.full_pel = full_pel;
    search.block_match = request.block_match;
    search.error_criterion = request.error_criterion;
    search.seeds = seeds;
    search.seed_count = seed_count;
    return search;
}

// %ld takes a long; the unsigned 32-bit values always fit one.
inline long as_long(uint32_t value) { return static_cast<long>(value); }

void report(std::string* lines, const char* format, ...) __attribute__((format(printf, 2, 3)));

void report(std::string* lines, const char* format, ...)
{
    char text[128];  // four 10-digit values and the words: well under 128
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (lines) {
        lines->append(text);
    } else {
        std::fputs(text, stdout);
    }
}

}  // namespace

mode_decision decide_p_mode(uint32_t var, const search_result& forward)
{
    mode_decision decision;
    decision.mode = (2 * var < forward.dmin) ? macroblock_mode::intra : macroblock_mode::forward;
    // Runs for intra too and against the searched dmin, not the error of the
    // vector it leaves; the coder clears the vectors of intra macroblocks.
    if (5 * forward.dmin < 4 * forward.d0) decision.forward_mv = forward.mv;
    return decision;
}

mode_decision decide_b_mode(uint32_t var, const search_result& forward, const search_result& backward,
                            uint32_t dmind, motion_vector forward_mv_pred, motion_vector backward_mv_pred)
{
    mode_decision decision;
    decision.forward_mv = forward.mv;
    decision.backward_mv = backward.mv;
    uint32_t best = 0;
    // Ties go to forward, then backward. The unused direction keeps its predictor,
    // so the predictor update after the macroblock leaves it unchanged.
    if (forward.dmin <= backward.dmin && forward.dmin <= dmind) {
        decision.mode = macroblock_mode::forward;
        best = forward.dmin;
        decision.backward_mv = backward_mv_pred;
    } else if (backward.dmin <= dmind) {
        decision.mode = macroblock_mode::backward;
        best = backward.dmin;
        decision.forward_mv = forward_mv_pred;
    } else {
        decision.mode = macroblock_mode::interpolated;
        best = dmind;
    }
    if (2 * var < best) decision.mode = macroblock_mode::intra;
    return decision;
}

mode_decision estimate_motion_p(const mode_request& request)
{
    const uint32_t var = macroblock_variance(request.current, request.padded_width, request.error_criterion);
    const search_result forward =
        motion_search(make_search(request, request.older_luminance, request.picture.forward_r_size,
                                  request.picture.full_pel_forward_vector, request.forward_seeds,
                                  request.forward_seed_count));
    if (request.verbosity >= 3) {
        report(request.lines, "var=%ld, d0=%ld, dmin=%ld\n", as_long(var), as_long(forward.d0), as_long(forward.dmin));
    }
    mode_decision decision = decide_p_mode(var, forward);
    decision.searched_forward = forward.mv;
    return decision;
}

mode_decision estimate_motion_b(const mode_request& request)
{
    const uint32_t var = macroblock_variance(request.current, request.padded_width, request.error_criterion);
    const search_result forward =
        motion_search(make_search(request, request.older_luminance, request.picture.forward_r_size,
                                  request.picture.full_pel_forward_vector, request.forward_seeds,
                                  request.forward_seed_count));
    const search_result backward =
        motion_search(make_search(request, request.newer_luminance, request.picture.backward_r_size,
                                  request.picture.full_pel_backward_vector, request.backward_seeds,
                                  request.backward_seed_count));
    // Only the pair of separately searched vectors is tried; there is no joint search.
    const int32_t offset = static_cast<int32_t>(request.y) * request.padded_width + request.x;
    const reference_area older{request.older_luminance + offset, request.padded_width,
                               request.picture.full_pel_forward_vector};
    const reference_area newer{request.newer_luminance + offset, request.padded_width,
                               request.picture.full_pel_backward_vector};
    const uint32_t dmind =
        bidirectional_error(request.current, older, forward.mv, newer, backward.mv, request.error_criterion);
    if (request.verbosity >= 3) {
        report(request.lines, "var=%ld, dminf=%ld, dminb=%ld, dmind=%ld\n", as_long(var), as_long(forward.dmin),
               as_long(backward.dmin), as_long(dmind));
    }
    mode_decision decision =
        decide_b_mode(var, forward, backward, dmind, request.forward_mv_pred, request.backward_mv_pred);
    decision.searched_forward = forward.mv;
    decision.searched_backward = backward.mv;
    return decision;
}

}  // namespace kavel::motion
