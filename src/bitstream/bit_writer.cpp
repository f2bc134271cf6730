// The output file of the bit writer: creation, block writes, the final close.
// Every write and the close are checked; a full disc ends the job.
#include "bitstream/bit_writer.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "common/fatal_error.h"

namespace kavel::bitstream {

namespace {

// Bytes handed to the file at once; memory mode starts smaller and grows.
constexpr size_t file_block_size = 64 * 1024;
constexpr size_t memory_start_size = 4 * 1024;
// Room a word store needs behind the last whole byte.
constexpr size_t store_slack = 8;

[[noreturn]] void write_failed(const bit_writer& writer)
{
    fatal_error(format_message("Couldn't write %s\n", writer.file_name.c_str()));
}

void write_buffer(bit_writer& writer)
{
    if (writer.buffer_used == 0) return;
    if (std::fwrite(writer.buffer.data(), 1, writer.buffer_used, writer.file.get()) != writer.buffer_used) {
        write_failed(writer);
    }
    writer.flushed_bytes += static_cast<uint32_t>(writer.buffer_used);
    writer.buffer_used = 0;
}

void start_output(bit_writer& writer, const std::string& file_name)
{
    // The writer does its own blocking; unbuffered, a failing write is seen at once.
    std::setvbuf(writer.file.get(), nullptr, _IONBF, 0);
    writer.file_name = file_name;
    writer.buffer.assign(file_block_size + store_slack, 0);
    writer.buffer_used = 0;
}

}  // namespace

void open_output(bit_writer& writer, const std::string& file_name)
{
    writer.file = open_file(file_name, "wb");
    if (!writer.file) fatal_error(format_message("Couldn't create %s\n", file_name.c_str()));
    start_output(writer, file_name);
}

void open_output_descriptor(bit_writer& writer, int descriptor, const std::string& display_name)
{
    const int own = dup(descriptor);
    if (own >= 0) writer.file.reset(fdopen(own, "wb"));
    if (!writer.file && own >= 0 && errno == ENOMEM) out_of_memory();
    if (!writer.file) {
        if (own >= 0) close(own);
        fatal_error(format_message("Couldn't create %s\n", display_name.c_str()));
    }
    start_output(writer, display_name);
}

void open_output_stream(bit_writer& writer, std::FILE* file, const std::string& display_name)
{
    writer.file.reset(file);
    if (!writer.file) fatal_error(format_message("Couldn't create %s\n", display_name.c_str()));
    start_output(writer, display_name);
}

void init_bit_writer(bit_writer& writer)
{
    if (writer.file) {
        // Whole bytes already belong to the file; only a partial byte is dropped.
        write_buffer(writer);
    } else {
        // Memory mode starts over in the buffer it has.
        if (writer.buffer.size() < memory_start_size + store_slack) {
            writer.buffer.assign(memory_start_size + store_slack, 0);
        }
        writer.buffer_used = 0;
    }
    writer.flushed_bytes = 0;
    writer.accumulator = 0;
    writer.pending_bits = 0;
}

void drain_buffer(bit_writer& writer)
{
    if (writer.file && !writer.holding) {
        write_buffer(writer);
    } else {
        writer.buffer.resize(std::max(2 * writer.buffer.size(), memory_start_size + store_slack));
    }
}

void flush_output(bit_writer& writer)
{
    if (writer.file) write_buffer(writer);
}

void make_copyable(bit_writer& writer)
{
    // a store leaves up to 4 bytes of its word behind buffer_used; a load needs 8
    if (writer.buffer_used + store_slack > writer.buffer.size()) drain_buffer(writer);
}

bit_mark hold_output(bit_writer& writer)
{
    flush_output(writer);
    writer.holding = true;
    return {writer.buffer_used, writer.accumulator, writer.pending_bits};
}

void rewind_output(bit_writer& writer, const bit_mark& mark)
{
    // The bytes behind buffer_used are rewritten by the next store, which puts the
    // whole accumulator word there.
    writer.buffer_used = mark.buffer_used;
    writer.accumulator = mark.accumulator;
    writer.pending_bits = mark.pending_bits;
}

void release_output(bit_writer& writer)
{
    writer.holding = false;
}

void align_bits(bit_writer& writer)
{
    put_bits(writer, 0, (8 - writer.pending_bits) & 7);
}

const std::vector<uint8_t>& written_bytes(const bit_writer& writer)
{
    const auto used = static_cast<std::ptrdiff_t>(writer.buffer_used);
    writer.bytes_view.assign(writer.buffer.begin(), writer.buffer.begin() + used);
    return writer.bytes_view;
}

void close_output(bit_writer& writer)
{
    if (!writer.file) return;
    // A partial byte is never written: the sequence end code leaves none.
    write_buffer(writer);
    std::FILE* file = writer.file.release();
    if (std::fclose(file) != 0) write_failed(writer);
}

}  // namespace kavel::bitstream
