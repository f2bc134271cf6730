// The sound of --audio: a WAV file of 16-bit PCM encoded to MPEG-1 Layer II
// with libtwolame, or a Layer II file (.mp2) taken as it is; either way the
// frames end up in a temporary file with where each begins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio_track.h"

namespace kavel::input {

// Reads and, for a WAV file, encodes the audio of file_name (stereo at 224
// kbit/s, mono at 112). Ends the job with a message naming the file when it
// is neither, or a kind of WAV or Layer II this does not take.
audio_track read_audio(const std::string& file_name);

// The Layer II frames of bytes: where each begins; sample_rate, bit_rate_kbps
// and channels from the first frame header. Fails (empty offsets) at the first
// header that is not a Layer II frame like the first.
struct layer2_frames {
    std::vector<uint64_t> offsets;
    int32_t sample_rate = 0;
    int32_t bit_rate_kbps = 0;
    int32_t channels = 0;
    uint64_t damaged_at = 0;  // with empty offsets: the byte where it failed
};
layer2_frames find_layer2_frames(const std::vector<uint8_t>& bytes);

}  // namespace kavel::input
