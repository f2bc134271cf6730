// Presentation and decoding times of coded pictures and audio frames on the
// 90 kHz clock, for the containers.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream/system_stream.h"

namespace kavel::bitstream {

struct picture_times {
    std::vector<int64_t> presentation;  // per picture, coding order
    std::vector<int64_t> decoding;
    int64_t first_presentation = 0;     // the first picture shown
};

// The first picture in coding order is decoded at start; pictures follow one
// period apart. With B pictures a reference is decoded one period before it is
// shown and a B picture is shown as it is decoded. picture_rate is the code 1..8.
picture_times video_times(const std::vector<picture_mark>& pictures, int picture_rate, int64_t start);

// When audio frame n of 1152 samples at sample_rate is shown, counted from first.
int64_t audio_frame_time(int64_t first, int64_t n, int32_t sample_rate);

// 90 kHz time to 27 MHz ticks.
inline int64_t ticks_27mhz(int64_t time_90khz) { return time_90khz * 300; }

}  // namespace kavel::bitstream
