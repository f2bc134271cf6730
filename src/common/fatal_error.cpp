// fatal_error and the message formatting it uses; the message of a failure.
#include "common/fatal_error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

namespace kavel {

namespace {

// Enough for the exception object and its message.
constexpr size_t failure_reserve_size = 64 * 1024;
std::atomic<char*> failure_reserve{nullptr};

}  // namespace

bool reserve_failure_memory()
{
    // malloc, not new: the new handler may count on the reserve
    void* reserve = std::malloc(failure_reserve_size);
    std::free(failure_reserve.exchange(static_cast<char*>(reserve)));
    return reserve != nullptr;
}

void release_failure_memory()
{
    std::free(failure_reserve.exchange(nullptr));
}

void fatal_error(std::string_view message)
{
    release_failure_memory();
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
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
}

std::string failure_message(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const fatal_exit& exit) {
        return exit.message;
    } catch (const std::bad_alloc&) {
        return "malloc failed\n";
    } catch (const std::length_error&) {
        return "malloc failed\n";  // a size no allocation can give
    }
}

}  // namespace kavel
