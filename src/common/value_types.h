// The small value types every stage shares: picture types and macroblock modes
// with their console letters, the coding parameters of one picture, blocks,
// quantizer matrices, motion vectors and the picture rates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavel {

// picture_coding_type values of the stream; also the scheme entry types.
inline constexpr int16_t picture_type_i = 1;
inline constexpr int16_t picture_type_p = 2;
inline constexpr int16_t picture_type_b = 3;

// How a macroblock is predicted. The values are those the console lines and the
// mode decision have always used; intra is the mode of every I-picture macroblock.
enum class macroblock_mode : int8_t { intra = 1, forward = 2, backward = 3, interpolated = 4 };

// Letters of picture types and macroblock modes in console lines, indexed by value minus 1.
inline constexpr char type_letters[] = "IPBD";

inline char picture_letter(int picture_type)
{
    return type_letters[picture_type - 1];
}

inline char mode_letter(macroblock_mode mode)
{
    return type_letters[static_cast<int>(mode) - 1];
}

// The coding parameters of one picture: one position of the coding scheme, and
// the picture being coded. Fields a type does not use stay 0.
struct picture_params {
    int16_t picture_type = 0;
    int16_t quant_scale = 0;
    int16_t forward_r_size = 0;
    int16_t full_pel_forward_vector = 0;
    int16_t backward_r_size = 0;
    int16_t full_pel_backward_vector = 0;
};

// Pictures per second of a picture_rate code, exactly, as a fraction.
struct picture_rate_fraction {
    int64_t numerator = 0;
    int64_t denominator = 1;
};

// Of the codes 1..8 (0 and 9..15 are forbidden in the stream and never chosen).
inline constexpr std::array<picture_rate_fraction, 8> picture_rates = {{
    {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001}, {60, 1},
}};

inline picture_rate_fraction exact_picture_rate(int picture_rate)
{
    return picture_rates[static_cast<size_t>(picture_rate - 1)];
}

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
