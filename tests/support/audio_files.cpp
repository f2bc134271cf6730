/*
 * Builds a WAV file in memory: a RIFF header shaped by the caller's wav_shape, then sine samples
 * interleaved by channel. Header numbers and 16-bit samples go through put16 and put32, which
 * append the low byte first, as RIFF requires. The header's sizes are worked out from the sample
 * count before the first sample is written, so the sample loop has to emit as many bytes as they
 * promise.
 */
#include "support/audio_files.h"

#include <cmath>

namespace kavel::testing {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

}  // namespace

std::vector<uint8_t> tone_wav(const wav_shape& shape, int64_t samples)
{
    const int bytes_per_sample = shape.bits / 8;
    const uint32_t data_bytes = static_cast<uint32_t>(samples * shape.channels * bytes_per_sample);
    const bool extensible = shape.format_tag == 0xFFFE;
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows it: 4 bytes of WAVE, 8 + 16 for the fmt chunk and 8 for
    // the data chunk's header make 36, and the extensible fmt chunk is 24 longer.
    put32(out, shape.unknown_length ? 0 : 36 + (extensible ? 24 : 0) + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, extensible ? 40 : 16);
    put16(out, static_cast<uint32_t>(shape.format_tag));
    put16(out, static_cast<uint32_t>(shape.channels));
    put32(out, static_cast<uint32_t>(shape.sample_rate));
    put32(out, static_cast<uint32_t>(shape.sample_rate * shape.channels * bytes_per_sample));
    put16(out, static_cast<uint32_t>(shape.channels * bytes_per_sample));
    put16(out, static_cast<uint32_t>(shape.bits));
    if (extensible) {
        put16(out, 22);
        put16(out, static_cast<uint32_t>(shape.bits));
        // Speaker mask: 3 is front left and front right, 4 is front centre.
        put32(out, shape.channels == 2 ? 3 : 4);
        // KSDATAFORMAT_SUBTYPE_PCM
        out.insert(out.end(), {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
    }
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, shape.unknown_length ? 0 : data_bytes);
    for (int64_t n = 0; n < samples; ++n) {
        for (int c = 0; c < shape.channels; ++c) {
            const double value = 8000 * std::sin(2 * 3.14159265358979 * (440 + 110 * c) * static_cast<double>(n) /
                                                 shape.sample_rate);
            const int sample = static_cast<int>(std::lround(value));
            if (bytes_per_sample == 1) {
                // 8-bit samples are unsigned around 128; the peak of 8000 becomes 8000 / 256 = 31,
                // so the bytes run from 97 to 159.
                out.push_back(static_cast<uint8_t>(128 + sample / 256));
            } else {
                put16(out, static_cast<uint32_t>(sample) & 0xFFFF);
            }
        }
    }
    return out;
}

}  // namespace kavel::testing
