// WAV files for the audio tests: a tone of 16-bit PCM, and variants of the header.
#pragma once

#include <cstdint>
#include <vector>

namespace kavel::testing {

struct wav_shape {
    int channels = 2;
    int sample_rate = 44100;
    int bits = 16;
    int format_tag = 1;         // 1 PCM, 0xFFFE extensible (PCM sub-format), 3 float
    bool unknown_length = false;  // data size 0, as a pipe writes it
};

// A WAV file holding samples per channel of a tone (each channel its own pitch).
std::vector<uint8_t> tone_wav(const wav_shape& shape, int64_t samples);

}  // namespace kavel::testing
