#include "input/strip_loader.h"

#include <algorithm>
#include <cstring>

#include "kernels/colour_conversion.h"
#include "kernels/kernel_table.h"

namespace kavel::input {

namespace {

using kernels::rgb_to_ycbcr;
using kernels::ycbcr;

// The file row that supplies picture line y. Under quarter resolution coded
// line y is full-size line 2y + 1, of which every second pel is taken.
int file_row_of(const frame_source& source, int y)
{
    const int full_size_line = source.settings.quarter_resolution ? 2 * y + 1 : y;
    return source.format.bottom_up ? source.file_height - 1 - full_size_line : full_size_line;
}

// A picture one pel wide: its chrominance sample pairs the pel with itself.
void convert_lone_pel(const uint8_t* rgb, bool second_line, uint8_t* cb, uint8_t* cr)
{
    const ycbcr pel = rgb_to_ycbcr(rgb[0], rgb[1], rgb[2]);
    if (second_line) {
        cb[0] = static_cast<uint8_t>((2 * cb[0] + 2 * pel.u + 258) >> 2);
        cr[0] = static_cast<uint8_t>((2 * cr[0] + 2 * pel.v + 258) >> 2);
    } else {
        cb[0] = static_cast<uint8_t>(pel.u + 128);
        cr[0] = static_cast<uint8_t>(pel.v + 128);
    }
}

// One PNG row as R, G, B. 8-bit RGB rows at full size are used as decoded;
// rows the file cannot give are white, as bytes past the end of other kinds.
const uint8_t* png_rgb_line(frame_source& source, int file_row)
{
    png_frame& png = source.png;
    const uint8_t* row = png_row(png, file_row);
    const int width = source.horizontal_size;
    if (row == nullptr) {
        std::memset(source.line_rgb.data(), 255, source.line_rgb.size());
        return source.line_rgb.data();
    }
    const bool quarter = source.settings.quarter_resolution;
    if (!quarter && png.colour_type == 2 && png.bit_depth == 8 && png.width >= width) return row;
    unpack_png_row(png, row, width, quarter ? 2 : 1, source.line_rgb.data());
    return source.line_rgb.data();
}

}  // namespace

void load_strip(frame_source& source, int y0, int lines, int padded_width, uint8_t* luminance, uint8_t* cb,
                uint8_t* cr)
{
    const int width = source.horizontal_size;
    const size_t luma_stride = static_cast<size_t>(padded_width);
    const size_t chroma_stride = luma_stride / 2;
    const int type = source.format.image_type;
    const bool quarter = source.settings.quarter_resolution;
    const bool png = type == image_type_png;
    const bool unpack = quarter || type == image_type_targa16 || type == image_type_targa24;

    // The strip's rows lie together in the file, in either order: read them in one go.
    // PNG rows come from the decoder one at a time instead.
    const int first_row = std::min(file_row_of(source, y0), file_row_of(source, y0 + lines - 1));
    const int last_row = std::max(file_row_of(source, y0), file_row_of(source, y0 + lines - 1));
    const int64_t row_bytes = source.file_row_bytes;
    if (!png) {
        read_at(source.image_file.get(), source.pixel_data_offset + first_row * row_bytes, source.row_bytes.data(),
                static_cast<size_t>((last_row - first_row + 1) * row_bytes), source.file_position);
    }

    // Chroma columns from here on copy the one before; a lone pel has its own sample.
    const size_t first_chroma_pad = width >= 2 ? static_cast<size_t>(width / 2) : 1;
    for (int i = 0; i < lines; ++i) {
        const uint8_t* rgb = source.row_bytes.data() + (file_row_of(source, y0 + i) - first_row) * row_bytes;
        if (png) {
            rgb = png_rgb_line(source, file_row_of(source, y0 + i));
        } else if (unpack) {
            unpack_row(type, rgb, width, quarter ? 2 : 1, source.line_rgb.data());
            rgb = source.line_rgb.data();
        }
        const bool second_line = (i & 1) != 0;
        uint8_t* luma_line = luminance + static_cast<size_t>(i) * luma_stride;
        uint8_t* cb_line = cb + static_cast<size_t>(i / 2) * chroma_stride;
        uint8_t* cr_line = cr + static_cast<size_t>(i / 2) * chroma_stride;
        kernels::active().convert_line(rgb, width, second_line, luma_line, cb_line, cr_line);
        if (width == 1) convert_lone_pel(rgb, second_line, cb_line, cr_line);

        std::memset(luma_line + width, luma_line[width - 1], luma_stride - static_cast<size_t>(width));
        std::memset(cb_line + first_chroma_pad, cb_line[first_chroma_pad - 1], chroma_stride - first_chroma_pad);
        std::memset(cr_line + first_chroma_pad, cr_line[first_chroma_pad - 1], chroma_stride - first_chroma_pad);
    }

    for (int i = lines; i < 16; ++i) {
        uint8_t* luma_line = luminance + static_cast<size_t>(i) * luma_stride;
        std::memcpy(luma_line, luma_line - luma_stride, luma_stride);
        if (i % 2 == 0) {
            const size_t line = static_cast<size_t>(i / 2);
            std::memcpy(cb + line * chroma_stride, cb + (line - 1) * chroma_stride, chroma_stride);
            std::memcpy(cr + line * chroma_stride, cr + (line - 1) * chroma_stride, chroma_stride);
        }
    }
}

}  // namespace kavel::input
