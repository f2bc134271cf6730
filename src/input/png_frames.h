// PNG frames, decoded with libspng one row at a time in the file's own sample
// format and unpacked here, so that every colour type and depth reaches the
// colour conversion as 8-bit R, G, B: 16-bit samples as round(v * 255 / 65535),
// grey g as R = G = B = g, alpha ignored, palette indices looked up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/file_reading.h"

struct spng_ctx;

namespace kavel::input {

inline constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct spng_ctx_closer {
    void operator()(spng_ctx* context) const;
};

struct png_frame {
    // the open frame: its file and decoder, and the layout its header gave
    file_handle file;
    std::unique_ptr<spng_ctx, spng_ctx_closer> decoder;
    int width = 0;
    int height = 0;
    int colour_type = 0;  // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int bit_depth = 0;
    bool interlaced = false;
    size_t row_bytes = 0;                  // one decoded row: the file's samples, 16-bit ones host-endian
    std::array<uint8_t, 3 * 256> palette{};  // entries beyond the PLTE chunk are black

    // decoding: rows 0 .. next_row - 1 are behind us; row holds row next_row - 1.
    // Interlaced files are decoded whole into rows at opening.
    int next_row = 0;
    bool failed = false;  // the decoder stopped (damage); the rows it did not give read as white
    std::vector<uint8_t> rows;
};

// Takes an open file and reads its PNG header; false when it is not a
// readable PNG header (every row of the frame then reads as white).
bool open_png(png_frame& frame, file_handle file);

// Row file_row (0 at the top) of the open frame in the decoded layout, or null
// when the file cannot give it. Rows are requested in increasing order.
const uint8_t* png_row(png_frame& frame, int file_row);

// Decodes every row of the open frame from the top; false when one of them
// does not come out of the decoder (the compressed data is missing or broken).
bool png_rows_decode(png_frame& frame);

void close_png(png_frame& frame);

// Turns a decoded row into R, G, B bytes for width pels, taking every step-th
// pel from pel 0; pels the row does not have are white.
void unpack_png_row(const png_frame& frame, const uint8_t* row, int width, int step, uint8_t* rgb);

}  // namespace kavel::input
