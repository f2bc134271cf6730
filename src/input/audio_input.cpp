/*
 * Turns an audio file into checked MPEG-1 Layer II frames in a temporary file. read_audio loads
 * the whole file into memory; samples located by parse_wav go through encode_layer2, while bytes
 * that begin like an MPEG audio header pass on unchanged. Both routes meet in find_layer2_frames,
 * so the encoder's own output is held to the same test as a supplied stream. Problems with the
 * input end in fatal_error rather than a return value.
 */
#include "input/audio_input.h"

#include <cstring>

#include <twolame.h>

#include "common/fatal_error.h"

namespace kavel::input {

namespace {

// samples points into the vector given to parse_wav and owns nothing, so that vector must outlive
// the encoding.
struct pcm_format {
    int channels = 0;
    int sample_rate = 0;
    int bits = 0;
    bool pcm = false;
    const uint8_t* samples = nullptr;
    size_t bytes = 0;
};

// Built byte by byte, so neither alignment nor the host's byte order matters; the caller must have
// checked that the bytes exist.
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The format and data chunks of a RIFF WAVE file; a data chunk whose size is
// unknown (0 or past the end, as a pipe writes it) runs to the end of the file.
bool parse_wav(const std::vector<uint8_t>& file, pcm_format& format)
{
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool have_format = false;
    // Needs a whole 8-byte chunk header in range. The size is held in 64 bits so that at + 8 +
    // size cannot wrap for a size near 4 GiB.
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint8_t* chunk = file.data() + at;
        const uint64_t size = le32(chunk + 4);
        // Size 16 covers the fields up to offset 24 of the chunk, the sub-format needs 26 to reach
        // offset 34. A format chunk that is too short or cut off is stepped over like an unknown
        // one.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && at + 8 + size <= file.size()) {
            const uint32_t tag = le16(chunk + 8);
            format.channels = static_cast<int>(le16(chunk + 10));
            format.sample_rate = static_cast<int>(le32(chunk + 12));
            format.bits = static_cast<int>(le16(chunk + 22));
            // WAVE_FORMAT_EXTENSIBLE names PCM in the first two bytes of its sub-format
            format.pcm = tag == 1 || (tag == 0xFFFE && size >= 26 && le16(chunk + 32) == 1);
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The walk ends at the first data chunk, so the format has to come before it;
            // otherwise the file does not count as WAV.
            format.samples = chunk + 8;
            const uint64_t rest = file.size() - at - 8;
            format.bytes = static_cast<size_t>(size == 0 || size > rest ? rest : size);
            return have_format;
        }
        // Chunks start at even offsets: one of size 5 advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return false;
}

std::vector<uint8_t> read_whole_file(const std::string& file_name)
{
    file_handle file = open_file(file_name, "rb");
    if (!file) fatal_error(format_message("Couldn't open audio file %s\n", file_name.c_str()));
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    for (size_t got; (got = std::fread(block, 1, sizeof block, file.get())) > 0;) bytes.insert(bytes.end(), block, block + got);
    if (std::ferror(file.get())) fatal_error(format_message("Couldn't read audio file %s\n", file_name.c_str()));
    return bytes;
}

// Feeds the samples in blocks and gathers whatever the encoder hands back. The input and output
// rates are equal, so nothing is resampled.
std::vector<uint8_t> encode_layer2(const pcm_format& format, const std::string& file_name)
{
    twolame_options* options = twolame_init();
    if (!options) out_of_memory();
    twolame_set_num_channels(options, format.channels);
    twolame_set_in_samplerate(options, format.sample_rate);
    twolame_set_out_samplerate(options, format.sample_rate);
    twolame_set_mode(options, format.channels == 2 ? TWOLAME_STEREO : TWOLAME_MONO);
    twolame_set_bitrate(options, format.channels == 2 ? 224 : 112);
    if (twolame_init_params(options) != 0) {
        twolame_close(&options);
        fatal_error(format_message("audio file %s: the Layer II encoder refuses its format\n", file_name.c_str()));
    }
    const size_t frame_samples = 1152;
    // Samples per channel. The division drops an incomplete last one: 4610 bytes of stereo give
    // 1152, with 2 bytes left over.
    const size_t total = format.bytes / (2 * static_cast<size_t>(format.channels));
    std::vector<short> pcm(frame_samples * 2);
    std::vector<uint8_t> coded;
    std::vector<unsigned char> out(16384);
    for (size_t done = 0; done < total;) {
        // 1152 samples per channel make one Layer II frame. A total of 3000 is fed as 1152, 1152
        // and 696.
        const size_t n = std::min(frame_samples, total - done);
        for (size_t i = 0; i < n * static_cast<size_t>(format.channels); ++i) {
            pcm[i] = static_cast<short>(le16(format.samples + 2 * (done * static_cast<size_t>(format.channels) + i)));
        }
        const int got = twolame_encode_buffer_interleaved(options, pcm.data(), static_cast<int>(n), out.data(),
                                                          static_cast<int>(out.size()));
        if (got < 0) break;
        coded.insert(coded.end(), out.begin(), out.begin() + got);
        done += n;
    }
    // The encoder keeps a partly filled frame back until it is flushed; without this call the end
    // of the sound would be lost.
    const int got = twolame_encode_flush(options, out.data(), static_cast<int>(out.size()));
    if (got > 0) coded.insert(coded.end(), out.begin(), out.begin() + got);
    twolame_close(&options);
    return coded;
}

}  // namespace

// Follows the chain of frames from byte 0, each header giving the distance to the next, and does
// not search for a later syncword. Empty input also gives empty offsets, with damaged_at 0.
layer2_frames find_layer2_frames(const std::vector<uint8_t>& bytes)
{
    // The zeros at both ends, like the one in the sample rates, mark indexes without a usable rate
    // and lead to the failure below.
    static const int bit_rates[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int sample_rates[4] = {44100, 48000, 32000, 0};
    layer2_frames frames;
    for (size_t at = 0; at < bytes.size();) {
        const uint8_t* p = bytes.data() + at;
        // syncword, ID 1 (MPEG-1), layer '10' (Layer II)
        const bool header = at + 4 <= bytes.size() && p[0] == 0xFF && (p[1] & 0xFE) == 0xFC;
        // Without a valid header, or with fewer than 4 bytes left, the rate becomes 0 and the same
        // test rejects it.
        const int rate = header ? bit_rates[p[2] >> 4] : 0;
        const int sample_rate = header ? sample_rates[p[2] >> 2 & 3] : 0;
        // Only the count is compared between frames, so stereo and joint stereo may alternate.
        const int channels = header ? ((p[3] >> 6) == 3 ? 1 : 2) : 0;
        if (rate == 0 || sample_rate == 0 ||
            (!frames.offsets.empty() &&
             (sample_rate != frames.sample_rate || rate != frames.bit_rate_kbps || channels != frames.channels))) {
            frames.offsets.clear();
            frames.damaged_at = at;
            return frames;
        }
        if (frames.offsets.empty()) {
            frames.sample_rate = sample_rate;
            frames.bit_rate_kbps = rate;
            frames.channels = channels;
        }
        frames.offsets.push_back(at);
        // Frame length in bytes, rounded down, plus the padding bit: 224 kbit/s at 48000 Hz gives
        // 672, at 44100 Hz 731 or, padded, 732.
        at += static_cast<size_t>(144000 * rate / sample_rate + (p[2] >> 1 & 1));
    }
    return frames;
}

audio_track read_audio(const std::string& file_name)
{
    const std::vector<uint8_t> file = read_whole_file(file_name);
    pcm_format format;
    std::vector<uint8_t> coded;
    if (parse_wav(file, format)) {
        if (!format.pcm || format.bits != 16 || (format.channels != 1 && format.channels != 2) ||
            (format.sample_rate != 32000 && format.sample_rate != 44100 && format.sample_rate != 48000)) {
            fatal_error(format_message("audio file %s: only 16-bit PCM WAV is taken, mono or stereo, at 32000, 44100 "
                                       "or 48000 Hz\n",
                                       file_name.c_str()));
        }
        if (format.bytes < 2 * static_cast<size_t>(format.channels)) {
            fatal_error(format_message("audio file %s holds no sound\n", file_name.c_str()));
        }
        coded = encode_layer2(format, file_name);
    } else if (file.size() >= 4 && file[0] == 0xFF && (file[1] & 0xE0) == 0xE0) {
        coded = file;
    } else {
        fatal_error(format_message("audio file %s is neither a WAV file nor MPEG-1 Layer II audio (.mp2)\n",
                                   file_name.c_str()));
    }
    const layer2_frames frames = find_layer2_frames(coded);
    if (frames.offsets.empty()) {
        fatal_error(format_message("audio file %s: byte %llu is not the start of an MPEG-1 Layer II frame like the "
                                   "first (only MPEG-1 Layer II is carried, at one rate and mode)\n",
                                   file_name.c_str(), static_cast<unsigned long long>(frames.damaged_at)));
    }
    audio_track track;
    track.file = file_handle(std::tmpfile());
    // Flushing here brings out write errors that stdio's buffer could otherwise hide until later.
    if (!track.file || std::fwrite(coded.data(), 1, coded.size(), track.file.get()) != coded.size() ||
        std::fflush(track.file.get()) != 0) {
        fatal_error("Couldn't write a temporary file\n");
    }
    track.size = coded.size();
    track.frame_offsets = frames.offsets;
    track.sample_rate = frames.sample_rate;
    track.bit_rate_kbps = frames.bit_rate_kbps;
    track.channels = frames.channels;
    return track;
}

}  // namespace kavel::input
