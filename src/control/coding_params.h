// The job record: what the command line, the control file and the matrix files
// decide for one run, plus the small value types that every stage shares.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kavel {

// picture_coding_type values of the stream; also the scheme entry types.
inline constexpr int16_t picture_type_i = 1;
inline constexpr int16_t picture_type_p = 2;
inline constexpr int16_t picture_type_b = 3;

// Letters of picture types and macroblock modes in console lines, indexed by value minus 1.
inline constexpr char type_letters[] = "IPBD";

// One position of the coding scheme. Fields a type does not use stay 0.
struct scheme_entry {
    int8_t picture_type = 0;
    int8_t quant_scale = 0;
    int8_t forward_r_size = 0;
    int8_t full_pel_forward_vector = 0;
    int8_t backward_r_size = 0;
    int8_t full_pel_backward_vector = 0;
};

inline constexpr int max_scheme_length = 32;

// The coding parameters of the picture being coded: a scheme entry widened.
struct picture_state {
    int16_t picture_type = 0;
    int16_t quant_scale = 0;
    int16_t forward_r_size = 0;
    int16_t full_pel_forward_vector = 0;
    int16_t backward_r_size = 0;
    int16_t full_pel_backward_vector = 0;
};

inline picture_state widen(const scheme_entry& entry)
{
    return {entry.picture_type,   entry.quant_scale,     entry.forward_r_size,
            entry.full_pel_forward_vector, entry.backward_r_size, entry.full_pel_backward_vector};
}

// Quantizer matrix values as read from a matrix file, raster order.
using matrix_file_values = std::array<uint8_t, 64>;

struct coding_params {
    // picture size in pels, 1..4095, already halved under quarter resolution
    int16_t horizontal_size = 0;
    int16_t vertical_size = 0;
    // frames of the job; 32 bits so that a long template sequence cannot wrap
    int32_t frame_count = 0;
    // options
    int16_t picture_rate = 3;
    int16_t block_match = 0;      // 0 logarithmic, 1 full search
    int16_t error_criterion = 0;  // 0 absolute difference, 1 squared difference
    int16_t xing_mode = 0;
    int16_t verbosity = 0;
    // the coding scheme of the control file
    int16_t scheme_length = 0;
    std::array<scheme_entry, max_scheme_length> scheme{};
    // matrix files, valid only when their load flag is 1
    int16_t load_intra_matrix = 0;
    int16_t load_non_intra_matrix = 0;
    matrix_file_values intra_matrix{};
    matrix_file_values non_intra_matrix{};
    // where "-" as the output name writes: the descriptor that was standard
    // output before the console lines moved to standard error
    int standard_output = 1;
};

// How the frames are named and read, set by the options -t and -q.
struct input_settings {
    bool template_mode = false;
    int32_t first_frame_number = 0;
    bool quarter_resolution = false;
};

// 64 signed 16-bit values of one 8x8 block, raster order (8 * row + column);
// for coefficients 8 * vertical frequency + horizontal frequency.
using block = std::array<int16_t, 64>;

// Quantizer weights as the quantizers read them, raster order.
using quant_matrix = std::array<int16_t, 64>;

// Horizontal then vertical, positive right and down; half pels unless the
// direction's full-pel flag is set.
struct motion_vector {
    int16_t horizontal = 0;
    int16_t vertical = 0;
    friend bool operator==(const motion_vector&, const motion_vector&) = default;
};

}  // namespace kavel
