// The matrix file reader, at verbosity 2 so that the echo of the values runs
// too. The input is the file. An accepted matrix holds 64 weights 1..255.
#include <cstdint>
#include <string>

#include "common/fatal_error.h"
#include "common/job_record.h"
#include "control/matrix_file.h"
#include "fuzz_support.h"

using namespace kavel;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file_name = fuzz::scratch_folder() + "/weights.mat";
    fuzz::write_file(file_name, data, size);
    matrix_file_values values{};
    try {
        control::read_matrix_file(file_name, values, 2);
    } catch (const fatal_exit& failure) {
        fuzz::require(!failure.message.empty(), "fatal error without a message");
        return 0;
    }
    for (const uint8_t value : values) fuzz::require(value >= 1, "matrix weight 0 accepted");
    return 0;
}
