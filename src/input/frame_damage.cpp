// Whether a frame file is damaged, and the one place that reports it.
#include "input/frame_damage.h"

#include <sys/stat.h>

#include <cstring>

#include "input/image_formats.h"

namespace kavel::input {

// Asks the open stream, not the name, so a pipe, device or directory gives false, as does a
// failing fstat.
bool is_regular_file(std::FILE* file)
{
    struct stat info {};
    return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// Moves the stream position. A file under 12 bytes fails at the seek, and bytes after the end
// chunk make the answer false.
bool ends_with_png_end_chunk(std::FILE* file)
{
    // length 0, "IEND", and the checksum of "IEND"
    static const uint8_t end_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    uint8_t tail[12] = {};
    return fseeko(file, -12, SEEK_END) == 0 && std::fread(tail, 1, 12, file) == 12 &&
           std::memcmp(tail, end_chunk, 12) == 0;
}

}  // namespace

// Returns null for a frame that matches the source, otherwise the first reason found: kind is
// tested before size, and size before length, since the length expected holds only for a picture
// of the same layout. The stream position is not restored.
const char* frame_damage(const frame_source& source, int64_t pixel_data_offset, std::FILE* file)
{
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return damage_not_regular;
    if (fseeko(file, 0, SEEK_SET) != 0) return damage_not_regular;
    const image_header header = read_image_header(file);
    switch (header.problem) {
    case header_problem::none: break;
    case header_problem::too_short:
    case header_problem::ppm_header_cut: return damage_shorter;
    default: return damage_kind;
    }
    if (header.format.image_type != source.format.image_type || header.format.bottom_up != source.format.bottom_up) {
        return damage_kind;
    }
    if (header.width != source.file_width || header.height != source.file_height) return damage_size;
    // A PNG file's length says nothing, its rows are compressed; but a whole one
    // ends with its IEND chunk.
    if (source.format.image_type == image_type_png && !ends_with_png_end_chunk(file)) return damage_shorter;
    // With an offset of 54 and 480 rows of 2160 bytes the file must reach 1036854 bytes. A longer
    // one passes; in a shorter one read_at would fill the missing pixels with 255 without a word.
    const int64_t picture_end = pixel_data_offset + source.file_row_bytes * source.file_height;
    if (source.format.image_type != image_type_png && static_cast<int64_t>(info.st_size) < picture_end) {
        return damage_shorter;
    }
    return nullptr;
}

void report_damaged_frame(frame_source& source, const std::string& file_name, const char* reason)
{
    // Puts pending normal output ahead of the message when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "frame %s: %s\n", file_name.c_str(), reason);
    ++source.damaged_frames;
}

void report_decoding_damage(frame_source& source, const open_image& image)
{
    // A picture that already carries a damage reason is left out, so a decoding failure does not
    // count it again here.
    if (!image.damage && image.png.failed) report_damaged_frame(source, image.name, damage_image_data);
}

}  // namespace kavel::input
