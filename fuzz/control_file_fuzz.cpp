// The control file reader. The first input byte stands for the options that
// change what it accepts and prints (bit 0: -x, bit 1: -v2); the rest is the
// file. A scheme that is accepted must be one the coder can run.
#include <cstdint>
#include <string>

#include "common/fatal_error.h"
#include "common/job_record.h"
#include "control/control_file.h"
#include "fuzz_support.h"

using namespace kavel;

namespace {

// Runs only on a scheme that the reader returned without throwing, and tests each entry by itself
// before the rules that span the whole scheme.
void check_scheme(const coding_params& params)
{
    const int length = params.scheme_length;
    // Comes first because length bounds the loop's index into params.scheme, and the last check
    // reads entry length - 1, which needs at least one entry.
    fuzz::require(length >= 1 && length <= max_scheme_length, "scheme length out of range");
    int first_anchor = -1;
    for (int i = 0; i < length; ++i) {
        const picture_params& entry = params.scheme[static_cast<size_t>(i)];
        const int type = entry.picture_type;
        fuzz::require(type == picture_type_i || type == picture_type_p || type == picture_type_b, "bad type");
        fuzz::require(!params.xing_mode || type == picture_type_i, "P or B accepted in Xing mode");
        fuzz::require(entry.quant_scale >= 1 && entry.quant_scale <= 31, "quant_scale out of range");
        if (type != picture_type_i) {
            fuzz::require(entry.forward_r_size >= 0 && entry.forward_r_size <= 6, "forward_r_size out of range");
            fuzz::require(entry.full_pel_forward_vector == 0 || entry.full_pel_forward_vector == 1,
                          "full_pel_forward_vector out of range");
        }
        if (type == picture_type_b) {
            fuzz::require(entry.backward_r_size >= 0 && entry.backward_r_size <= 6, "backward_r_size out of range");
            fuzz::require(entry.full_pel_backward_vector == 0 || entry.full_pel_backward_vector == 1,
                          "full_pel_backward_vector out of range");
        }
        if (first_anchor < 0 && type != picture_type_b) first_anchor = type;
    }
    fuzz::require(first_anchor == picture_type_i, "first entry that is not B is not I");
    fuzz::require(params.scheme[static_cast<size_t>(length - 1)].picture_type != picture_type_b, "scheme ends with B");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    coding_params params;
    params.xing_mode = data[0] & 1;
    params.verbosity = (data[0] & 2) != 0 ? 2 : 0;
    const std::string file_name = fuzz::scratch_folder() + "/scheme.ctl";
    // A one-byte input leaves size - 1 at 0, so the reader is given an empty file. The same name
    // is used for each input, and write_file truncates what the last one left.
    fuzz::write_file(file_name, data + 1, size - 1);
    try {
        control::read_control_file(file_name, params);
    } catch (const fatal_exit& failure) {
        // Rejecting the file is a normal result provided it comes with a message. Only fatal_exit
        // is caught, so another exception type would leave this function.
        fuzz::require(!failure.message.empty(), "fatal error without a message");
        return 0;
    }
    check_scheme(params);
    return 0;
}
