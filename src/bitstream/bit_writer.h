// Bit output of the MPEG-1 video stream: values of 0..32 bits, most significant
// bit first, packed into bytes most significant bit first. Bits gather in a
// 64-bit word; whole bytes go to a block buffer, and full blocks to the file.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_handle.h"

namespace kavel::bitstream {

struct bit_writer {
    // Bits not yet stored as bytes: the top pending_bits bits of accumulator, oldest
    // first; every lower bit is 0. Between calls pending_bits is 0..7.
    uint64_t accumulator = 0;
    int pending_bits = 0;

    // Whole bytes not yet handed to the file (in memory mode: every byte since
    // init_bit_writer) are buffer[0, buffer_used). Each store writes a full word,
    // so the buffer keeps at least 8 bytes free behind buffer_used.
    std::vector<uint8_t> buffer;
    size_t buffer_used = 0;

    // Bytes handed to the file since init_bit_writer; with buffer_used and
    // pending_bits it gives bit_count.
    uint32_t flushed_bytes = 0;

    // While set, nothing goes to the file: the buffer grows, so that what was written
    // since hold_output can be taken back. The bytes before the mark went to the file
    // at hold_output, so the buffer holds what follows it and no more.
    bool holding = false;

    // The output stream; none in memory mode.
    file_handle file;
    std::string file_name;

    // What written_bytes last returned; a copy, so that reading it never changes the writer.
    mutable std::vector<uint8_t> bytes_view;
};

void open_output(bit_writer& writer, const std::string& file_name);
// The same on an open descriptor (a duplicate is taken); messages name it display_name.
void open_output_descriptor(bit_writer& writer, int descriptor, const std::string& display_name);
// The same on an open file, which the writer takes over.
void open_output_stream(bit_writer& writer, std::FILE* file, const std::string& display_name);
void init_bit_writer(bit_writer& writer);
void align_bits(bit_writer& writer);
const std::vector<uint8_t>& written_bytes(const bit_writer& writer);
void close_output(bit_writer& writer);

// A point in the stream to come back to: everything written after it can be taken back
// until release_output. The whole bytes before it are final and go to the file first.
struct bit_mark {
    size_t buffer_used = 0;
    uint64_t accumulator = 0;
    int pending_bits = 0;
};
bit_mark hold_output(bit_writer& writer);
void rewind_output(bit_writer& writer, const bit_mark& mark);
void release_output(bit_writer& writer);

// Makes room behind buffer_used: hands the buffer to the file, or grows it in memory mode.
void drain_buffer(bit_writer& writer);

// Hands the whole bytes so far to the file (in memory mode nothing), so that they
// reach it, or a pipe, while the job goes on; the partial byte stays pending.
void flush_output(bit_writer& writer);

// A memory writer's bits made readable by copy_bits, which loads whole words:
// room for one behind its last byte.
void make_copyable(bit_writer& writer);

// Appends the low n bits of value (n 0..32), bit n-1 first; higher bits of value are ignored.
// 64-bit word: at most 7 pending bits plus 32 new ones, so nothing is ever shifted out.
// The writer's fields are updated before the word store, which could alias them
// and would make the compiler load them again.
inline void put_bits(bit_writer& writer, uint32_t value, int n)
{
    if (writer.buffer_used + 8 > writer.buffer.size()) drain_buffer(writer);
    // Left-align the n bits in 32, dropping the ignored high bits; both shifts stay below 64.
    const uint64_t aligned = (static_cast<uint64_t>(value) << (32 - n)) & 0xFFFFFFFFu;
    const uint64_t accumulator = writer.accumulator | aligned << (32 - writer.pending_bits);
    const int pending_bits = writer.pending_bits + n;
    const size_t used = writer.buffer_used;
    uint8_t* const out = writer.buffer.data() + used;

    const int whole_bits = pending_bits & ~7;
    writer.buffer_used = used + static_cast<size_t>(whole_bits >> 3);
    writer.accumulator = accumulator << whole_bits;
    writer.pending_bits = pending_bits & 7;

    uint64_t word = accumulator;
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(out, &word, 8);
}

// Bits written elsewhere, in memory mode: count bits of source from bit first on.
// Up to 56 go into the word at once (with at most 7 pending, nothing is shifted
// out), so that a block's coefficients are mostly one step. source must have been
// left by make_copyable. The writer's state stays in locals during the copy.
inline void copy_bits(bit_writer& writer, const bit_writer& source, uint64_t first, uint64_t count)
{
    const uint8_t* const bytes = source.buffer.data();
    uint64_t accumulator = writer.accumulator;
    int pending_bits = writer.pending_bits;
    uint8_t* data = writer.buffer.data();
    size_t used = writer.buffer_used;
    size_t size = writer.buffer.size();
    while (count > 0) {
        uint64_t word;
        std::memcpy(&word, bytes + (first >> 3), 8);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        const int n = count < 56 ? static_cast<int>(count) : 56;
        // the n bits from first, left-aligned; the 57th bit on is cleared
        word = (word << (first & 7)) & (~uint64_t{0} << (64 - n));
        accumulator |= word >> pending_bits;
        pending_bits += n;

        if (used + 8 > size) {
            writer.buffer_used = used;
            drain_buffer(writer);
            data = writer.buffer.data();
            used = writer.buffer_used;
            size = writer.buffer.size();
        }
        uint64_t out = accumulator;
        if constexpr (std::endian::native == std::endian::little) out = __builtin_bswap64(out);
        std::memcpy(data + used, &out, 8);

        const int whole_bits = pending_bits & ~7;
        used += static_cast<size_t>(whole_bits >> 3);
        // whole_bits may be 64 only if pending reached 64, which n <= 56 rules out
        accumulator <<= whole_bits;
        pending_bits &= 7;
        first += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
    }
    writer.accumulator = accumulator;
    writer.pending_bits = pending_bits;
    writer.buffer_used = used;
}

// Bits written since init_bit_writer, counted in 32 bits like the stream's
// statistics; wraps after 512 MB.
inline uint32_t bit_count(const bit_writer& writer)
{
    return 8 * (writer.flushed_bytes + static_cast<uint32_t>(writer.buffer_used)) +
           static_cast<uint32_t>(writer.pending_bits);
}

}  // namespace kavel::bitstream
