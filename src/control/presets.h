// Presets: one word for the control file and the options of a usual job.
#pragma once

#include <string_view>

#include "common/job_record.h"

namespace kavel::control {

struct preset {
    std::string_view name;
    // option arguments as they would stand on the command line, one per blank
    std::string_view options;
    // the installed scheme that stands for the control file, and its text
    std::string_view scheme_file;
    const char* scheme = nullptr;
};

// The preset of that name; ends with a message naming the presets when there is none.
const preset& find_preset(std::string_view name);

}  // namespace kavel::control
