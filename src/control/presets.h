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
    // the picture sizes the job's target takes (Video CD), or 0: any
    int16_t width = 0;
    int16_t height_625 = 0;
    int16_t height_525 = 0;
};

// The preset of that name; ends with a message naming the presets when there is none.
const preset& find_preset(std::string_view name);

// Ends with a message when the preset's target cannot take the job's picture size.
void check_preset_size(const preset& chosen, const coding_params& params);

}  // namespace kavel::control
