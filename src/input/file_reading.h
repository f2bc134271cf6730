// Raw reading of image files and the frame list: opening them, a block
// buffer for headers and names, and reads at an offset in which every byte
// past the end of the file reads as 255.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/file_handle.h"

namespace kavel::input {

// Opens a file for reading as raw bytes; empty when it cannot be opened.
inline file_handle open_for_reading(const std::string& file_name) { return open_file(file_name, "rb"); }

// Hands out the bytes of a file one at a time from blocks read in one go, for
// the few bytes of headers and of the frame list.
struct byte_reader {
    std::array<uint8_t, 4096> block{};
    size_t position = 0;
    size_t length = 0;
    int64_t consumed = 0;  // bytes handed out since the last restart
};

// The next byte, or -1 at the end of the file.
int next_byte(byte_reader& reader, std::FILE* file);

// Forgets the buffered bytes; call after the file has been repositioned.
void restart(byte_reader& reader, int64_t file_offset = 0);

// Reads count bytes from byte offset on. Bytes beyond the end of the file read
// as 255, and so do all of them when there is no file. The read leaves the
// stream position alone, so threads may read one file at the same time.
void read_at(std::FILE* file, int64_t offset, uint8_t* out, size_t count);

}  // namespace kavel::input
