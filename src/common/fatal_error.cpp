// fatal_error and the message formatting it uses; the way out when memory runs out.
#include "common/fatal_error.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace kavel {

namespace {

// Enough for the exception object and its message; freed just before the throw.
constexpr size_t failure_reserve_size = 64 * 1024;
std::unique_ptr<char[]> failure_reserve;

}  // namespace

void fatal_error(std::string_view message)
{
    failure_reserve.reset();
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

void out_of_memory()
{
    // The console lines so far go out first, as on every other failure.
    std::fflush(stdout);
    static constexpr char message[] = "malloc failed\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(1);
}

void reserve_failure_memory()
{
    failure_reserve = std::make_unique<char[]>(failure_reserve_size);
}

}  // namespace kavel
