// Buffered byte reading for headers and the frame list, and positioned reads
// of pixel rows that pad a short file with 255.
#include "input/file_reading.h"

#include <cstring>

namespace kavel::input {

int next_byte(byte_reader& reader, std::FILE* file)
{
    if (reader.position == reader.length) {
        reader.position = 0;
        reader.length = std::fread(reader.block.data(), 1, reader.block.size(), file);
        if (reader.length == 0) return -1;
    }
    ++reader.consumed;
    return reader.block[reader.position++];
}

void restart(byte_reader& reader, int64_t file_offset)
{
    reader.position = 0;
    reader.length = 0;
    reader.consumed = file_offset;
}

void read_at(std::FILE* file, int64_t offset, uint8_t* out, size_t count, int64_t& file_position)
{
    size_t got = 0;
    if (file && (file_position == offset || fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0)) {
        got = std::fread(out, 1, count, file);
    }
    // A short read leaves the end-of-file flag set; the next read seeks, which clears it.
    file_position = got == count ? offset + static_cast<int64_t>(count) : -1;
    if (got < count) std::memset(out + got, 255, count - got);
}

}  // namespace kavel::input
