// The one way a job fails. fatal_error throws fatal_exit with the message the
// user sees; a failed allocation throws std::bad_alloc ("malloc failed\n").
// Where a failure cannot go on at once (on a worker thread, or until the bits
// before it are written) it is kept as a std::exception_ptr and thrown again
// where the job meets it. Only the entries catch for good: the program, which
// writes failure_message to standard error and ends with status 1, and the
// library's C functions, which return it with KAVEL_FAILED.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kavel {

struct fatal_exit {
    std::string message;
};

[[noreturn]] void fatal_error(std::string_view message);

// printf-style formatting into a string, for messages that carry a value. The
// format is always one of the program's own; outside text only ever fills %s.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Out of memory outside operator new (an open that fails with ENOMEM): what
// a failed operator new does, the new handler (if any) and std::bad_alloc.
[[noreturn]] void out_of_memory();

// Memory the program sets aside at its start, so that the throw of a failure
// (whose exception object comes from malloc) still succeeds when memory has
// run out: fatal_error and the program's new handler give it back first. The
// library never reserves; one reserve for the process, taken atomically.
// False when there is not even memory for the reserve.
bool reserve_failure_memory();
void release_failure_memory();

// The message of a failure caught at an entry: a fatal_exit's own, or
// "malloc failed\n" for a failed allocation. Anything else is a fault of the
// program and goes on.
std::string failure_message(const std::exception_ptr& failure);

}  // namespace kavel
