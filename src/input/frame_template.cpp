// Checking a -t template and formatting it with a frame number.
#include "input/frame_template.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/fatal_error.h"

namespace kavel::input {

namespace {

// Callers carry on as if the check had passed, so control must not come back from here.
[[noreturn]] void reject(const std::string& text, const char* reason)
{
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
    // No digits gives 0. A value of at most 255 can still grow to 2559, after which digits are
    // skipped but not added: the int cannot overflow, and i still ends up behind the whole run.
    int value = 0;
    while (i < text.size() && is_digit(text[i])) {
        if (value <= max_template_field) value = value * 10 + (text[i] - '0');
        ++i;
    }
    return value;
}

}  // namespace

frame_template parse_frame_template(const std::string& text)
{
    frame_template parsed;
    bool have_conversion = false;
    size_t i = 0;
    while (i < text.size()) {
        // Chosen afresh on each pass, so literal text goes to the suffix once the conversion has
        // been read.
        std::string& literal = have_conversion ? parsed.suffix : parsed.prefix;
        if (text[i] != '%') {
            literal.push_back(text[i++]);
            continue;
        }
        ++i;
        // Tested before the check for a second conversion, so %% may stand on either side of it:
        // "a%%b%03d%%" gives the prefix "a%b" and the suffix "%".
        if (i < text.size() && text[i] == '%') {
            literal.push_back('%');
            ++i;
            continue;
        }
        if (have_conversion) reject(text, "more than one conversion");
        int_conversion& number = parsed.number;
        // Flags may come in any order and repeat. A leading 0 is taken here, so "%03d" sets
        // zero_pad and leaves 3 as the width.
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
            // A dot without digits gives precision 0, not the -1 of an absent one, and
            // format_conversion treats the two differently.
            number.precision = read_field(text, i);
        }
        if (number.width > max_template_field || number.precision > max_template_field) {
            reject(text, "field width or precision above 255");
        }
        // The length is tested first, so a template that breaks off, such as "%" or "%5", is
        // rejected without reading past its end.
        if (i == text.size() || !is_one_of("diuoxX", text[i])) {
            reject(text, "frames are numbered only by %d, %i, %u, %o, %x or %X with flags, width and precision");
        }
        number.conversion = text[i++];
        have_conversion = true;
    }
    // Without a conversion each number would give the same name, and count_frames, which goes on
    // until a file fails to open, would keep finding it.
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
        // Negated as unsigned, so the lowest int gives 2147483648 without signed overflow.
        magnitude = 0u - magnitude;
    } else if (is_signed && conversion.plus_sign) {
        sign.push_back('+');
    } else if (is_signed && conversion.space_sign) {
        sign.push_back(' ');
    }
    // The prefix is kept with the sign so that zero padding goes in behind it: %#06x of 255 gives
    // 0x00ff.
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
        // One more digit than there is forces a leading zero: 8 gives "010", and zero with
        // precision 0 gives "0" instead of nothing.
        precision = std::max(precision, digits.size() + 1);
    }
    // The digits are still reversed, so zeros appended here become leading ones.
    if (digits.size() < precision) digits.append(precision - digits.size(), '0');
    std::reverse(digits.begin(), digits.end());

    const size_t length = sign.size() + digits.size();
    const size_t width = static_cast<size_t>(conversion.width);
    if (width <= length) return sign + digits;
    const size_t fill = width - length;
    if (conversion.left_justify) return sign + digits + std::string(fill, ' ');
    // The 0 flag gives way to a left-justify flag and to a precision: %05d of -7 gives "-0007",
    // but %05.3d of 7 gives "  007".
    if (conversion.zero_pad && conversion.precision < 0) return sign + std::string(fill, '0') + digits;
    return std::string(fill, ' ') + sign + digits;
}

std::string frame_file_name(const frame_template& name_template, int number)
{
    return name_template.prefix + format_conversion(name_template.number, number) + name_template.suffix;
}

namespace {

bool is_signed(const int_conversion& conversion)
{
    return conversion.conversion == 'd' || conversion.conversion == 'i';
}

// The same bits order differently by conversion: -1 lies before 0 for %d, but is 4294967295, the
// highest number, for %u.
bool comes_after(const int_conversion& conversion, int value, int number)
{
    if (is_signed(conversion)) return value > number;
    return static_cast<uint32_t>(value) > static_cast<uint32_t>(number);
}

// The number a file name's middle part stands for, when the conversion gives
// exactly that text for it.
bool number_of(const int_conversion& conversion, const std::string& middle, int& value)
{
    if (middle.empty()) return false;
    const int base = conversion.conversion == 'o' ? 8 : conversion.conversion == 'x' || conversion.conversion == 'X' ? 16 : 10;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(middle.c_str(), &end, base);
    if (errno != 0 || end != middle.c_str() + middle.size()) return false;
    // Cut to 32 bits, 4294967295 becomes -1, which %u prints as the same text again. 4294967297
    // becomes 1, whose text differs, so the comparison below turns it down, as it does "7" for
    // %03d.
    value = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(parsed)));
    return format_conversion(conversion, value) == middle;
}

}  // namespace

bool later_number_exists(const frame_template& name_template, int number)
{
    if (name_template.suffix.find('/') != std::string::npos) {
        for (int step = 1; step <= 100; ++step) {
            // Added as unsigned, so the step past the highest int wraps to the lowest, which no
            // longer comes after number and ends the loop.
            const int later = static_cast<int>(static_cast<uint32_t>(number) + static_cast<uint32_t>(step));
            if (!comes_after(name_template.number, later, number)) break;
            if (access(frame_file_name(name_template, later).c_str(), F_OK) == 0) return true;
        }
        return false;
    }
    const size_t slash = name_template.prefix.rfind('/');
    // The slash stays on the folder, so a prefix "/" lists the root and not an empty name.
    const std::string folder = slash == std::string::npos ? "." : name_template.prefix.substr(0, slash + 1);
    const std::string start = slash == std::string::npos ? name_template.prefix : name_template.prefix.substr(slash + 1);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    if (!listing) return false;
    const std::string& end = name_template.suffix;
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        // At least one character must remain between start and end, which also keeps the two from
        // overlapping: with "img1" and "1.ppm", the name "img1.ppm" matches both but has no
        // middle.
        if (name.size() <= start.size() + end.size() || name.compare(0, start.size(), start) != 0 ||
            name.compare(name.size() - end.size(), end.size(), end) != 0) {
            continue;
        }
        int value = 0;
        // The listing comes in no set order, so a name that is not later only moves the search on
        // to the next entry.
        if (number_of(name_template.number, name.substr(start.size(), name.size() - start.size() - end.size()), value) &&
            comes_after(name_template.number, value, number)) {
            return true;
        }
    }
    return false;
}

}  // namespace kavel::input
