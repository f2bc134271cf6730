// The strip loader: one macroblock row of the current picture read from its
// image file, converted to Y, Cb and Cr, subsampled 4:2:0 and padded to the
// padded width and to 16 lines.
#pragma once

#include <cstdint>

#include "input/frame_source.h"

namespace kavel::input {

// Where a strip goes: luminance 16 lines of padded_width bytes, Cb and Cr 8
// lines of padded_width / 2 bytes each. padded_width is even and at least the
// picture width.
struct strip_planes {
    int padded_width = 0;
    uint8_t* luminance = nullptr;
    uint8_t* cb = nullptr;
    uint8_t* cr = nullptr;
};

// Reads picture lines y0 .. y0 + lines - 1 (1 <= lines <= 16) of the open frame
// into the strip. Columns from the picture width on repeat the line's last
// sample, lines from `lines` on repeat the last line read.
void load_strip(frame_source& source, int y0, int lines, const strip_planes& strip);

// The same from an image opened with open_frame_image, with the caller's
// buffers; source is only read, so threads may load strips at the same time,
// except that a PNG image's strips load one after another, top strip first.
void load_strip(const frame_source& source, open_image& image, strip_reading& reading, int y0, int lines,
                const strip_planes& strip);

}  // namespace kavel::input
