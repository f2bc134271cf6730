// -p2: the whole sequence's bits planned from the first pass. One quality for
// all pictures (each picture's scale in proportion to the quality one pass
// planned it at: its control-file quant_scale, or with what it passes on to
// the pictures that predict from it) spends the total budget; where that would empty the buffer or
// let it overflow, the sequence is cut into stretches, each at its own
// quality, so that the buffer simulated with the first pass's sizes (scaled as
// bits = complexity / scale) holds at the stretches' ends. Of all plans that
// keep the buffer, this one changes the quality least (the taut string through
// the buffer's bounds on the running sum of bits).
#pragma once

#include <cstdint>
#include <vector>

#include "common/job_record.h"

namespace kavel::coder {

// The buffer the plan keeps, in bits.
struct buffer_budget {
    int64_t picture_bits = 0;     // what enters the buffer in one picture period
    int64_t buffer_bits = 0;      // its size
    int64_t start_bits = 0;       // its fullness before the first picture leaves it
    int64_t underflow_margin = 0;  // what the plan keeps in it after each picture
    int64_t overflow_margin = 0;   // the room it keeps below the top
    int64_t total_bits = 0;        // the whole sequence's bits (clamped to what the buffer allows)
};

// What the plan asks of each picture (coding order): its slices' bits, and the
// scale in 1/16 steps (16..496) that the first pass's complexity says gives them;
// that complexity (its bits times its scale where the whole sequence at one
// quality spends the budget) and how steeply its kind's bits fall with the
// scale (see rate_model).
struct picture_target {
    int64_t slice_bits = 0;
    int32_t scale16 = 0;
    int64_t complexity = 0;
    int32_t exponent16 = 16;
};

// The complexity of a picture of the first pass: its slices' bits times its scale.
int64_t pass_complexity(const first_pass_picture& picture);

// How each kind of picture's bits fall as its scale rises (kinds: I, P, the
// first B picture after an anchor, the other B pictures): bits ~
// scale^-(exponent16 / 16). One pass's scales wander from one P picture to
// the next, and its P pictures' bits can fall far faster than as 1/scale: on
// noisy content one takes 14 times the bits at quant_scale 4 that it takes at
// 8, so its bits times its scale say little of what it needs at another. For
// P pictures the exponent is learnt from the changes between successive ones
// where the scale explains at least half of their bits' changes (within 1 and
// 4), and is at most what their rows showed (row_steepness256: k in 1/256 from
// the rows of each picture a quant_scale step apart, see learn_steepness): each
// of the two overstates on some content, pairs where the scale follows the
// content (animation), rows where it does not (street_768x576 at 8000 kbit/s:
// rows 3.3, pairs 2, and 0.23 dB lost at 3.3). I pictures (their scale moves little) and B pictures (whose bits at
// coarse scales are mostly vectors and skips) stay as 1/scale.
struct rate_model {
    int32_t exponent16[4] = {16, 16, 16, 16};
};
rate_model fit_rate_model(const std::vector<first_pass_picture>& pictures, int32_t row_steepness256 = 1024);

// Which kind of picture j is (0 I, 1 P, 2 the first B picture after an anchor, 3 the others).
int picture_kind(const std::vector<first_pass_picture>& pictures, size_t j);

// The bits a picture that takes bits at from_scale16 takes at to_scale16.
int64_t bits_at_scale(int64_t bits, int64_t from_scale16, int64_t to_scale16, int32_t exponent16);

// Scale (1/16) times (from_bits / to_bits)^(16 / exponent16): the scale at
// which a picture of to_bits would come out when it takes from_bits at scale16.
int64_t scale_for_bits(int64_t scale16, int64_t from_bits, int64_t to_bits, int32_t exponent16);

std::vector<picture_target> plan_two_pass(const std::vector<first_pass_picture>& pictures,
                                          const buffer_budget& budget, const rate_model& model);
// (with the model fitted to the pictures alone)
std::vector<picture_target> plan_two_pass(const std::vector<first_pass_picture>& pictures,
                                          const buffer_budget& budget);

// The slices' bits picture n should take now that the pictures before it took
// drift_bits more than planned (less when negative): its target's share of
// making that up over the pictures that follow within window_bits of targets.
int64_t corrected_target_bits(const std::vector<picture_target>& targets, int64_t n, int64_t drift_bits,
                              int64_t window_bits);

// The buffer's lowest fullness after a picture left it and highest before one
// does, when each picture takes its first-pass other bits and the target's
// slices (the plan's own check, and the tests').
struct buffer_extremes {
    int64_t lowest = 0;
    int64_t highest = 0;
};
buffer_extremes simulate_buffer(const std::vector<first_pass_picture>& pictures,
                                const std::vector<picture_target>& targets, const buffer_budget& budget);

}  // namespace kavel::coder
