// Warnings of a job: kept for the library's caller, or written for the user.
#include "common/job_record.h"

#include <cstdio>

namespace kavel {

void warn(const coding_params& params, const std::string& line)
{
    if (params.warnings) {
        params.warnings->append(line);
        return;
    }
    std::fputs(line.c_str(), stderr);
}

}  // namespace kavel
