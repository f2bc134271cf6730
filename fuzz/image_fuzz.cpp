// One image kind (KAVEL_FUZZ_IMAGE_KIND: 0 HSI raw, 1 PPM, 2 Targa, 3 PNG,
// 4 y4m) as the first frame of a job: the probe, then every strip of the
// picture, without and with -q (of a y4m stream, its first three frames). The
// input is the file after the bytes that make it that kind ("mhwanh", "P6", a
// Targa's bytes 1 and 2, the PNG signature, "YUV4MPEG2 "). Strips of the raw
// kinds are checked against Y, Cb and Cr worked out here pel by pel from the
// file's bytes with the plain colour formula, so the fast conversion kernels
// are checked too; of a y4m frame the luminance is checked against its plane;
// every strip is checked for its padding. A PNG job that ends with status 0
// (no fatal error, no damaged frame) must have had every row of the file come
// out of the decoder, asked here of libspng on its own.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>

#include "common/fatal_error.h"
#include "common/job_record.h"
#include "kernels/colour_conversion.h"
#include "input/frame_source.h"
#include "input/png_frames.h"
#include "input/y4m_stream.h"
#include "input/image_formats.h"
#include "input/strip_loader.h"
#include "fuzz_support.h"

using namespace kavel;

namespace {

// Pictures up to this many pels are loaded strip by strip in full; of larger
// ones (the header may claim up to 4095x4095) only the strip that reads the
// file's last rows: the first strip of a bottom-up Targa, else the last.
// Of a line wider than checked_width, only the first and last edge_columns pels
// are checked against the file: the loader still converts the whole line.
constexpr int64_t all_strips_limit = 1 << 14;
constexpr int checked_width = 128;
constexpr int edge_columns = 32;

std::vector<uint8_t> image_file(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file;
#if KAVEL_FUZZ_IMAGE_KIND == 0
    const std::string magic = "mhwanh";
    file.assign(magic.begin(), magic.end());
    file.insert(file.end(), data, data + size);
#elif KAVEL_FUZZ_IMAGE_KIND == 1
    file = {'P', '6'};
    file.insert(file.end(), data, data + size);
#elif KAVEL_FUZZ_IMAGE_KIND == 2
    file.push_back(size > 0 ? data[0] : 0);
    file.push_back(0);
    file.push_back(2);
    if (size > 1) file.insert(file.end(), data + 1, data + size);
#elif KAVEL_FUZZ_IMAGE_KIND == 3
    file.assign(std::begin(input::png_signature), std::end(input::png_signature));
    file.insert(file.end(), data, data + size);
#else
    const std::string magic = "YUV4MPEG2 ";
    file.assign(magic.begin(), magic.end());
    file.insert(file.end(), data, data + size);
#endif
    return file;
}

bool is_checked(int width, int x)
{
    return width <= checked_width || x < edge_columns || x >= width - edge_columns;
}

// Zeroes what is not checked, in a strip as loaded.
void mask_unchecked(int width, int padded_width, std::vector<uint8_t>& luminance, std::vector<uint8_t>& cb,
                    std::vector<uint8_t>& cr)
{
    const int half = padded_width / 2;
    for (int x = 0; x < width; ++x) {
        if (is_checked(width, x)) continue;
        for (int i = 0; i < 16; ++i) luminance[static_cast<size_t>(i * padded_width + x)] = 0;
        if (x % 2 == 0 && x / 2 < half) {
            for (int i = 0; i < 8; ++i) {
                cb[static_cast<size_t>(i * half + x / 2)] = 0;
                cr[static_cast<size_t>(i * half + x / 2)] = 0;
            }
        }
    }
}

// What a strip must hold, from the file's bytes; 0 where it is not checked.
struct expected_strip {
    std::vector<uint8_t> luminance;
    std::vector<uint8_t> cb;
    std::vector<uint8_t> cr;
};

kernels::ycbcr pel_colour(const input::frame_source& source, const std::vector<uint8_t>& file, int x, int y)
{
    const bool quarter = source.settings.quarter_resolution;
    const int full_line = quarter ? 2 * y + 1 : y;
    const int64_t row = source.format.bottom_up ? source.file_height - 1 - full_line : full_line;
    const int type = source.format.image_type;
    const int64_t at = source.image.pixel_data_offset + row * source.file_row_bytes +
                       int64_t{quarter ? 2 * x : x} * input::pixel_size(type);
    const auto byte = [&](int64_t k) {
        const int64_t index = at + k;
        return index < static_cast<int64_t>(file.size()) ? file[static_cast<size_t>(index)] : 255;
    };
    int r = byte(0), g = byte(1), b = byte(2);
    if (type == input::image_type_targa16) {
        const int lo = byte(0), hi = byte(1);
        r = 8 * ((hi >> 2) & 0x1F) + 4;
        g = 8 * ((hi & 3) * 8 + (lo >> 5)) + 4;
        b = 8 * (lo & 0x1F) + 4;
    } else if (type == input::image_type_targa24) {
        std::swap(r, b);
    }
    return kernels::rgb_to_ycbcr(r, g, b);
}

expected_strip expected(const input::frame_source& source, const std::vector<uint8_t>& file, int y0, int lines,
                        int padded_width)
{
    const int width = source.horizontal_size;
    const int half = padded_width / 2;
    expected_strip strip{std::vector<uint8_t>(static_cast<size_t>(16 * padded_width)),
                         std::vector<uint8_t>(static_cast<size_t>(8 * half)),
                         std::vector<uint8_t>(static_cast<size_t>(8 * half))};
    const int chroma_samples = std::max(width / 2, 1);
    for (int i = 0; i < 16; ++i) {
        uint8_t* luma = &strip.luminance[static_cast<size_t>(i * padded_width)];
        uint8_t* cb = &strip.cb[static_cast<size_t>(i / 2 * half)];
        uint8_t* cr = &strip.cr[static_cast<size_t>(i / 2 * half)];
        if (i >= lines) {
            // Lines past the picture repeat the last one; so do chroma lines that start past it.
            std::copy_n(luma - padded_width, padded_width, luma);
            if (i % 2 == 0) {
                std::copy_n(cb - half, half, cb);
                std::copy_n(cr - half, half, cr);
            }
            continue;
        }
        for (int x = 0; x < width; ++x) {
            if (is_checked(width, x)) luma[x] = static_cast<uint8_t>(pel_colour(source, file, x, y0 + i).y);
        }
        std::fill(luma + width, luma + padded_width, luma[width - 1]);
        for (int j = 0; j < chroma_samples; ++j) {
            if (!is_checked(width, 2 * j)) continue;
            // A picture one pel wide pairs its pel with itself.
            const kernels::ycbcr left = pel_colour(source, file, 2 * j, y0 + i);
            const kernels::ycbcr right = width == 1 ? left : pel_colour(source, file, 2 * j + 1, y0 + i);
            if (i % 2 == 0) {
                cb[j] = static_cast<uint8_t>((left.u + right.u + 256) >> 1);
                cr[j] = static_cast<uint8_t>((left.v + right.v + 256) >> 1);
            } else {
                cb[j] = static_cast<uint8_t>((2 * cb[j] + left.u + right.u + 258) >> 2);
                cr[j] = static_cast<uint8_t>((2 * cr[j] + left.v + right.v + 258) >> 2);
            }
        }
        std::fill(cb + chroma_samples, cb + half, cb[chroma_samples - 1]);
        std::fill(cr + chroma_samples, cr + half, cr[chroma_samples - 1]);
    }
    return strip;
}

// Columns from the picture width on repeat the line's last sample, lines from
// `lines` on the last line loaded.
void check_padding(int width, int lines, int padded_width, const std::vector<uint8_t>& luminance,
                   const std::vector<uint8_t>& cb, const std::vector<uint8_t>& cr)
{
    const size_t stride = static_cast<size_t>(padded_width);
    for (size_t i = 0; i < 16; ++i) {
        const uint8_t* line = &luminance[i * stride];
        for (size_t x = static_cast<size_t>(width); x < stride; ++x) {
            fuzz::require(line[x] == line[width - 1], "luminance padding is not the last column");
        }
        if (i >= static_cast<size_t>(lines)) {
            fuzz::require(std::equal(line, line + stride, line - stride), "luminance line padding differs");
        }
    }
    const size_t half = stride / 2;
    for (size_t j = static_cast<size_t>(lines + 1) / 2; j < 8; ++j) {
        fuzz::require(std::equal(&cb[j * half], &cb[j * half] + half, &cb[(j - 1) * half]), "Cb line padding differs");
        fuzz::require(std::equal(&cr[j * half], &cr[j * half] + half, &cr[(j - 1) * half]), "Cr line padding differs");
    }
}

// A y4m frame's luminance is its Y plane, under -q the samples (2x, 2y + 1).
void check_y4m_luminance(const input::frame_source& source, int y0, int lines, int padded_width,
                         const std::vector<uint8_t>& luminance)
{
    const input::y4m_stream& y4m = source.y4m;
    const uint8_t* plane = source.image.y4m_frame.data();
    const bool quarter = source.settings.quarter_resolution;
    for (int i = 0; i < lines; ++i) {
        const int line = quarter ? 2 * (y0 + i) + 1 : y0 + i;
        for (int x = 0; x < source.horizontal_size; ++x) {
            if (!is_checked(source.horizontal_size, x)) continue;
            const uint8_t want = plane[static_cast<size_t>(line) * static_cast<size_t>(y4m.width) +
                                       static_cast<size_t>(quarter ? 2 * x : x)];
            fuzz::require(luminance[static_cast<size_t>(i * padded_width + x)] == want,
                          "y4m luminance differs from its plane");
        }
    }
}

void load_and_check(input::frame_source& source, const std::vector<uint8_t>& file, int y0, int padded_width)
{
    const int lines = std::min(16, source.vertical_size - y0);
    const int half = padded_width / 2;
    // Filled with a mark, so that a byte the loader never writes shows.
    std::vector<uint8_t> luminance(static_cast<size_t>(16 * padded_width), 0xA5);
    std::vector<uint8_t> cb(static_cast<size_t>(8 * half), 0xA5);
    std::vector<uint8_t> cr(static_cast<size_t>(8 * half), 0xA5);
    input::load_strip(source, y0, lines, {padded_width, luminance.data(), cb.data(), cr.data()});
    check_padding(source.horizontal_size, lines, padded_width, luminance, cb, cr);
    if (source.y4m_mode) {
        check_y4m_luminance(source, y0, lines, padded_width, luminance);
        return;
    }
    if (source.format.image_type == input::image_type_png) return;
    mask_unchecked(source.horizontal_size, padded_width, luminance, cb, cr);
    const expected_strip want = expected(source, file, y0, lines, padded_width);
    fuzz::require(luminance == want.luminance, "strip luminance differs from the file's pels");
    fuzz::require(cb == want.cb, "strip Cb differs from the file's pels");
    fuzz::require(cr == want.cr, "strip Cr differs from the file's pels");
}

void load_frame(input::frame_source& source, const std::vector<uint8_t>& file, int32_t frame_number)
{
    input::open_frame(source, frame_number);
    const int width = source.horizontal_size;
    const int height = source.vertical_size;
    const int padded_width = (width + 15) / 16 * 16;
    const int strips = (height + 15) / 16;
    const int deepest = source.format.bottom_up ? 0 : strips - 1;
    for (int strip = 0; strip < strips; ++strip) {
        if (strip == deepest || int64_t{width} * height <= all_strips_limit) {
            load_and_check(source, file, 16 * strip, padded_width);
        }
    }
    input::close_frame(source);
}

// Whether libspng gives every row of the PNG file, with the reader's settings
// (chunk checksums not checked) and its size limit.
bool png_rows_come_out(const std::vector<uint8_t>& file)
{
    std::unique_ptr<spng_ctx, input::spng_ctx_closer> decoder(spng_ctx_new(0));
    spng_ctx* ctx = decoder.get();
    spng_ihdr header{};
    size_t image_bytes = 0;
    if (!ctx || spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE) != 0 ||
        spng_set_png_buffer(ctx, file.data(), file.size()) != 0 || spng_get_ihdr(ctx, &header) != 0 ||
        spng_decoded_image_size(ctx, SPNG_FMT_PNG, &image_bytes) != 0 || header.width > 8190 || header.height > 8190) {
        return false;
    }
    if (header.interlace_method != 0) {
        std::vector<uint8_t> image(image_bytes);
        return spng_decode_image(ctx, image.data(), image.size(), SPNG_FMT_PNG, 0) == 0;
    }
    if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0) return false;
    std::vector<uint8_t> row(image_bytes / header.height);
    for (uint32_t y = 0; y < header.height; ++y) {
        const int status = spng_decode_row(ctx, row.data(), row.size());
        if (status != 0 && status != SPNG_EOI) return false;
    }
    return true;
}

void load_picture(const std::string& folder, const std::vector<uint8_t>& file, bool quarter)
{
    input_settings settings;
    settings.quarter_resolution = quarter;
    input::frame_source source;
    coding_params params;
    input::image_format format;
    int32_t frames = 1;
    try {
        if (KAVEL_FUZZ_IMAGE_KIND == 4) {
            const std::string name = folder + "/stream.y4m";
            fuzz::write_file(name, file.data(), file.size());
            input::first_frame_name(source, name, settings);
            fuzz::require(source.y4m_mode, "a y4m stream taken for a frame list");
            format = input::probe_y4m(source, 1, params);
            frames = std::min(input::count_frames(source), int32_t{3});
        } else {
            settings.template_mode = true;
            const std::string name = input::first_frame_name(source, folder + "/frame%d", settings);
            fuzz::write_file(name, file.data(), file.size());
            format = input::probe_first_image(name, quarter, 1, params);
        }
    } catch (const fatal_exit& failure) {
        fuzz::require(!failure.message.empty(), "fatal error without a message");
        return;
    }
    const int width = params.horizontal_size;
    const int height = params.vertical_size;
    fuzz::require(width >= 1 && width <= 4095 && height >= 1 && height <= 4095, "picture size out of range");
    input::set_picture_format(source, format, width, height);
    for (int32_t frame = 0; frame < frames; ++frame) load_frame(source, file, frame);
    if (KAVEL_FUZZ_IMAGE_KIND == 3 && source.damaged_frames == 0) {
        fuzz::require(png_rows_come_out(file), "a PNG job ends with status 0 though rows of its frame do not decode");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> file = image_file(data, size);
    const std::string folder = fuzz::scratch_folder();
    load_picture(folder, file, false);
    load_picture(folder, file, true);
    return 0;
}
