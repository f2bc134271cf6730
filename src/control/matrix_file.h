// Quantizer matrix files: 64 decimal integers 1..255 in raster order.
#pragma once

#include <string>

#include "common/job_record.h"

namespace kavel::control {

// Reads one matrix file into values; echoes the values at verbosity 2.
void read_matrix_file(const std::string& file_name, matrix_file_values& values, int verbosity);

}  // namespace kavel::control
