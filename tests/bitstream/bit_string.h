// Streams as text of '0' and '1' for the bitstream tests: expected codes are
// written as the standard prints them, blanks allowed between groups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bitstream/bit_writer.h"

namespace kavel::bitstream::testing {

inline std::string without_blanks(std::string_view bits)
{
    std::string text;
    for (const char c : bits) {
        if (c != ' ') text += c;
    }
    return text;
}

// Bytes of a bit text, the last byte filled up with zeros.
inline std::vector<uint8_t> bytes_of_bits(std::string_view bits)
{
    const std::string text = without_blanks(bits);
    std::vector<uint8_t> bytes((text.size() + 7) / 8, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '1') bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (0x80 >> (i % 8)));
    }
    return bytes;
}

inline std::string bits_of_bytes(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (const uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) text += ((byte >> bit) & 1) ? '1' : '0';
    }
    return text;
}

// Every bit a memory writer holds, the partial last byte included. Aligns the writer.
inline std::string written_bits(bit_writer& writer)
{
    const uint32_t count = bit_count(writer);
    align_bits(writer);
    return bits_of_bytes(written_bytes(writer)).substr(0, count);
}

inline std::vector<uint8_t> hex_bytes(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (const char c : hex) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

}  // namespace kavel::bitstream::testing
