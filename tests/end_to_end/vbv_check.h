// An independent check of a stream's video buffering verifier: reads the sequence
// header's bit_rate and vbv_buffer_size, every picture's vbv_delay and the bits each
// picture takes, and replays the buffer. A picture's data runs from the first start
// code after the previous picture's slices (a sequence or group header, or its own
// picture start code) to the next such start code; zero bytes before that start code
// (stuffing) belong to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavel::testing {

struct vbv_picture {
    int64_t bits = 0;          // the picture's data, headers and stuffing included
    int64_t stuffing_bits = 0; // zero bytes before the next start code
    int vbv_delay = 0;         // as written
    int expected_delay = 0;    // from the bits before it and the first picture's delay
    int64_t fullness = 0;      // bits in the buffer just before the picture leaves it
};

struct vbv_report {
    bool parsed = false;          // a sequence header and at least one picture
    bool constant_rate = false;   // bit_rate not 0x3FFFF and no vbv_delay 0xFFFF
    int64_t bit_rate = 0;         // bit/s
    int64_t buffer_size = 0;      // bits
    int picture_rate_code = 0;
    int constrained_parameters_flag = 0;
    std::vector<vbv_picture> pictures;  // coding order
    int underflows = 0;           // pictures not complete in the buffer when they leave it
    int overflows = 0;            // moments the buffer holds more than its size
    int delay_mismatches = 0;     // vbv_delay more than one tick from the bits before it
    std::string first_problem;    // describes the first violation, empty when none
};

vbv_report check_vbv(const std::vector<uint8_t>& stream);

}  // namespace kavel::testing
