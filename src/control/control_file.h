// The control file: one line per coding-scheme entry, "%c %d %d %d %d %d".
#pragma once

#include <string>

#include "common/job_record.h"

namespace kavel::control {

// Reads and checks the control file into params.scheme and params.scheme_length.
// Reads xing_mode and verbosity, so it runs after option parsing.
void read_control_file(const std::string& file_name, coding_params& params);

// The same on text already read and cleaned (CR, NUL dropped; cut at Ctrl-Z).
void parse_control_text(const std::string& text, coding_params& params);

}  // namespace kavel::control
