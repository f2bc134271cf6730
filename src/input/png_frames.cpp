// PNG decoding through libspng and the unpacking of every colour type and
// depth to 8-bit R, G, B rows.
#include "input/png_frames.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <spng.h>

namespace kavel::input {

namespace {

// Frames larger than any a job can use (4095 pels, twice that under -q) are
// not decoded at all, so that a damaged header cannot make us allocate gigabytes.
constexpr uint32_t largest_side = 8190;

// round(v * 255 / 65535) for a 16-bit sample; v * 255 / 65535 is never x.5.
inline uint8_t narrow16(unsigned v)
{
    return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
}

inline unsigned sample16(const uint8_t* row, size_t index)
{
    uint16_t v;
    std::memcpy(&v, row + 2 * index, 2);  // host-endian, as libspng hands it out
    return v;
}

// A sample of fewer than 8 bits: pel x of a packed row, most significant bits first.
inline unsigned packed_sample(const uint8_t* row, int x, int depth)
{
    const unsigned bit = static_cast<unsigned>(x) * static_cast<unsigned>(depth);
    return (row[bit >> 3] >> (8 - depth - static_cast<int>(bit & 7))) & ((1u << depth) - 1);
}

}  // namespace

void spng_ctx_closer::operator()(spng_ctx* context) const
{
    spng_ctx_free(context);
}

bool open_png(png_frame& frame, file_handle file)
{
    close_png(frame);
    frame.file = std::move(file);
    std::rewind(frame.file.get());
    frame.decoder.reset(spng_ctx_new(0));
    if (!frame.decoder) return false;
    spng_ctx* decoder = frame.decoder.get();
    spng_ihdr header{};
    size_t image_bytes = 0;
    // Like ffmpeg's PNG reader, skip the chunk checksums (about a tenth of the
    // decoding time); damage that breaks the compressed data still stops the decoder.
    if (spng_set_crc_action(decoder, SPNG_CRC_USE, SPNG_CRC_USE) != 0 || spng_set_png_file(decoder, frame.file.get()) != 0 || spng_get_ihdr(decoder, &header) != 0 ||
        spng_decoded_image_size(decoder, SPNG_FMT_PNG, &image_bytes) != 0) {
        frame.decoder.reset();
        return false;
    }
    frame.width = static_cast<int>(header.width);
    frame.height = static_cast<int>(header.height);
    frame.colour_type = header.color_type;
    frame.bit_depth = header.bit_depth;
    frame.interlaced = header.interlace_method != 0;
    frame.row_bytes = image_bytes / header.height;
    frame.palette.fill(0);
    if (frame.colour_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        if (spng_get_plte(decoder, &plte) == 0) {
            for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
                frame.palette[3 * i] = plte.entries[i].red;
                frame.palette[3 * i + 1] = plte.entries[i].green;
                frame.palette[3 * i + 2] = plte.entries[i].blue;
            }
        }
    }

    // Interlaced rows arrive pass by pass: such a file is decoded whole here.
    frame.next_row = 0;
    frame.failed = header.width > largest_side || header.height > largest_side;
    if (frame.failed) {
        frame.rows.clear();
    } else if (frame.interlaced) {
        // libspng merges the packed pels of the passes into the rows: they must start at zero.
        frame.rows.assign(image_bytes, 0);
        frame.failed = spng_decode_image(decoder, frame.rows.data(), image_bytes, SPNG_FMT_PNG, 0) != 0;
    } else {
        frame.rows.assign(frame.row_bytes, 255);
        frame.failed = spng_decode_image(decoder, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0;
    }
    return true;
}

const uint8_t* png_row(png_frame& frame, int file_row)
{
    if (!frame.decoder || file_row >= frame.height) return nullptr;
    if (frame.interlaced) return frame.failed ? nullptr : frame.rows.data() + file_row * frame.row_bytes;
    while (!frame.failed && frame.next_row <= file_row) {
        const int status = spng_decode_row(frame.decoder.get(), frame.rows.data(), frame.row_bytes);
        if (status != 0 && status != SPNG_EOI) frame.failed = true;
        ++frame.next_row;
    }
    return frame.failed ? nullptr : frame.rows.data();
}

bool png_rows_decode(png_frame& frame)
{
    for (int row = 0; row < frame.height; ++row) {
        if (!png_row(frame, row)) return false;
    }
    return frame.height > 0;
}

void close_png(png_frame& frame)
{
    frame.decoder.reset();
    frame.file.reset();
}

void unpack_png_row(const png_frame& frame, const uint8_t* row, int width, int step, uint8_t* rgb)
{
    const int depth = frame.bit_depth;
    int x = 0;
    for (int pel = 0; x < width && pel < frame.width; ++x, pel += step, rgb += 3) {
        const size_t p = static_cast<size_t>(pel);
        switch (frame.colour_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
            const size_t channels = frame.colour_type == SPNG_COLOR_TYPE_GRAYSCALE ? 1 : 2;
            uint8_t grey = 0;
            if (depth == 16) {
                grey = narrow16(sample16(row, channels * p));
            } else if (depth == 8) {
                grey = row[channels * p];
            } else {
                // 1, 2 and 4 bits: 255 is a multiple of 2^depth - 1, so the scaling is exact.
                grey = static_cast<uint8_t>(packed_sample(row, pel, depth) * (255u / ((1u << depth) - 1)));
            }
            rgb[0] = rgb[1] = rgb[2] = grey;
            break;
        }
        case SPNG_COLOR_TYPE_TRUECOLOR:
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: {
            const size_t channels = frame.colour_type == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
            for (size_t c = 0; c < 3; ++c) {
                rgb[c] = depth == 16 ? narrow16(sample16(row, channels * p + c)) : row[channels * p + c];
            }
            break;
        }
        default: {
            const unsigned index = depth == 8 ? row[p] : packed_sample(row, pel, depth);
            std::memcpy(rgb, frame.palette.data() + 3 * index, 3);
            break;
        }
        }
    }
    if (x < width) std::memset(rgb, 255, static_cast<size_t>(3 * (width - x)));
}

}  // namespace kavel::input
