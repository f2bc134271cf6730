// Rate-aware block matching (block match type 2): a few predicted candidates, a
// small diamond in whole pels, every whole-pel vector in a window around where
// it stops (unless it stops low enough), then the eight half-pel neighbours. A vector's
// cost is 16 x its error plus lambda16 x the bits of its difference to the
// predictor, so that in flat areas the vectors stay with their neighbours.
#pragma once

#include <array>
#include <cstdint>

#include "common/value_types.h"
#include "motion/motion_search.h"

namespace kavel::motion {

inline constexpr int rate_aware_block_match = 2;

// Bits of one vector component difference, for differences -32f..32f (f = 2^r_size),
// built by the coder from the code tables: bits[delta + 32f].
struct vector_rate {
    const uint8_t* bits = nullptr;
    int r_size = 0;

    int component(int delta) const { return bits[delta + (32 << r_size)]; }
    int vector(motion_vector mv, motion_vector predictor) const
    {
        return component(mv.horizontal - predictor.horizontal) + component(mv.vertical - predictor.vertical);
    }
};

inline constexpr int max_candidates = 8;

struct rate_aware_request {
    // input: the area (current, reference, sizes, position, r_size, full_pel,
    // error_criterion; block_match is not read)
    search_request area;
    motion_vector predictor;
    std::array<motion_vector, max_candidates> candidates{};  // the zero vector is always tried as well
    int candidate_count = 0;
    int lambda16 = 0;
    vector_rate rate;
    // After the diamond, every whole-pel vector within this many pels of where
    // it stopped: on fine or repeating detail the diamond stops in the first
    // dip, often pels away from the cheapest vector.
    int window = 0;
    // The window is left out where the diamond ends at an error below this
    // (0: never), so that a caller can pass on where the neighbourhood says
    // the diamond has already found about as little as there is.
    uint32_t skip_window_below = 0;
};

struct rate_aware_result {
    // output
    motion_vector mv;
    uint32_t error = 0;  // of mv
    uint32_t cost = 0;   // 16 x error + lambda16 x vector bits
    uint32_t zero_error = 0;
    int evaluations = 0;
    bool window_moved = false;  // the window found a cheaper vector than the diamond's
};

// Every vector tried lies within +-(16f - 1) and inside the padded reference plane;
// candidates outside are left out. Among equal costs the first found stays.
rate_aware_result rate_aware_search(const rate_aware_request& request);

// Interpolated prediction: the two vectors refined in turn, each over its four
// neighbours one unit away horizontally or vertically with the other one
// fixed, against the error of the average prediction plus the bits of both.
struct pair_request {
    // input: forward and backward areas share current, sizes and position
    search_request forward_area, backward_area;
    motion_vector forward_predictor, backward_predictor;
    vector_rate forward_rate, backward_rate;
    int lambda16 = 0;
    int rounds = 2;
};

struct pair_result {
    // output
    motion_vector forward_mv, backward_mv;
    uint32_t error = 0;
    uint32_t cost = 0;  // 16 x error + lambda16 x the bits of both vectors
};

pair_result refine_pair(const pair_request& request, motion_vector forward_mv, motion_vector backward_mv);
// The same from a pair already costed (what refine_pair with no rounds returns for it).
pair_result refine_pair(const pair_request& request, const pair_result& start);

// Cost of an error and a bit count: 16 x error + lambda16 x bits.
inline uint32_t rate_cost(uint32_t error, int lambda16, int bits)
{
    return 16 * error + static_cast<uint32_t>(lambda16 * bits);
}

}  // namespace kavel::motion
