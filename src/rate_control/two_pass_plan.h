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
// scale in 1/16 steps (16..496) that the first pass's complexity says gives them.
struct picture_target {
    int64_t slice_bits = 0;
    int32_t scale16 = 0;
};

// The complexity of a picture of the first pass: its slices' bits times its scale.
int64_t pass_complexity(const first_pass_picture& picture);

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
