// The -t template: parsing, and the frame names it makes, against snprintf
// with the conversion rebuilt from what was parsed. The first four input bytes
// are one frame number to format besides a fixed set; the rest is the template.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/fatal_error.h"
#include "input/frame_template.h"
#include "fuzz_support.h"

using namespace kavel;

namespace {

std::string printf_spec(const input::int_conversion& number)
{
    std::string spec = "%";
    if (number.left_justify) spec += '-';
    if (number.plus_sign) spec += '+';
    if (number.space_sign) spec += ' ';
    if (number.alternate) spec += '#';
    if (number.zero_pad) spec += '0';
    if (number.width > 0) spec += std::to_string(number.width);
    if (number.precision >= 0) spec += "." + std::to_string(number.precision);
    spec += number.conversion;
    return spec;
}

std::string printf_formatted(const std::string& spec, int value)
{
    char text[600];
    const char conversion = spec.back();
    int length = 0;
    if (conversion == 'd' || conversion == 'i') {
        length = std::snprintf(text, sizeof text, spec.c_str(), value);
    } else {
        length = std::snprintf(text, sizeof text, spec.c_str(), static_cast<unsigned>(value));
    }
    fuzz::require(length >= 0 && static_cast<size_t>(length) < sizeof text, "snprintf failed");
    return std::string(text, static_cast<size_t>(length));
}

// The literal text of a template: every % doubled.
std::string escaped(const std::string& literal)
{
    std::string text;
    for (const char c : literal) {
        text += c;
        if (c == '%') text += '%';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    int32_t chosen = 0;
    std::memcpy(&chosen, data, 4);
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

    input::frame_template parsed;
    try {
        parsed = input::parse_frame_template(text);
    } catch (const fatal_exit& failure) {
        fuzz::require(failure.message.rfind("invalid template ", 0) == 0, "unexpected template message");
        return 0;
    }
    const input::int_conversion& number = parsed.number;
    fuzz::require(number.width >= 0 && number.width <= input::max_template_field, "width out of range");
    fuzz::require(number.precision >= -1 && number.precision <= input::max_template_field, "precision out of range");

    const std::string spec = printf_spec(number);
    for (const int value : {0, 1, -1, 7, 255, 4096, INT_MAX, INT_MIN, static_cast<int>(chosen)}) {
        const std::string ours = input::format_conversion(number, value);
        fuzz::require(ours == printf_formatted(spec, value), "frame number formatted unlike printf");
        fuzz::require(input::frame_file_name(parsed, value) == parsed.prefix + ours + parsed.suffix,
                      "frame name is not prefix, number, suffix");
    }

    // What was parsed, written back as a template, parses to the same.
    const input::frame_template again =
        input::parse_frame_template(escaped(parsed.prefix) + spec + escaped(parsed.suffix));
    fuzz::require(again.prefix == parsed.prefix && again.suffix == parsed.suffix &&
                      printf_spec(again.number) == spec,
                  "template does not survive being written back");
    return 0;
}
