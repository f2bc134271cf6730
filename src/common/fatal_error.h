// The one way the program fails: a message for standard error and exit status 1.
#pragma once

#include <string>
#include <string_view>

namespace kavel {

// Thrown by fatal_error and caught only by the program entry, which writes the
// message unchanged to standard error and ends with exit status 1. Nothing in
// between catches it: every failure ends the job.
struct fatal_exit {
    std::string message;
};

[[noreturn]] void fatal_error(std::string_view message);

// printf-style formatting into a string, for messages that carry a value. The
// format is always one of the program's own; outside text only ever fills %s.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kavel
