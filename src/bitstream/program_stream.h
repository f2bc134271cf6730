// The MPEG-1 system stream (ISO/IEC 11172-1) with audio beside the video, or
// in the Video CD layout: packs of a fixed size at a constant rate, each one
// pack header and one packet of one stream (or padding), the two interleaved
// so that both of the system target decoder's buffers hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitstream/system_stream.h"
#include "common/audio_track.h"

namespace kavel::bitstream {

// What differs between a plain system stream with audio and a Video CD track.
struct program_layout {
    int pack_size = 2048;
    uint32_t mux_rate = 0;  // in units of 50 bytes per second; 0: the lowest that brings every unit in time
    // Video CD: a system header for each stream (in its first pack, which holds
    // nothing else), CSPS and lock flags set, 20 zero bytes after each audio
    // packet, every pack full and each one sector (75 a second)
    bool video_cd = false;
    uint64_t video_buffer_bytes = 0;  // the video STD buffer's bound; 0: what the plan needs (at least 46 KB)
};

struct program_stream_summary {
    uint32_t mux_rate = 0;
    uint32_t video_buffer_kb = 0;
    uint64_t packs = 0;
};

// Writes the multiplex of video and the audio frames (none when audio is
// null) to output ("Couldn't write %s\n" with output_name when it fails).
program_stream_summary write_program_stream(const finished_video& video, audio_track* audio,
                                            const program_layout& layout, std::FILE* output,
                                            const std::string& output_name);

}  // namespace kavel::bitstream
