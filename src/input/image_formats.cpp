// Recognising an image file's kind from its first bytes and reading its
// header: picture size, pixel depth and row order.
#include "input/image_formats.h"

#include <climits>
#include <cstring>
#include <utility>

#include "common/fatal_error.h"
#include "common/text_file.h"
#include "input/png_frames.h"

namespace kavel::input {

namespace {

// A byte of a header, or -1 at the end of the file or beyond the header limit.
int header_byte(byte_reader& reader, std::FILE* file)
{
    // Reaching the limit looks just like the end of the file, so every loop here that stops on -1
    // also stops on endless input.
    return reader.consumed < ppm_header_limit ? next_byte(reader, file) : -1;
}

void skip_comment(byte_reader& reader, std::FILE* file)
{
    int c = 0;
    do {
        // The line end is consumed with the comment, so a caller must fetch the next byte itself.
        // A carriage return alone does not end a comment.
        c = header_byte(reader, file);
    } while (c != '\n' && c != -1);
}

// A header number as scanf's %d reads it, but the whole token must be the
// number; the magnitude saturates at INT_MAX so that range checks reject it.
bool parse_header_number(const ppm_token& token, int& value)
{
    const std::string& text = token.text;
    // A token that lost characters is refused, since the kept 63 would give a different number.
    if (token.too_long || text.empty()) return false;
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') ++i;
    // A lone sign has no digits and is not a number.
    if (i == text.size()) return false;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Clamping on each turn keeps the product within long long however many digits follow,
        // while the loop still checks the remaining characters. For example, 99999999999 becomes
        // 2147483647, but 99999999999x is refused.
        if (magnitude > INT_MAX) magnitude = INT_MAX;
    }
    // Zero and negative values pass here; settle_picture_size refuses them as sizes.
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// Width, height and maximum value after the magic word, read again from the start of the file.
void read_ppm_numbers(std::FILE* file, image_header& header)
{
    byte_reader reader;
    ppm_token token;
    int numbers[3] = {};
    // The caller has already read up to 128 bytes, hence the seek back. The first token is the
    // magic word, which the caller has checked, so it is dropped.
    if (fseeko(file, 0, SEEK_SET) != 0 || !next_ppm_token(reader, file, token)) {
        header.problem = header_problem::ppm_header_cut;
        return;
    }
    for (int k = 0; k < 3; ++k) {
        // A false return means either cause; the count of consumed bytes tells them apart.
        if (!next_ppm_token(reader, file, token)) {
            // the end of the file, or a header longer than any real one
            header.problem =
                reader.consumed >= ppm_header_limit ? header_problem::ppm_numbers : header_problem::ppm_header_cut;
            return;
        }
        if (!parse_header_number(token, numbers[k])) {
            header.problem = header_problem::ppm_numbers;
            return;
        }
    }
    // The size is stored only once all three numbers have parsed, so an earlier failure leaves it
    // at 0 x 0.
    header.width = numbers[0];
    header.height = numbers[1];
    if (numbers[2] != 255) header.problem = header_problem::ppm_depth;
}

}  // namespace

const char* image_type_name(int image_type)
{
    // The order must follow the image_type_ constants, which index this table.
    static const char* const names[] = {"HSIRAW", "PPM", "TGA16", "TGA24", "PNG", "Y4M"};
    return image_type >= 0 && image_type < 6 ? names[image_type] : "?";
}

int pixel_size(int image_type)
{
    return image_type == image_type_targa16 ? 2 : 3;
}

bool next_ppm_token(byte_reader& reader, std::FILE* file, ppm_token& token)
{
    constexpr size_t kept = 63;
    token.text.clear();
    token.too_long = false;
    int c = header_byte(reader, file);
    // White space and comments may alternate any number of times before a token, so each comment
    // sends the scan back to white space.
    for (;;) {
        while (is_space(c)) c = header_byte(reader, file);
        if (c != '#') break;
        skip_comment(reader, file);
        c = header_byte(reader, file);
    }
    if (c == -1) return false;
    // A '#' also ends a token: "640#note" followed by a line with "480" gives 640, then 480.
    while (c != -1 && !is_space(c) && c != '#') {
        if (token.text.size() < kept) {
            token.text.push_back(static_cast<char>(c));
        } else {
            // Excess characters are dropped but still consumed, so the next call starts at the
            // next token and not in the middle of this one.
            token.too_long = true;
        }
        c = header_byte(reader, file);
    }
    // c is the one white-space character that ends the token, already consumed,
    // or a comment, which ends the token together with its line end.
    if (c == '#') skip_comment(reader, file);
    return true;
}

image_header read_image_header(std::FILE* file)
{
    // 128 bytes cover every fixed field read below, the furthest being the 32-byte HSI raw header.
    uint8_t head[128] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    image_header header;
    // Kinds with a recognisable start are tested first. Targa has none, so it takes whatever is
    // left, including an empty file, which is then reported as too short.
    if (got >= 6 && std::memcmp(head, "mhwanh", 6) == 0) {
        header.format.image_type = image_type_hsi_raw;
        if (got < static_cast<size_t>(hsi_header_size)) {
            header.problem = header_problem::too_short;
            return header;
        }
        // HSI raw sizes are big-endian: bytes 02 D0 give 2 * 256 + 208 = 720.
        header.width = head[8] << 8 | head[9];
        header.height = head[10] << 8 | head[11];
    } else if (got >= sizeof png_signature && std::memcmp(head, png_signature, sizeof png_signature) == 0) {
        // The size from the first chunk, which must be the image header.
        header.format.image_type = image_type_png;
        // The 24 bytes are the signature (8), the chunk's length (4) and type (4), then width and
        // height (4 each); the type therefore stands at byte 12.
        if (got < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) {
            header.problem = header_problem::png_header;
            return header;
        }
        const auto big_endian = [&](int at) {
            const uint32_t value = uint32_t{head[at]} << 24 | uint32_t{head[at + 1]} << 16 |
                                   uint32_t{head[at + 2]} << 8 | head[at + 3];
            // Values above INT_MAX are clamped so that the conversion to int cannot make them
            // negative.
            return static_cast<int>(value > INT_MAX ? INT_MAX : value);
        };
        header.width = big_endian(16);
        header.height = big_endian(20);
    } else if (got >= 1 && head[0] == 'P') {
        if (got < 2 || head[1] != '6') {
            header.problem = header_problem::not_ppm_raw;
            return header;
        }
        header.format.image_type = image_type_ppm;
        read_ppm_numbers(file, header);
    } else {
        if (got < static_cast<size_t>(targa_header_size)) {
            header.problem = header_problem::too_short;
            return header;
        }
        if (head[1] != 0 || head[2] != 2) {
            header.problem = header_problem::targa_variant;
            return header;
        }
        // Targa sizes are little-endian: bytes 80 02 give 128 + 2 * 256 = 640.
        header.width = head[12] | head[13] << 8;
        header.height = head[14] | head[15] << 8;
        const int depth = head[16];
        if (depth == 15 || depth == 16) {
            header.format.image_type = image_type_targa16;
        } else if (depth == 24) {
            header.format.image_type = image_type_targa24;
        } else {
            header.problem = header_problem::targa_depth;
        }
        // Bit 5 of the descriptor byte is set when the top row comes first; clear means the rows
        // start at the bottom.
        header.format.bottom_up = (head[17] & 0x20) == 0 ? 1 : 0;
    }
    return header;
}

image_format probe_first_image(const std::string& file_name, bool quarter_resolution, int verbosity,
                               coding_params& params)
{
    file_handle file = open_for_reading(file_name);
    if (!file) fatal_error(format_message("Couldn't open %s\n", file_name.c_str()));
    image_header header = read_image_header(file.get());
    png_frame png;
    if (header.problem == header_problem::none && header.format.image_type == image_type_png) {
        // The decoder, not the signature, decides whether the header can be read.
        if (!open_png(png, std::move(file))) {
            fatal_error(format_message("cannot read the PNG header of %s\n", file_name.c_str()));
        }
        header.width = png.width;
        header.height = png.height;
    }
    file.reset();
    // The failing cases have no break: they rely on fatal_error not returning.
    switch (header.problem) {
    case header_problem::none: break;
    case header_problem::too_short:
        fatal_error(format_message("image file %s is shorter than its header\n", file_name.c_str()));
    case header_problem::not_ppm_raw: fatal_error("unsupported PBMPLUS type (not PPM raw)");
    case header_problem::ppm_header_cut:
    case header_problem::ppm_numbers:
        fatal_error(format_message("cannot read width, height and maximum value from the PPM header of %s\n",
                                   file_name.c_str()));
    case header_problem::ppm_depth: fatal_error("depth <> 255 not supported");
    case header_problem::targa_variant: fatal_error("unsupported Targa variant");
    case header_problem::targa_depth: fatal_error("16 and 24 bit Targa only");
    case header_problem::png_header:
        fatal_error(format_message("cannot read the PNG header of %s\n", file_name.c_str()));
    }
    // The size is checked before the row check below, so an unusable size ends the job first.
    settle_picture_size(header.width, header.height, header.format.image_type, quarter_resolution, verbosity,
                        params);
    // Every picture of the job is coded from this one: all its rows must decode.
    if (png.decoder && !png_rows_decode(png)) {
        fatal_error(format_message("cannot decode the PNG image data of %s\n", file_name.c_str()));
    }
    return header.format;
}

void settle_picture_size(int width, int height, int image_type, bool quarter_resolution, int verbosity,
                         coding_params& params)
{
    if (quarter_resolution) {
        // Parity is tested before halving, because the division would silently drop an odd line or
        // column.
        if (width % 2 != 0 || height % 2 != 0) fatal_error("quarter resolution requires even frame size");
        width /= 2;
        height /= 2;
    }
    // Printed before the range check, so a refused size still appears in the output.
    if (verbosity >= 1) {
        std::printf("Image type: %s\n", image_type_name(image_type));
        std::printf("Image size: %dx%d\n", width, height);
    }
    // The limit applies to the coded size: under quarter resolution a file may be up to 8190 pels
    // a side. It also keeps both values within int16_t for the casts below.
    if (width < 1 || width > 4095 || height < 1 || height > 4095) fatal_error("Error reading image size\n");
    params.horizontal_size = static_cast<int16_t>(width);
    params.vertical_size = static_cast<int16_t>(height);
}

void unpack_row(int image_type, const uint8_t* file_row, int width, int step, uint8_t* rgb)
{
    // Skipping happens through the stride: 24-bit pixels with step 2 advance 6 bytes, taking
    // pixels 0, 2, 4 and so on. The row must hold (width - 1) * step + 1 pixels, and rgb needs 3 *
    // width bytes.
    const size_t stride = static_cast<size_t>(pixel_size(image_type) * step);
    const uint8_t* pixel = file_row;
    for (int x = 0; x < width; ++x, pixel += stride, rgb += 3) {
        if (image_type == image_type_targa16) {
            // The word is stored low byte first, and green straddles both bytes. With lo = E0 and
            // hi = 03, green is 3 * 8 + 7 = 31 and becomes 252, while red and blue are 0 and
            // become 4.
            const int lo = pixel[0];
            const int hi = pixel[1];
            rgb[0] = static_cast<uint8_t>(8 * ((hi >> 2) & 0x1F) + 4);
            rgb[1] = static_cast<uint8_t>(8 * ((hi & 3) * 8 + (lo >> 5)) + 4);
            rgb[2] = static_cast<uint8_t>(8 * (lo & 0x1F) + 4);
        } else if (image_type == image_type_targa24) {
            // 24-bit Targa stores blue first, so the outer two bytes are swapped.
            rgb[0] = pixel[2];
            rgb[1] = pixel[1];
            rgb[2] = pixel[0];
        } else {
            rgb[0] = pixel[0];
            rgb[1] = pixel[1];
            rgb[2] = pixel[2];
        }
    }
}

}  // namespace kavel::input
