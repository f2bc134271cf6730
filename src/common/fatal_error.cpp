// fatal_error and the message formatting it uses.
#include "common/fatal_error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kavel {

void fatal_error(std::string_view message)
{
    throw fatal_exit{std::string(message)};
}

std::string format_message(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

}  // namespace kavel
