// The command line: option letters first, then three to five positional arguments.
#pragma once

#include <string>
#include <vector>

#include "common/job_record.h"

namespace kavel::control {

inline constexpr const char* banner = "KAVEL V1.0, 93/06/27";

// Thrown after --help or --version has printed its text: the job ends there
// with exit status 0.
struct finished_early {};

// Parses the leading options into params and settings and returns the
// positional arguments. Prints the banner and ends with the usage text when
// fewer than three or more than five remain. --help and --version, where an
// option may stand, print their text on standard output and throw finished_early.
// One option, its letter in upper case, with its value (1 for the letters
// without one), checked as the command line's: the library's settings take
// the same way.
void set_option(char letter, long long value, coding_params& params, input_settings& settings);

// The program's answer to a letter it does not know: "undefined option -%c
// ignored" on standard error, and the job goes on.
void warn_undefined_letter(char typed);

// One option argument, "--name[=value]" or letters with their values, into
// params and settings; a letter no option has goes to undefined_letter.
void apply_argument(const char* argument, coding_params& params, input_settings& settings,
                    void (*undefined_letter)(char typed) = warn_undefined_letter);

std::vector<std::string> parse_options(int argc, const char* const* argv, coding_params& params,
                                       input_settings& settings);

}  // namespace kavel::control
