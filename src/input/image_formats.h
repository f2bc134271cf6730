// The image file kinds the encoder reads: HSI raw, PPM raw (P6),
// uncompressed true-colour Targa and PNG. The first frame's file fixes kind, row order
// and picture size for the whole job; later frames are only positioned at
// their pixels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/job_record.h"
#include "input/file_reading.h"

namespace kavel::input {

inline constexpr int image_type_hsi_raw = 0;
inline constexpr int image_type_ppm = 1;
inline constexpr int image_type_targa16 = 2;  // pixel depth 15 or 16
inline constexpr int image_type_targa24 = 3;
inline constexpr int image_type_png = 4;
inline constexpr int image_type_y4m = 5;  // a y4m stream, not a frame file

// Fixed headers: an HSI raw file's pixels start right after its 32 bytes; a
// Targa file's after its 18 bytes and the image ID that follows them.
inline constexpr int64_t hsi_header_size = 32;
inline constexpr int64_t targa_header_size = 18;

struct image_format {
    int image_type = 0;  // 0 HSIRAW, 1 PPM, 2 TGA16, 3 TGA24, 4 PNG, 5 Y4M
    int bottom_up = 0;   // 1 when the file's rows run from the bottom line up (Targa only)
};

// "HSIRAW", "PPM", "TGA16", "TGA24", "PNG" or "Y4M".
const char* image_type_name(int image_type);

// Bytes of one pixel in the file: 2 for 15/16-bit Targa, else 3 (PNG rows are
// decoded, see png_frames.h).
int pixel_size(int image_type);

// Bytes of a PPM header, comments included, beyond which it is not read: far
// more than any real header holds, and an end for a file that never ends.
inline constexpr int64_t ppm_header_limit = int64_t{1} << 20;

// What the header of an image file says, and what keeps it from being used.
enum class header_problem {
    none,
    too_short,       // the file ends within the header bytes of its kind
    not_ppm_raw,     // "P" not followed by "6"
    ppm_header_cut,  // the file ends before the maximum value
    ppm_numbers,     // width, height or maximum value is not a number, or not within the header limit
    ppm_depth,       // maximum value other than 255
    targa_variant,   // colour map type not 0 or image type not 2
    targa_depth,     // pixel depth not 15, 16 or 24
    png_header,      // a PNG signature without an image header after it
};
struct image_header {
    header_problem problem = header_problem::none;
    image_format format;  // kind and row order, as far as the header was read
    int width = 0;        // as the file gives them, before any halving
    int height = 0;
};

// Reads the header of an image file of any kind the encoder reads, from where
// the file stands (its start): the first 128 bytes, and a PPM header again from
// byte 0, which needs a seekable file. A PNG header is only looked at, not
// decoded.
image_header read_image_header(std::FILE* file);

// Probes the first frame's file: sets horizontal_size and vertical_size of
// params (halved under quarter resolution), prints "Image type: %s\n" and
// "Image size: %dx%d\n" at verbosity 1 or more, then checks the size. Every
// failure ends the job through fatal_error.
image_format probe_first_image(const std::string& file_name, bool quarter_resolution, int verbosity,
                               coding_params& params);

// The end of every probe: halving under quarter resolution ("quarter
// resolution requires even frame size"), the type and size lines at verbosity
// 1, the size check ("Error reading image size\n"), the size into params.
void settle_picture_size(int width, int height, int image_type, bool quarter_resolution, int verbosity,
                         coding_params& params);

// Reads the next token of a PPM header: tokens are separated by white space,
// and a '#' where white space may stand starts a comment up to the end of the
// line. Exactly one white-space character (or one comment with its line end)
// after the token is consumed. Nothing from byte ppm_header_limit of the
// reader's count on is read: the header ends there. Keeps at most 63 characters of the token; sets
// too_long when there were more. Returns false at the end of the file.
struct ppm_token {
    std::string text;
    bool too_long = false;
};
bool next_ppm_token(byte_reader& reader, std::FILE* file, ppm_token& token);

// Turns one file row into R, G, B bytes per pel, taking every step-th pixel
// (2 under quarter resolution), for width pels. 16-bit Targa words: bits 0-4
// blue, 5-9 green, 10-14 red, each 5-bit value v becoming 8v + 4; bit 15 ignored.
void unpack_row(int image_type, const uint8_t* file_row, int width, int step, uint8_t* rgb);

}  // namespace kavel::input
