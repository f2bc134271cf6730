// Macroblock-layer coders. Every code is one table lookup and one put_bits; a
// code and its sign (or the escape with run and level) go out as one value. A
// block's coefficients go through a local word, with room for the block made first.
#include "bitstream/macroblock_coding.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bitstream/vlc_tables.h"
#include "common/fatal_error.h"
#include "kernels/kernel_table.h"

namespace kavel::bitstream {

namespace {

void put_vlc(bit_writer& writer, vlc_entry entry)
{
    put_bits(writer, entry.code, entry.length);
}

// A code ready to write: the bits above bit 5, the length (at most 28) below.
constexpr uint32_t length_bits = dc_code_length_bits;
constexpr uint32_t length_mask = (1u << length_bits) - 1;

// dct_coeff_next with its sign bit for every run 0..63 and level -64..63 at
// [run << 7 | (level + 64)], in the form above; 0 where the pair is escaped.
// Built from the constant tables, so it is ready before it can be used.
constexpr int table_level_offset = 64;
const std::array<uint32_t, 64 * 128> coefficient_codes = [] {
    std::array<uint32_t, 64 * 128> codes{};
    for (size_t run = 0; run < 32; ++run) {
        for (size_t m = 0; m < (run < 2 ? 40u : 5u); ++m) {
            const vlc_entry entry = run < 2 ? coeff_vlc_runs_0_1[run][m] : coeff_vlc_runs_2_31[run - 2][m];
            if (entry.length == 0) continue;
            const auto code = static_cast<uint32_t>(entry.code) << 1;
            const auto length = static_cast<uint32_t>(entry.length + 1);
            const size_t magnitude = m + 1;
            codes[run << 7 | (table_level_offset + magnitude)] = code << length_bits | length;
            codes[run << 7 | (table_level_offset - magnitude)] = (code | 1) << length_bits | length;
        }
    }
    return codes;
}();

// The DC code table (see macroblock_coding.h): d, or d + 2^size - 1 when negative.
dc_code_table dc_codes(const std::array<vlc_entry, 9>& size_vlc)
{
    dc_code_table codes{};
    for (int difference = -255; difference <= 255; ++difference) {
        const auto magnitude = static_cast<unsigned>(std::abs(difference));
        const int size = std::bit_width(magnitude);
        const unsigned differential = difference >= 0 ? magnitude : (1u << size) - 1 - magnitude;
        const vlc_entry entry = size_vlc[static_cast<size_t>(size)];
        const uint32_t code = (static_cast<uint32_t>(entry.code) << size) | differential;
        codes[static_cast<size_t>(difference + 255)] = code << length_bits | static_cast<uint32_t>(entry.length + size);
    }
    return codes;
}

void put_dc(bit_writer& writer, int difference, const dc_code_table& codes)
{
    if (difference < -255 || difference > 255) {
        fatal_error(format_message("DC value out of range (%d)\n", difference));
    }
    const uint32_t code = codes[static_cast<size_t>(difference + 255)];
    put_bits(writer, code >> length_bits, static_cast<int>(code & length_mask));
}

// The escape of run 0..63 and level -255..255 (not 0) as bits and length in the
// form above, or 0 for a level beyond it. Escape: 0000 01, run in 6 bits, then
// the level in 8 bits (two's complement) up to magnitude 127, else 0000 0000 or
// 1000 0000 and the level's low 8 bits.
[[gnu::noinline]] uint64_t escape_code(int run, int level)
{
    if (level < -255 || level > 255) return 0;
    const uint64_t prefix = (uint64_t{coeff_escape_vlc.code} << 6) | static_cast<uint64_t>(run);
    const auto low_byte = static_cast<uint64_t>(level) & 0xFF;
    if (level >= -127 && level <= 127) return ((prefix << 8) | low_byte) << length_bits | 20;
    const uint64_t negative = level < 0 ? 1 : 0;
    return ((prefix << 16) | (negative << 15) | low_byte) << length_bits | 28;
}

// run 0..63 and level not 0: dct_coeff_next or its escape, 0 beyond the escape's levels.
inline uint64_t coefficient_code(int run, int level)
{
    const auto index = static_cast<unsigned>(level + table_level_offset);
    const uint32_t code = index < 128 ? coefficient_codes[static_cast<unsigned>(run) << 7 | index] : 0;
    if (code != 0) [[likely]] return code;
    return escape_code(run, level);
}

[[noreturn]] void coefficient_out_of_range(int run, int level)
{
    fatal_error(format_message("AC value out of range (rl=%d, val=%d)\n", run, level));
}

// The writer's bits and store position in locals, so that they stay in registers
// between codes (through the writer they would be reloaded after every byte store).
struct local_bits {
    uint64_t accumulator;  // as in bit_writer
    int pending_bits;
    uint8_t* data;
    size_t used;
};


// Room for a whole block behind the writer's bytes, so that no code checks.
local_bits take_bits(bit_writer& writer)
{
    while (writer.buffer_used + block_room > writer.buffer.size()) drain_buffer(writer);
    return {writer.accumulator, writer.pending_bits, writer.buffer.data(), writer.buffer_used};
}

// Bits and their count (at most 56). The word is stored after every call, whether
// or not a byte is complete: a branch on that would follow the table loads and miss often.
inline void append_bits(local_bits& bits, uint64_t value, int length)
{
    bits.pending_bits += length;  // at most 7 + 56
    bits.accumulator |= value << (64 - bits.pending_bits);
    uint64_t word = bits.accumulator;
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(bits.data + bits.used, &word, 8);
    const int whole_bits = bits.pending_bits & ~7;
    bits.used += static_cast<size_t>(whole_bits >> 3);
    bits.accumulator <<= whole_bits;  // at most 56
    bits.pending_bits &= 7;
}

// A code in the form above.
inline void append_code(local_bits& bits, uint64_t code)
{
    append_bits(bits, code >> length_bits, static_cast<int>(code & length_mask));
}

// Two codes (at most 28 bits each) joined first, off the accumulator's chain of
// dependent shifts, and appended at once: half as many steps along that chain.
inline void append_codes(local_bits& bits, uint64_t first, uint64_t second)
{
    const int second_length = static_cast<int>(second & length_mask);
    const uint64_t joined = (first >> length_bits) << second_length | (second >> length_bits);
    append_bits(bits, joined, static_cast<int>(first & length_mask) + second_length);
}

void give_back_bits(bit_writer& writer, local_bits bits)
{
    writer.accumulator = bits.accumulator;
    writer.pending_bits = bits.pending_bits;
    writer.buffer_used = bits.used;
}

// A level beyond the codes ends the job with the bits before it written. Taken by
// value, so that the bits of the caller never need an address.
[[gnu::noinline, noreturn]] void fail_in_block(bit_writer& writer, local_bits bits, int run, int level)
{
    give_back_bits(writer, bits);
    coefficient_out_of_range(run, level);
}

}  // namespace

const dc_code_table dc_codes_luminance = dc_codes(dc_size_vlc_luminance);
const dc_code_table dc_codes_chrominance = dc_codes(dc_size_vlc_chrominance);

void put_dc_luminance(bit_writer& writer, int difference)
{
    put_dc(writer, difference, dc_codes_luminance);
}

void put_dc_chrominance(bit_writer& writer, int difference)
{
    put_dc(writer, difference, dc_codes_chrominance);
}

void put_coefficient(bit_writer& writer, int run, int level)
{
    if (run < 0 || run > 63 || level == 0) coefficient_out_of_range(run, level);
    const uint64_t code = coefficient_code(run, level);
    if (code == 0) coefficient_out_of_range(run, level);
    put_bits(writer, static_cast<uint32_t>(code >> length_bits), static_cast<int>(code & length_mask));
}

void put_first_coefficient(bit_writer& writer, int run, int level)
{
    if (run == 0 && (level == 1 || level == -1)) {
        // dct_coeff_first's short form of run 0, level 1: 1s
        put_bits(writer, level < 0 ? 3 : 2, 2);
        return;
    }
    put_coefficient(writer, run, level);
}

void code_coefficients(bit_writer& writer, const block& levels, bool intra)
{
    int position = intra ? 1 : 0;
    // The non-zero levels as a mask in scan order, so that runs come from counting bits.
    uint64_t coded = kernels::active().scan_nonzero_levels(levels) & ~uint64_t{0} << position;

    local_bits bits = take_bits(writer);
    const auto level_at = [&](int scan) -> int { return levels[static_cast<size_t>(zigzag[static_cast<size_t>(scan)])]; };
    if (!intra && coded != 0) {
        const int scan = std::countr_zero(coded);
        coded &= coded - 1;
        const int level = level_at(scan);
        if (scan == 0 && (level == 1 || level == -1)) {
            // dct_coeff_first's short form of run 0, level 1: 1s
            append_code(bits, (level < 0 ? 3u : 2u) << length_bits | 2);
        } else {
            const uint64_t code = coefficient_code(scan, level);
            if (code == 0) [[unlikely]] fail_in_block(writer, bits, scan, level);
            append_code(bits, code);
        }
        position = scan + 1;
    }
    constexpr uint64_t end_code = uint64_t{end_of_block_vlc.code} << length_bits | end_of_block_vlc.length;
    // Codes two at a time; an odd one out goes with the end of block.
    uint64_t last = 0;
    while (coded != 0) {
        const int scan = std::countr_zero(coded);
        coded &= coded - 1;
        const int level = level_at(scan);
        const uint64_t code = coefficient_code(scan - position, level);
        if (code == 0) [[unlikely]] fail_in_block(writer, bits, scan - position, level);
        position = scan + 1;
        if (coded == 0) {
            last = code;
            break;
        }
        const int next_scan = std::countr_zero(coded);
        coded &= coded - 1;
        const int next_level = level_at(next_scan);
        const uint64_t next_code = coefficient_code(next_scan - position, next_level);
        if (next_code == 0) [[unlikely]] {
            append_code(bits, code);  // the bits before the bad level come first
            fail_in_block(writer, bits, next_scan - position, next_level);
        }
        position = next_scan + 1;
        append_codes(bits, code, next_code);
    }
    if (last == 0) {
        append_code(bits, end_code);
    } else {
        append_codes(bits, last, end_code);
    }
    give_back_bits(writer, bits);
}

void code_coefficients_apart(bit_writer& writer, const block& levels, bool intra, bit_writer& spare)
{
    init_bit_writer(spare);
    std::exception_ptr failure;
    try {
        code_coefficients(spare, levels, intra);
    } catch (...) {
        failure = std::current_exception();  // the bits before the bad level are written first, as in a copy
    }
    make_copyable(spare);
    copy_bits(writer, spare, 0, bit_count(spare));
    if (failure) std::rethrow_exception(failure);
}

void code_block(bit_writer& writer, const block& levels, int block_index, bool intra,
                std::array<int16_t, 3>& dc_predictor)
{
    if (intra) code_dc(writer, levels[0], block_index, dc_predictor);
    code_coefficients(writer, levels, intra);
}

void put_address_increment(bit_writer& writer, int increment)
{
    while (increment > 33) {
        put_vlc(writer, macroblock_escape_vlc);
        increment -= 33;
    }
    put_vlc(writer, address_increment_vlc[static_cast<size_t>(increment - 1)]);
}

// The motion_code with its sign and the motion_r of every difference
// -16f..16f-1 of every r_size 0..6 (f = 2^r_size), in the form above, at
// [motion_table_start(r_size) + delta + 16f]; built from the constant tables.
constexpr int largest_r_size = 6;
constexpr int motion_table_start(int r_size) { return 32 * ((1 << r_size) - 1); }
const std::array<uint32_t, motion_table_start(largest_r_size + 1)> motion_codes = [] {
    std::array<uint32_t, motion_table_start(largest_r_size + 1)> codes{};
    for (int r_size = 0; r_size <= largest_r_size; ++r_size) {
        const int f = 1 << r_size;
        for (int delta = -16 * f; delta < 16 * f; ++delta) {
            // Integer widths: int throughout; f is at most 64, so nothing comes near overflow.
            const int t = std::abs(delta) + f - 1;
            const int magnitude = t >> r_size;
            const vlc_entry entry = motion_code_vlc[static_cast<size_t>(magnitude)];
            uint32_t bits = entry.code;
            uint32_t length = entry.length;
            if (magnitude != 0) {
                bits = bits << 1 | (delta < 0 ? 1u : 0u);
                ++length;
                if (r_size != 0) {
                    bits = bits << r_size | static_cast<uint32_t>(t & (f - 1));
                    length += static_cast<uint32_t>(r_size);
                }
            }
            codes[static_cast<size_t>(motion_table_start(r_size) + delta + 16 * f)] = bits << length_bits | length;
        }
    }
    return codes;
}();

void put_motion_component(bit_writer& writer, int delta, int r_size)
{
    const int f = 1 << r_size;
    // Into -16f..16f-1 modulo 32f, as a decoder wraps the reconstructed vector. For any
    // difference of two vectors in range this is the one correction by 32f; a wider
    // value still lands in range instead of reading past the table.
    const int index = (delta + 16 * f) & (32 * f - 1);
    const uint32_t code = motion_codes[static_cast<size_t>(motion_table_start(r_size) + index)];
    put_bits(writer, code >> length_bits, static_cast<int>(code & length_mask));
}

void put_coded_block_pattern(bit_writer& writer, int pattern)
{
    put_vlc(writer, cbp_vlc[static_cast<size_t>(pattern - 1)]);
}

}  // namespace kavel::bitstream
