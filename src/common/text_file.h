// Text helpers: the job's text files (control file, matrix files) read whole,
// with the conventions of the files' origin (carriage returns and NUL bytes are
// dropped and a Ctrl-Z byte ends the file), white space and numbers as scanf
// reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavel {

// White space as isspace reads it in the C locale; -1 (end of file) is not.
inline bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The file's text, or nothing when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& file_name);

// Removes CR and NUL bytes and cuts the text at the first Ctrl-Z.
std::string clean_text(std::string_view raw);

// A decimal number in the manner of scanf's %d: leading white space, an
// optional sign, then digits. Values beyond the int range saturate, so range
// checks reject them instead of the conversion wrapping.
struct number_scan {
    bool found = false;
    long long value = 0;
    size_t end = 0;  // position after the digits (or where the scan failed)
};
number_scan scan_number(std::string_view text, size_t position);

}  // namespace kavel
