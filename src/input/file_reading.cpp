// Buffered byte reading for headers and the frame list, and positioned reads
// of pixel rows that pad a short file with 255.
#include "input/file_reading.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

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

void read_at(std::FILE* file, int64_t offset, uint8_t* out, size_t count)
{
    const int descriptor = file ? fileno(file) : -1;
    size_t got = 0;
    while (descriptor >= 0 && got < count) {
        const ssize_t n = pread(descriptor, out + got, count - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < count) std::memset(out + got, 255, count - got);
}

}  // namespace kavel::input
