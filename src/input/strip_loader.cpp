// Loading one strip: file rows read in one go, unpacked, converted to Y, Cb
// and Cr by the colour conversion kernel, and padded.
#include "input/strip_loader.h"

#include <algorithm>
#include <cstring>

#include "kernels/colour_conversion.h"
#include "kernels/kernel_table.h"

namespace kavel::input {

namespace {

using kernels::rgb_to_ycbcr;
using kernels::ycbcr;

constexpr size_t cache_line = 64;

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
const uint8_t* png_rgb_line(const frame_source& source, png_frame& png, strip_reading& reading, int file_row)
{
    const uint8_t* row = png_row(png, file_row);
    const int width = source.horizontal_size;
    if (row == nullptr) {
        std::memset(reading.line_rgb.data(), 255, reading.line_rgb.size());
        return reading.line_rgb.data();
    }
    const bool quarter = source.settings.quarter_resolution;
    if (!quarter && png.colour_type == 2 && png.bit_depth == 8 && png.width >= width) return row;
    unpack_png_row(png, row, width, quarter ? 2 : 1, reading.line_rgb.data());
    return reading.line_rgb.data();
}

// Lines from `lines` on repeat the last line read.
void pad_strip_bottom(int lines, const strip_planes& strip)
{
    uint8_t* const luminance = strip.luminance;
    uint8_t* const cb = strip.cb;
    uint8_t* const cr = strip.cr;
    const size_t luma_stride = static_cast<size_t>(strip.padded_width);
    const size_t chroma_stride = luma_stride / 2;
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

// 4:4:4 chrominance of one picture line into the 4:2:0 strip, with the
// averaging of the RGB path on samples s = u + 128: the first line of a pair
// stores (s0 + s1) >> 1, the second merges (2 c + s0 + s1 + 2) >> 2.
void average_chroma_line(const uint8_t* samples, int width, int step, bool second_line, uint8_t* out)
{
    if (width == 1) {
        out[0] = static_cast<uint8_t>(second_line ? (2 * out[0] + 2 * samples[0] + 2) >> 2 : samples[0]);
        return;
    }
    const size_t s = static_cast<size_t>(step);
    for (int c = 0; c < width / 2; ++c, samples += 2 * s) {
        const int pair = samples[0] + samples[s];
        out[c] = static_cast<uint8_t>(second_line ? (2 * out[c] + pair + 2) >> 2 : pair >> 1);
    }
}

// Every step-th sample from sample 0, count of them.
void take_samples(const uint8_t* samples, int count, int step, uint8_t* out)
{
    if (step == 1) {
        std::memcpy(out, samples, static_cast<size_t>(count));
        return;
    }
    for (int x = 0; x < count; ++x) out[x] = samples[static_cast<size_t>(x) * static_cast<size_t>(step)];
}

// A y4m frame: Y, Cb and Cr planes in memory. Under quarter resolution every
// plane gives its samples (2x, 2y + 1), as the RGB path takes pels.
void load_y4m_strip(const frame_source& source, const uint8_t* frame, int y0, int lines, const strip_planes& strip)
{
    uint8_t* const luminance = strip.luminance;
    uint8_t* const cb = strip.cb;
    uint8_t* const cr = strip.cr;
    const y4m_stream& y4m = source.y4m;
    const int width = source.horizontal_size;
    const size_t luma_stride = static_cast<size_t>(strip.padded_width);
    const size_t chroma_stride = luma_stride / 2;
    const bool quarter = source.settings.quarter_resolution;
    const int step = quarter ? 2 : 1;
    const size_t plane_width = static_cast<size_t>(y4m.width);
    const size_t chroma_plane = static_cast<size_t>(y4m.chroma_width) * static_cast<size_t>(y4m.chroma_height);
    const uint8_t* const luma_plane = frame;
    const uint8_t* const cb_plane = luma_plane + plane_width * static_cast<size_t>(y4m.height);
    const uint8_t* const cr_plane = cb_plane + chroma_plane;
    const auto source_line = [&](int y) { return static_cast<size_t>(quarter ? 2 * y + 1 : y); };

    for (int i = 0; i < lines; ++i) {
        const size_t line = source_line(y0 + i);
        uint8_t* luma_line = luminance + static_cast<size_t>(i) * luma_stride;
        take_samples(luma_plane + line * plane_width, width, step, luma_line);
        std::memset(luma_line + width, luma_line[width - 1], luma_stride - static_cast<size_t>(width));
        if (y4m.chroma == y4m_chroma::c444) {
            const bool second_line = (i & 1) != 0;
            uint8_t* cb_line = cb + static_cast<size_t>(i / 2) * chroma_stride;
            uint8_t* cr_line = cr + static_cast<size_t>(i / 2) * chroma_stride;
            average_chroma_line(cb_plane + line * plane_width, width, step, second_line, cb_line);
            average_chroma_line(cr_plane + line * plane_width, width, step, second_line, cr_line);
            const size_t pad = width >= 2 ? static_cast<size_t>(width / 2) : 1;
            std::memset(cb_line + pad, cb_line[pad - 1], chroma_stride - pad);
            std::memset(cr_line + pad, cr_line[pad - 1], chroma_stride - pad);
        }
    }

    // 4:2:0 chrominance lines as they are; mono has none.
    const int chroma_lines = (lines + 1) / 2;
    const int chroma_width = (width + 1) / 2;
    const size_t pad = static_cast<size_t>(chroma_width);
    for (int j = 0; j < chroma_lines && y4m.chroma != y4m_chroma::c444; ++j) {
        uint8_t* cb_line = cb + static_cast<size_t>(j) * chroma_stride;
        uint8_t* cr_line = cr + static_cast<size_t>(j) * chroma_stride;
        if (y4m.chroma == y4m_chroma::mono) {
            std::memset(cb_line, 128, chroma_stride);
            std::memset(cr_line, 128, chroma_stride);
            continue;
        }
        const int picture_line = y0 / 2 + j;
        const size_t line = std::min(quarter ? static_cast<size_t>(2 * picture_line + 1) : static_cast<size_t>(picture_line),
                                     static_cast<size_t>(y4m.chroma_height - 1));
        const size_t offset = line * static_cast<size_t>(y4m.chroma_width);
        take_samples(cb_plane + offset, chroma_width, step, cb_line);
        take_samples(cr_plane + offset, chroma_width, step, cr_line);
        std::memset(cb_line + pad, cb_line[pad - 1], chroma_stride - pad);
        std::memset(cr_line + pad, cr_line[pad - 1], chroma_stride - pad);
    }
}

// The file rows first_row .. last_row of an image that is not PNG: in memory
// for a y4m stream of RGB rows, else read in one go into reading.row_bytes.
const uint8_t* read_rows(const frame_source& source, open_image& image, strip_reading& reading, int first_row,
                         int last_row)
{
    const int64_t row_bytes = source.file_row_bytes;
    if (source.y4m_mode) return image.y4m_frame.data() + first_row * row_bytes;
    // The bytes land at the same place within a cache line as they have in the
    // file (and so in the page cache), which makes the kernel's copy faster.
    const size_t read_bytes = static_cast<size_t>((last_row - first_row + 1) * row_bytes);
    if (reading.row_bytes.size() < read_bytes + cache_line) reading.row_bytes.resize(read_bytes + cache_line);
    const int64_t offset = image.pixel_data_offset + first_row * row_bytes;
    const auto base = reinterpret_cast<uintptr_t>(reading.row_bytes.data());
    uint8_t* const out = reading.row_bytes.data() + ((static_cast<uintptr_t>(offset) - base) & (cache_line - 1));
    read_at(image.file.get(), offset, out, read_bytes);
    return out;
}

// Columns from the picture width on copy the one before: luminance from
// width, chrominance from chroma_width.
void pad_line_ends(uint8_t* luma_line, uint8_t* cb_line, uint8_t* cr_line, size_t width, size_t chroma_width,
                   size_t luma_stride)
{
    const size_t chroma_stride = luma_stride / 2;
    std::memset(luma_line + width, luma_line[width - 1], luma_stride - width);
    std::memset(cb_line + chroma_width, cb_line[chroma_width - 1], chroma_stride - chroma_width);
    std::memset(cr_line + chroma_width, cr_line[chroma_width - 1], chroma_stride - chroma_width);
}

}  // namespace

void load_strip(frame_source& source, int y0, int lines, const strip_planes& strip)
{
    load_strip(source, source.image, source.reading, y0, lines, strip);
}

void load_strip(const frame_source& source, open_image& image, strip_reading& reading, int y0, int lines,
                const strip_planes& strip)
{
    if (source.y4m_mode && source.y4m.chroma != y4m_chroma::rgb) {
        load_y4m_strip(source, image.y4m_frame.data(), y0, lines, strip);
        pad_strip_bottom(lines, strip);
        return;
    }
    const int width = source.horizontal_size;
    const size_t luma_stride = static_cast<size_t>(strip.padded_width);
    const size_t chroma_stride = luma_stride / 2;
    const int type = source.format.image_type;
    const bool quarter = source.settings.quarter_resolution;
    const bool png = type == image_type_png;
    const bool unpack = quarter || type == image_type_targa16 || type == image_type_targa24;

    // The strip's rows lie together in the file, in either order: read them in one go.
    // PNG rows come from the decoder one at a time instead.
    const int first_row = std::min(file_row_of(source, y0), file_row_of(source, y0 + lines - 1));
    const int last_row = std::max(file_row_of(source, y0), file_row_of(source, y0 + lines - 1));
    if (unpack || png) reading.line_rgb.resize(static_cast<size_t>(3 * width));
    const uint8_t* rows = png ? nullptr : read_rows(source, image, reading, first_row, last_row);

    // a lone pel has its own chroma sample
    const size_t chroma_width = width >= 2 ? static_cast<size_t>(width / 2) : 1;
    // File rows as they are go through the kernel two lines at a time.
    const bool line_pairs = !png && !unpack && width >= 2;
    const auto file_line = [&](int i) {
        return rows + (file_row_of(source, y0 + i) - first_row) * source.file_row_bytes;
    };
    for (int i = 0; i < lines; ++i) {
        uint8_t* luma_line = strip.luminance + static_cast<size_t>(i) * luma_stride;
        uint8_t* cb_line = strip.cb + static_cast<size_t>(i / 2) * chroma_stride;
        uint8_t* cr_line = strip.cr + static_cast<size_t>(i / 2) * chroma_stride;
        if (line_pairs && (i & 1) == 0 && i + 1 < lines) {
            uint8_t* next_luma_line = luma_line + luma_stride;
            kernels::active().convert_line_pair(file_line(i), file_line(i + 1), width, luma_line, next_luma_line,
                                                cb_line, cr_line);
            std::memset(next_luma_line + width, next_luma_line[width - 1], luma_stride - static_cast<size_t>(width));
            pad_line_ends(luma_line, cb_line, cr_line, static_cast<size_t>(width), chroma_width, luma_stride);
            ++i;
            continue;
        }
        const uint8_t* rgb = png ? png_rgb_line(source, image.png, reading, file_row_of(source, y0 + i)) : file_line(i);
        if (unpack && !png) {
            unpack_row(type, rgb, width, quarter ? 2 : 1, reading.line_rgb.data());
            rgb = reading.line_rgb.data();
        }
        const bool second_line = (i & 1) != 0;
        kernels::active().convert_line(rgb, width, second_line, luma_line, cb_line, cr_line);
        if (width == 1) convert_lone_pel(rgb, second_line, cb_line, cr_line);
        pad_line_ends(luma_line, cb_line, cr_line, static_cast<size_t>(width), chroma_width, luma_stride);
    }

    pad_strip_bottom(lines, strip);
}

}  // namespace kavel::input
