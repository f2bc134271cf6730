// Reading the job's text files whole and scanning numbers as scanf does.
#include "common/text_file.h"

#include <cstdio>

#include "common/file_handle.h"

namespace kavel {

std::string clean_text(std::string_view raw)
{
    std::string text;
    text.reserve(raw.size());
    for (const char c : raw) {
        // Everything after the Ctrl-Z is ignored, whatever it holds.
        if (c == '\x1a') break;
        if (c == '\r' || c == '\0') continue;
        text.push_back(c);
    }
    return text;
}

std::optional<std::string> read_text_file(const std::string& file_name)
{
    const file_handle file = open_file(file_name, "rb");
    if (!file) return std::nullopt;
    std::string raw;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) raw.append(chunk, got);
    // fread returns 0 both at the end and on an error; after an error the part already read is
    // discarded.
    if (std::ferror(file.get())) return std::nullopt;
    return clean_text(raw);
}

number_scan scan_number(std::string_view text, size_t position)
{
    constexpr long long limit = 1LL << 40;  // far beyond every valid value, far below overflow
    number_scan scan;
    size_t i = position;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    const size_t digits_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Once the value reaches the limit, further digits are passed over without being added, so
        // it stays below about 1.1e13 and the scan still ends after the whole number.
        if (value < limit) value = value * 10 + (text[i] - '0');
        ++i;
    }
    scan.end = i;
    // Without digits the end lies past any white space and sign, not at the starting position, and
    // found stays false.
    if (i == digits_start) return scan;
    scan.found = true;
    scan.value = negative ? -value : value;
    return scan;
}

}  // namespace kavel
