// The zig-zag scan order as the mask kernels need it at compile time: for each
// scan position the raster index (8 * row + column) of its coefficient. The
// bitstream's zig-zag table is made from it.
#pragma once

#include <array>
#include <cstdint>

namespace kavel::kernels {

// clang-format off
inline constexpr std::array<uint8_t, 64> scan_order = {{
     0,  1,  8, 16,  9,  2,  3, 10,
    17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34,
    27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46,
    53, 60, 61, 54, 47, 55, 62, 63,
}};
// clang-format on

}  // namespace kavel::kernels
