// Checking a -t template and formatting it with a frame number.
#include "input/frame_template.h"

#include <algorithm>
#include <cstring>

#include "common/fatal_error.h"

namespace kavel::input {

namespace {

[[noreturn]] void reject(const std::string& text, const char* reason)
{
    // The template is passed as an argument for %s, so percent signs in it are printed and not
    // taken as conversions.
    fatal_error(format_message("invalid template %s: %s\n", text.c_str(), reason));
}

// strchr finds the NUL that ends its set too, and the template is a
// std::string that may hold one.
bool is_one_of(const char* set, char c)
{
    return c != '\0' && std::strchr(set, c) != nullptr;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a run of digits; values saturate just above the limit.
int read_field(const std::string& text, size_t& i)
{
    int value = 0;
    while (i < text.size() && is_digit(text[i])) {
        // Growth stops once the value is above 255, so it cannot overflow: "99999" runs through 9,
        // 99 and stays at 999. The remaining digits are still stepped over, leaving i behind the
        // field. No digits at all give 0.
        if (value <= max_template_field) value = value * 10 + (text[i] - '0');
        ++i;
    }
    return value;
}

}  // namespace

// Text goes to the prefix until a conversion has been read and to the suffix afterwards.
// "a%%b%03d.ppm" gives the prefix "a%b", zero padding with width 3, and the suffix ".ppm".
frame_template parse_frame_template(const std::string& text)
{
    frame_template parsed;
    bool have_conversion = false;
    size_t i = 0;
    while (i < text.size()) {
        std::string& literal = have_conversion ? parsed.suffix : parsed.prefix;
        if (text[i] != '%') {
            literal.push_back(text[i++]);
            continue;
        }
        ++i;
        if (i < text.size() && text[i] == '%') {
            literal.push_back('%');
            ++i;
            continue;
        }
        if (have_conversion) reject(text, "more than one conversion");
        int_conversion& number = parsed.number;
        // Flags are read before the width, so the 0 of %03d is a flag and only the 3 is the width.
        for (; i < text.size() && is_one_of("-+ #0", text[i]); ++i) {
            switch (text[i]) {
            case '-': number.left_justify = true; break;
            case '+': number.plus_sign = true; break;
            case ' ': number.space_sign = true; break;
            case '#': number.alternate = true; break;
            default: number.zero_pad = true; break;
            }
        }
        number.width = read_field(text, i);
        if (i < text.size() && text[i] == '.') {
            ++i;
            // A dot without digits gives precision 0, as in printf, which differs from the -1 of
            // no dot.
            number.precision = read_field(text, i);
        }
        if (number.width > max_template_field || number.precision > max_template_field) {
            reject(text, "field width or precision above 255");
        }
        // A lone % at the end arrives here with i at the size of the text, hence the length test
        // before the character is looked at.
        if (i == text.size() || !is_one_of("diuoxX", text[i])) {
            reject(text, "frames are numbered only by %d, %i, %u, %o, %x or %X with flags, width and precision");
        }
        number.conversion = text[i++];
        have_conversion = true;
    }
    if (!have_conversion) reject(text, "no frame number conversion such as %d");
    return parsed;
}

std::string format_conversion(const int_conversion& conversion, int value)
{
    const char c = conversion.conversion;
    const bool is_signed = c == 'd' || c == 'i';
    const bool hexadecimal = c == 'x' || c == 'X';
    unsigned magnitude = static_cast<unsigned>(value);
    std::string sign;
    if (is_signed && value < 0) {
        sign.push_back('-');
        // Negating as unsigned also works for the lowest int: -2147483648 gives the magnitude
        // 2147483648, which no int can hold.
        magnitude = 0u - magnitude;
    } else if (is_signed && conversion.plus_sign) {
        sign.push_back('+');
    } else if (is_signed && conversion.space_sign) {
        sign.push_back(' ');
    }
    // The 0x goes into sign so that zero padding falls behind it: %#06x of 26 gives 0x001a.
    if (conversion.alternate && hexadecimal && magnitude != 0) {
        sign.push_back('0');
        sign.push_back(c);
    }

    const unsigned base = c == 'o' ? 8 : hexadecimal ? 16 : 10;
    const char* const digit_chars = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;  // least significant first, turned round below
    for (unsigned rest = magnitude; rest != 0; rest /= base) digits.push_back(digit_chars[rest % base]);
    // A zero value prints one digit, except with precision 0.
    if (magnitude == 0 && conversion.precision != 0) digits.push_back('0');
    size_t precision = conversion.precision > 0 ? static_cast<size_t>(conversion.precision) : 0;
    // # with o: the first digit must be 0.
    if (conversion.alternate && c == 'o' && (digits.empty() || digits.back() != '0')) {
        precision = std::max(precision, digits.size() + 1);
    }
    // Appending to the reversed digits puts the zeros in front after the turn.
    if (digits.size() < precision) digits.append(precision - digits.size(), '0');
    std::reverse(digits.begin(), digits.end());

    const size_t length = sign.size() + digits.size();
    const size_t width = static_cast<size_t>(conversion.width);
    if (width <= length) return sign + digits;
    const size_t fill = width - length;
    // Left justification is tested first because it overrides the 0 flag: %-05d of 42 gives 42 and
    // three spaces.
    if (conversion.left_justify) return sign + digits + std::string(fill, ' ');
    // A given precision switches zero padding off, so %05.3d of 42 gives two spaces and 042.
    if (conversion.zero_pad && conversion.precision < 0) return sign + std::string(fill, '0') + digits;
    return std::string(fill, ' ') + sign + digits;
}

std::string frame_file_name(const frame_template& name_template, int number)
{
    return name_template.prefix + format_conversion(name_template.number, number) + name_template.suffix;
}

}  // namespace kavel::input
