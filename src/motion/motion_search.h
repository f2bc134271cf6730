// Block-matching motion search for one macroblock and one prediction direction:
// logarithmic or full search over the luminance of a reference picture, with
// half-pel refinement when the direction's vectors are in half pels.
#pragma once

#include <array>
#include <cstdint>

#include "common/value_types.h"

namespace kavel::motion {

// Values of coding_params::block_match.
inline constexpr int logarithmic_block_match = 0;
inline constexpr int full_search_block_match = 1;

// Vectors a seeded logarithmic search may start from: the left macroblock's
// and four of the reference picture's field.
inline constexpr int max_seeds = 5;

struct search_request {
    // input
    const uint8_t* current = nullptr;    // strip luminance at column x
    const uint8_t* reference = nullptr;  // start (line 0, column 0) of the reference Y plane
    int padded_width = 0, padded_height = 0;  // also the line stride of both
    int x = 0, y = 0;                    // macroblock position, multiples of 16
    int r_size = 0, full_pel = 0;        // r_size 0..6; full_pel 1 for whole-pel vectors
    int block_match = 0, error_criterion = 0;
    // Logarithmic search only (constant-rate jobs): vectors of the neighbourhood,
    // around the best of which a short search also runs.
    std::array<motion_vector, max_seeds> seeds{};
    int seed_count = 0;
};

struct search_result {
    // output
    uint32_t d0 = 0;    // error of the zero vector
    uint32_t dmin = 0;  // smallest error found
    motion_vector mv;   // the first vector found with dmin; within +-(16 << r_size) - 1
    int evaluations = 0;  // candidates evaluated besides the zero vector
};

// logarithmic_search for block_match 0, full_search for block_match 1.
search_result motion_search(const search_request& request);

// Stages of eight candidates around the best vector so far, steps 8f, 4f, ... 1.
// With seeds, also the seeds within +-(16f - 1) and stages at 1 pel (and
// 1 half pel) around the best of them and the zero vector, taken when
// strictly better than the search from zero.
search_result logarithmic_search(const search_request& request);

// Every whole-pel displacement in range, then (half pels) the eight half-pel
// neighbours of the best one.
search_result full_search(const search_request& request);

}  // namespace kavel::motion
