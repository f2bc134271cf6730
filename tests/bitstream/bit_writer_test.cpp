// The bit writer: packed bytes and bit counts for known values, random values
// against a bit-by-bit model in memory and in a file, and write failures.
#include "bitstream/bit_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bit_string.h"
#include "common/fatal_error.h"
#include "support/test_support.h"

namespace kavel::bitstream {
namespace {

using testing::hex_bytes;

// One instruction for the writer under test. With n from 0 to 32 the low n bits of value are put;
// any negative n aligns instead and leaves value unused.
struct put_step {
    uint32_t value;
    int n;  // -1: align_bits
};

// The steps run in order on a fresh writer with no output file. bytes is hex text for hex_bytes
// and lists completed bytes only, so bits can exceed eight times their number: {5, 3} alone
// expects no bytes but a count of 3.
struct writer_case {
    const char* behaviour;
    std::vector<put_step> steps;
    const char* bytes;
    uint32_t bits;
};

class writer_examples : public ::testing::TestWithParam<writer_case> {};

TEST_P(writer_examples, bytes_and_bit_count)
{
    const writer_case& example = GetParam();
    bit_writer writer;
    init_bit_writer(writer);
    for (const put_step& step : example.steps) {
        if (step.n < 0) {
            align_bits(writer);
        } else {
            put_bits(writer, step.value, step.n);
        }
    }
    EXPECT_EQ(written_bytes(writer), hex_bytes(example.bytes));
    EXPECT_EQ(bit_count(writer), example.bits);
}

// 5 in 3 bits is 101, which alignment fills up to 10100000, A0; 0xFFFFFFF5 has the same low three
// bits and must give the same byte. The straddling case puts 33 ones and 7 zeros, 40 bits in all:
// four FF and then 80. The behaviour text becomes the test's name, so it must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    bit_writer, writer_examples,
    ::testing::Values(writer_case{"fresh_writer_aligns_to_nothing", {{0, -1}}, "", 0},
                      writer_case{"start_code_in_32_bits", {{0x1B3, 32}}, "00 00 01 B3", 32},
                      writer_case{"align_pads_with_zeros", {{5, 3}, {0, -1}}, "A0", 8},
                      writer_case{"pending_bits_count_before_reaching_a_byte", {{5, 3}}, "", 3},
                      writer_case{"bits_above_n_are_ignored", {{0xFFFFFFFF, 16}}, "FF FF", 16},
                      writer_case{"high_garbage_with_short_count", {{0xFFFFFFF5, 3}, {0, -1}}, "A0", 8},
                      writer_case{"zero_count_writes_nothing", {{0xFFFFFFFF, 0}, {1, 1}, {0, 0}, {0, -1}}, "80", 8},
                      writer_case{"align_on_a_boundary_writes_nothing", {{0xAB, 8}, {0, -1}, {0, -1}}, "AB", 8},
                      writer_case{"values_straddle_bytes", {{1, 1}, {0xFFFFFFFF, 32}, {0, 7}}, "FF FF FF FF 80", 40}),
    [](const auto& info) { return std::string(info.param.behaviour); });

// A bit-by-bit model of the stream, to compare the word-wise writer against.
struct reference_stream {
    // Includes the begun last byte, its unset bits zero, so there is one byte for every 8 bits or
    // part of 8.
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    // Takes the bits from n - 1 down to 0 and starts a zero byte whenever the count stands on a
    // byte boundary. put(5, 3) on an empty stream sets 0x80 and 0x20, giving A0 and a count of 3;
    // n = 0 changes nothing.
    void put(uint32_t value, int n)
    {
        for (int bit = n - 1; bit >= 0; --bit) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((value >> bit) & 1) bytes.back() = static_cast<uint8_t>(bytes.back() | (0x80 >> (bits % 8)));
            ++bits;
        }
    }
    // Leaves out a begun last byte, as written_bytes does for a writer that was not aligned: 11
    // bits give one byte.
    std::vector<uint8_t> whole_bytes() const { return {bytes.begin(), bytes.begin() + bits / 8}; }
};

// Random values and counts 0..32, long enough to cross many file blocks.
std::vector<put_step> random_steps(size_t count)
{
    // The fixed seed gives the same steps on every run, so a failure can be repeated, and a
    // shorter list is the beginning of a longer one.
    std::mt19937 random(1234);
    std::vector<put_step> steps(count);
    for (put_step& step : steps) {
        step.value = static_cast<uint32_t>(random());
        // The value keeps its bits above n, so the random tests also check that put_bits ignores
        // them.
        step.n = static_cast<int>(random() % 33);
    }
    return steps;
}

TEST(bit_writer, random_values_match_bit_by_bit_model_in_memory)
{
    bit_writer writer;
    init_bit_writer(writer);
    reference_stream model;
    for (const put_step& step : random_steps(20000)) {
        put_bits(writer, step.value, step.n);
        model.put(step.value, step.n);
        // Checked after every step, so the test stops at the first put that goes wrong.
        ASSERT_EQ(bit_count(writer), model.bits);
    }
    EXPECT_EQ(written_bytes(writer), model.whole_bytes());
}

TEST(bit_writer, random_values_match_bit_by_bit_model_in_file)
{
    kavel::testing::scratch_dir scratch;
    const std::string name = scratch.file("out.mpg");
    bit_writer writer;
    open_output(writer, name);
    init_bit_writer(writer);
    reference_stream model;
    for (const put_step& step : random_steps(150000)) {
        put_bits(writer, step.value, step.n);
        model.put(step.value, step.n);
    }
    align_bits(writer);
    // The outer modulo makes the padding 0 on a byte boundary, where 8 - 0 would add a whole byte;
    // with 3 bits pending it is 5.
    model.put(0, (8 - static_cast<int>(model.bits % 8)) % 8);
    EXPECT_EQ(bit_count(writer), model.bits);
    // Guards the test's own premise: 150000 steps of 16 bits on average make about 300000 bytes,
    // against the 262144 asked for here. Far fewer steps would fail.
    ASSERT_GT(model.bytes.size(), 4u * 64 * 1024) << "several file blocks";
    close_output(writer);
    EXPECT_EQ(kavel::testing::read_file(name), model.bytes);
}

// Held spans, as the constant rate codes pictures: each is written, taken back and
// written again. What comes before a hold is in the file once it is made, a flush
// hands over the span, and the buffer never holds more than about one span.
TEST(bit_writer, held_spans_reach_the_file_and_the_buffer_keeps_one_at_most)
{
    kavel::testing::scratch_dir scratch;
    const std::string name = scratch.file("out.mpg");
    bit_writer writer;
    open_output(writer, name);
    init_bit_writer(writer);
    reference_stream model;
    // The 40 spans use 50 + 2000 + 2000 steps each, 162000 in all, so the cursor next stays inside
    // the list.
    const std::vector<put_step> steps = random_steps(170000);
    size_t next = 0;
    // Puts the next count steps and moves the shared cursor on, so the steps after a rewind differ
    // from those taken back. Without a model to follow, the bits go to the writer alone.
    const auto put_some = [&](size_t count, reference_stream* follow) {
        for (size_t end = next + count; next < end; ++next) {
            put_bits(writer, steps[next].value, steps[next].n);
            if (follow) follow->put(steps[next].value, steps[next].n);
        }
    };
    for (int span = 0; span < 40; ++span) {
        put_some(50, &model);
        const bit_mark mark = hold_output(writer);
        // The file holds whole bytes only, hence the division: up to 7 bits of the model may still
        // be pending in the writer.
        EXPECT_EQ(std::filesystem::file_size(name), model.bits / 8) << "span " << span;
        put_some(2000, nullptr);  // taken back
        // The model never saw the 2000 steps before this, so any of their bits left behind would
        // shift or spoil the final comparison.
        rewind_output(writer, mark);
        put_some(2000, &model);
        release_output(writer);
        flush_output(writer);
        EXPECT_EQ(std::filesystem::file_size(name), model.bits / 8) << "span " << span;
    }
    // Spans of about 4 KB, 160 KB in all: the buffer stayed one file block.
    EXPECT_LE(writer.buffer.size(), 64u * 1024 + 8);
    align_bits(writer);
    model.put(0, (8 - static_cast<int>(model.bits % 8)) % 8);
    close_output(writer);
    EXPECT_EQ(kavel::testing::read_file(name), model.bytes);
}

// Runs of another writer's bits, at every offset and of lengths across the
// 56-bit step, between values of their own, land as if each bit were put.
TEST(bit_writer, copied_bits_match_bit_by_bit_model)
{
    std::mt19937 random(77);
    bit_writer source;
    init_bit_writer(source);
    reference_stream source_model;
    for (const put_step& step : random_steps(3000)) {
        put_bits(source, step.value, step.n);
        source_model.put(step.value, step.n);
    }
    // Comes after the last put to the source and before the first copy from it.
    make_copyable(source);
    // Reads one bit of the source, counted from the top of each byte: at = 10 is in byte 1,
    // shifted down by 5.
    const auto source_bit = [&](uint32_t at) { return (source_model.bytes[at / 8] >> (7 - at % 8)) & 1; };

    bit_writer writer;
    init_bit_writer(writer);
    reference_stream model;
    for (int copy = 0; copy < 4000; ++copy) {
        // Odd copies have 0 to 39 bits and stay under one step; even ones have up to 299 and can
        // need several.
        const uint32_t count = static_cast<uint32_t>(random() % (copy % 2 ? 40 : 300));
        // The + 1 lets a run end exactly at the source's last bit: with 100 bits and a count of
        // 40, first is 0 to 60.
        const uint32_t first = static_cast<uint32_t>(random() % (source_model.bits - count + 1));
        copy_bits(writer, source, first, count);
        for (uint32_t at = first; at < first + count; ++at) model.put(source_bit(at), 1);
        const auto value = static_cast<uint32_t>(random());
        // 0 to 8 bits between copies keep changing the destination's offset within a byte; 0 puts
        // two copies back to back.
        const int n = static_cast<int>(random() % 9);
        put_bits(writer, value, n);
        model.put(value, n);
        ASSERT_EQ(bit_count(writer), model.bits);
    }
    // the source's last bits, which sit in its accumulator word only
    copy_bits(writer, source, source_model.bits - 5, 5);
    for (uint32_t at = source_model.bits - 5; at < source_model.bits; ++at) model.put(source_bit(at), 1);
    EXPECT_EQ(written_bytes(writer), model.whole_bytes());
}

TEST(bit_writer, init_counts_from_zero_again)
{
    bit_writer writer;
    init_bit_writer(writer);
    // Leaves two whole bytes and the four bits 0101 pending. The second init must drop both, or
    // the C0 expected below would have other bits in front of it.
    put_bits(writer, 0x12345, 20);
    init_bit_writer(writer);
    EXPECT_EQ(bit_count(writer), 0u);
    EXPECT_TRUE(written_bytes(writer).empty());
    put_bits(writer, 0xC, 4);
    align_bits(writer);
    EXPECT_EQ(written_bytes(writer), hex_bytes("C0"));
}

// Runs the action and returns the message of the fatal_exit it throws. An action that returns
// normally yields a text that matches no expected message, so a missing failure shows up as a
// plain mismatch; other exceptions pass through.
std::string fatal_message_of(const auto& action)
{
    try {
        action();
    } catch (const fatal_exit& failure) {
        return failure.message;
    }
    return "no fatal error";
}

TEST(bit_writer, uncreatable_file_is_fatal)
{
    kavel::testing::scratch_dir scratch;
    // The directory "missing" is not made here, so the file cannot be created in it.
    const std::string name = scratch.file("missing/out.mpg");
    bit_writer writer;
    EXPECT_EQ(fatal_message_of([&] { open_output(writer, name); }), "Couldn't create " + name + "\n");
}

TEST(bit_writer, full_disc_is_fatal_while_writing)
{
    bit_writer writer;
    // On Linux this device opens normally and fails each write as if the disc were full, so only
    // handing over data can raise the error.
    open_output(writer, "/dev/full");
    init_bit_writer(writer);
    const auto write_a_megabyte = [&] {
        for (int i = 0; i < 256 * 1024; ++i) put_bits(writer, 0xDEADBEEF, 32);
        close_output(writer);
    };
    EXPECT_EQ(fatal_message_of(write_a_megabyte), "Couldn't write /dev/full\n");
}

TEST(bit_writer, full_disc_is_fatal_at_close)
{
    bit_writer writer;
    open_output(writer, "/dev/full");
    init_bit_writer(writer);
    // Outside the checked action: a failure raised already by this put would escape and fail the
    // test.
    put_bits(writer, 0x1B7, 32);
    EXPECT_EQ(fatal_message_of([&] { close_output(writer); }), "Couldn't write /dev/full\n");
}

TEST(bit_writer, close_hands_every_whole_byte_to_the_file)
{
    kavel::testing::scratch_dir scratch;
    const std::string name = scratch.file("out.mpg");
    bit_writer writer;
    open_output(writer, name);
    init_bit_writer(writer);
    put_bits(writer, 0x1B7, 32);
    put_bits(writer, 0x5, 3);  // never completed, so never written
    close_output(writer);
    EXPECT_EQ(kavel::testing::read_file(name), hex_bytes("00 00 01 B7"));
}

}  // namespace
}  // namespace kavel::bitstream
