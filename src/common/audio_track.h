// An MPEG-1 Layer II audio stream ready to be multiplexed: its frames in a
// file, where each begins, and the parameters a container declares.
#pragma once

#include <cstdint>
#include <vector>

#include "common/file_handle.h"

namespace kavel {

struct audio_track {
    file_handle file;                    // the Layer II frames, back to back, from offset 0
    uint64_t size = 0;                   // bytes of them
    std::vector<uint64_t> frame_offsets; // where each frame begins
    int32_t sample_rate = 0;             // 32000, 44100 or 48000
    int32_t bit_rate_kbps = 0;
    int32_t channels = 0;                // 1 or 2
};

}  // namespace kavel
