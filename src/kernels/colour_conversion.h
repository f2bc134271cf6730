// RGB to Y, Cb, Cr (ITU-R BT.601 studio ranges) and the 4:2:0 chrominance of
// one picture line, in integers: the formula, and what the convert_line kernels
// of the kernel table do.
#pragma once

#include <cstdint>

namespace kavel::kernels {

// y 16..235; u, v -112..112, without the offset 128.
struct ycbcr {
    int y;
    int u;
    int v;
};

// Sums in 32-bit ints (the luminance sum needs 17 bits); >> 8 is arithmetic,
// rounding towards minus infinity; the rounding term is 127.
inline ycbcr rgb_to_ycbcr(int r, int g, int b)
{
    return {16 + ((66 * r + 129 * g + 25 * b + 127) >> 8), (-38 * r - 74 * g + 112 * b + 127) >> 8,
            (112 * r - 94 * g - 18 * b + 127) >> 8};
}

// Converts one picture line of width pels given as R, G, B bytes: Y of every pel
// into luminance, and one Cb and Cr sample for each of the width / 2 pel pairs.
// On the first line of a chrominance line (second_line false) a sample is the
// pair's mean plus 128, cb = (u0 + u1 + 256) >> 1; on the second it merges with
// what the first stored, cb = (2 cb + u0 + u1 + 258) >> 2. All in 16-bit range.
// The last pel of an odd width gets its Y only.

void convert_line_sse41(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                        uint8_t* cr);
void convert_line_avx2(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                       uint8_t* cr);

}  // namespace kavel::kernels
