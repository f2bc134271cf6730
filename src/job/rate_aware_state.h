// What block match type 2 keeps between macroblocks and pictures: the vector
// fields of the reference pictures and what a macroblock row carries along.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/value_types.h"

namespace kavel::coder {

// The forward vectors of one reference picture's macroblocks (raster order, half
// pels; block match type 2 keeps the chosen ones, zero for intra, a constant
// rate's logarithmic search the searched ones), candidates for the pictures
// coded after it.
struct vector_field {
    std::vector<motion_vector> vectors;
    int32_t frame = -1;            // display number of the picture
    int32_t reference_frame = -1;  // that of its forward reference; -1 for an I picture
};

// What one macroblock row carries from macroblock to macroblock.
struct rate_aware_row {
    motion_vector left_forward, left_backward;  // searched vectors of the macroblock to the left
    // their errors, and whether the window moved them (as if so where there is none)
    uint32_t left_forward_error = 0, left_backward_error = 0;
    bool left_forward_moved = true, left_backward_moved = true;
    int skipped_run = 0;                         // macroblocks skipped since the last one written
    // candidates costed alone, and their blocks tested for and found without levels
    int alone_costings = 0, zero_tests = 0, zero_found = 0;
    // the intra DC predictors (levels) after the macroblock to the left, when it is intra
    std::array<int16_t, 3> dc_predictor{};
};

struct rate_aware_state {
    // of the backward and forward references; for an I or P picture newer_field
    // is its own, which its rows fill in
    vector_field* newer_field = nullptr;
    const vector_field* older_field = nullptr;
    int32_t frame_number = 0;               // display number of the picture being coded
    // bits of a vector component difference for the picture's r_sizes (see motion::vector_rate)
    const uint8_t* forward_bits = nullptr;
    const uint8_t* backward_bits = nullptr;
    rate_aware_row row;
};

}  // namespace kavel::coder
