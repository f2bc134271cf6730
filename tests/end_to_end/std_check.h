// An independent check of a container's target decoder buffers: reads an
// MPEG-1 system stream (SCR and mux_rate, the system header's and packets'
// buffer bounds) or an MPEG-2 transport stream (PCR, PES), replays when each
// byte of each elementary stream arrives, and when each access unit (a coded
// picture, an audio frame) leaves its buffer (its DTS or PTS, or the one before
// it plus its duration), and reports the buffers' fullest moments and every
// access unit not complete when it is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavel::testing {

struct std_buffer {
    int stream_id = 0;            // 0xE0 video, 0xC0 audio
    uint64_t bound = 0;           // bytes: the declared bound (system stream), the decoder's (transport stream); 0 none
    uint64_t most_held = 0;       // the fullest the buffer became
    int64_t units = 0;            // access units that left it
    int64_t first_time = -1;      // decoding time of the first, 90 kHz
    int64_t last_time = -1;       // presentation end of the last unit, 90 kHz
    uint64_t elementary_bytes = 0;
};

struct std_report {
    bool parsed = false;
    bool transport = false;
    int64_t mux_rate = 0;  // system stream: in units of 50 bytes per second
    std::vector<std_buffer> buffers;
    int late_units = 0;    // not whole in the buffer when decoded
    int overflows = 0;     // moments a buffer held more than its bound
    std::string first_problem;  // empty when none
};

std_report check_std(const std::vector<uint8_t>& stream);

}  // namespace kavel::testing
