// --audio's reader: every WAV kind it takes becomes Layer II frames of its
// rate and mode, a Layer II file is carried byte for byte, and the kinds it
// does not take end with a message naming the file.
#include "input/audio_input.h"

#include <gtest/gtest.h>

#include <string>

#include "common/fatal_error.h"
#include "support/audio_files.h"
#include "support/test_support.h"

namespace kavel::input {
namespace {

using testing::wav_shape;

// Rewinds first because the read position may be anywhere after read_audio, and leaves it at the
// end of the bytes read. The buffer is sized by track.size, so a file shorter than that fails the
// count check and comes back with zeros at its tail.
std::vector<uint8_t> bytes_of(audio_track& track)
{
    std::vector<uint8_t> bytes(track.size);
    std::rewind(track.file.get());
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), track.file.get()), bytes.size());
    return bytes;
}

// Returns the text carried by the thrown fatal_exit. A file that is accepted gives an empty
// string, so comparing with an expected message also fails when no error is raised.
std::string failure_of(const std::string& file)
{
    try {
        read_audio(file);
    } catch (const fatal_exit& failure) {
        return failure.message;
    }
    return "";
}

// The shape is filled in the order channels, sample rate, bits per sample, WAV format tag, and a
// flag for a length left unknown in the header. The bit rate is the expected result: the cases
// below expect 112 kbps for mono and 224 for stereo.
struct wav_case {
    const char* name;
    wav_shape shape;
    int bit_rate_kbps;
};

class WavInput : public ::testing::TestWithParam<wav_case> {};

TEST_P(WavInput, BecomesLayer2FramesOfItsRateAndMode)
{
    const wav_case& c = GetParam();
    testing::scratch_dir dir;
    const int64_t samples = c.shape.sample_rate / 2;  // half a second
    testing::write_file(dir.file("in.wav"), testing::tone_wav(c.shape, samples));
    audio_track track = read_audio(dir.file("in.wav"));
    EXPECT_EQ(track.sample_rate, c.shape.sample_rate);
    EXPECT_EQ(track.channels, c.shape.channels);
    EXPECT_EQ(track.bit_rate_kbps, c.bit_rate_kbps);
    // every sample is in a frame: as many frames as it takes, and the encoder's delay at most one more
    const int64_t frames = static_cast<int64_t>(track.frame_offsets.size());
    // A Layer II frame holds 1152 samples, so the division rounds up. At 44100 Hz half a second is
    // 22050 samples, and (22050 + 1151) / 1152 gives 20, so 20 or 21 frames pass.
    EXPECT_GE(frames, (samples + 1151) / 1152);
    EXPECT_LE(frames, (samples + 1151) / 1152 + 1);
    // Searches the coded bytes for frames again, so offsets stored in the track that do not match
    // its bytes are caught.
    const layer2_frames found = find_layer2_frames(bytes_of(track));
    EXPECT_EQ(found.offsets, track.frame_offsets);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindTaken, WavInput,
    ::testing::Values(wav_case{"stereo_44100", {2, 44100, 16, 1, false}, 224},
                      wav_case{"mono_44100", {1, 44100, 16, 1, false}, 112},
                      wav_case{"stereo_48000", {2, 48000, 16, 1, false}, 224},
                      wav_case{"mono_32000", {1, 32000, 16, 1, false}, 112},
                      wav_case{"extensible_pcm", {2, 44100, 16, 0xFFFE, false}, 224},
                      wav_case{"unknown_length_from_a_pipe", {2, 44100, 16, 1, true}, 224}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioInput, Layer2FileIsCarriedAsItIs)
{
    testing::scratch_dir dir;
    testing::write_file(dir.file("in.wav"), testing::tone_wav({2, 48000, 16, 1, false}, 24000));
    // The coded WAV serves as the Layer II input, so the test needs no stored sample and knows the
    // expected bytes and offsets.
    audio_track coded = read_audio(dir.file("in.wav"));
    const std::vector<uint8_t> mp2 = bytes_of(coded);
    testing::write_file(dir.file("in.mp2"), mp2);
    audio_track carried = read_audio(dir.file("in.mp2"));
    EXPECT_EQ(bytes_of(carried), mp2);
    EXPECT_EQ(carried.frame_offsets, coded.frame_offsets);
    EXPECT_EQ(carried.sample_rate, 48000);

    // a frame cut short, or another rate half way, is not carried
    std::vector<uint8_t> damaged = mp2;
    // The third header byte holds the sample rate index in bits 2 and 3. Flipping both turns 01
    // (48000 Hz) into 10 (32000 Hz), which is still a valid rate, so the frame can be refused only
    // for differing from the first. Three good frames come before it.
    damaged[coded.frame_offsets[3] + 2] ^= 0x0C;  // another sample rate
    testing::write_file(dir.file("bad.mp2"), damaged);
    EXPECT_EQ(failure_of(dir.file("bad.mp2")),
              "audio file " + dir.file("bad.mp2") + ": byte " + std::to_string(coded.frame_offsets[3]) +
                  " is not the start of an MPEG-1 Layer II frame like the first (only MPEG-1 Layer II is carried, at "
                  "one rate and mode)\n");
}

TEST(AudioInput, KindsNotTakenEndWithAMessage)
{
    testing::scratch_dir dir;
    const std::string pcm_only = ": only 16-bit PCM WAV is taken, mono or stereo, at 32000, 44100 or 48000 Hz\n";
    // Each shape breaks one condition and keeps the others: the rate, the sample size, the channel
    // count, then the format tag.
    const std::pair<wav_shape, std::string> refused[] = {
        {{2, 22050, 16, 1, false}, pcm_only},
        {{2, 44100, 8, 1, false}, pcm_only},
        {{6, 48000, 16, 1, false}, pcm_only},
        {{2, 44100, 16, 3, false}, pcm_only},  // float
    };
    for (const auto& [shape, message] : refused) {
        SCOPED_TRACE(shape.sample_rate);
        testing::write_file(dir.file("in.wav"), testing::tone_wav(shape, 4410));
        EXPECT_EQ(failure_of(dir.file("in.wav")), "audio file " + dir.file("in.wav") + message);
    }
    testing::write_file(dir.file("text.wav"), std::string("not audio at all\n"));
    EXPECT_EQ(failure_of(dir.file("text.wav")),
              "audio file " + dir.file("text.wav") + " is neither a WAV file nor MPEG-1 Layer II audio (.mp2)\n");
    // The header is of a kind that is taken, so the refusal comes from the missing samples alone.
    testing::write_file(dir.file("empty.wav"), testing::tone_wav({2, 44100, 16, 1, false}, 0));
    EXPECT_EQ(failure_of(dir.file("empty.wav")), "audio file " + dir.file("empty.wav") + " holds no sound\n");
    EXPECT_EQ(failure_of(dir.file("missing.wav")), "Couldn't open audio file " + dir.file("missing.wav") + "\n");
}

}  // namespace
}  // namespace kavel::input
