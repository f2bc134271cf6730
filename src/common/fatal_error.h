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

// Out of memory: "malloc failed\n" and exit status 1 at once, without
// unwinding, since unwinding itself needs memory. The program entry makes it
// the handler of every failed operator new.
[[noreturn]] void out_of_memory();

// Sets memory aside for the throw of fatal_error, so that a failure under
// tight memory still ends with its own message. Called once by the program entry.
void reserve_failure_memory();

}  // namespace kavel
