// An MPEG-2 transport stream (ISO/IEC 13818-1) around the finished MPEG-1
// video and, when given, its MPEG-1 audio: 188-byte packets, PAT and PMT
// about ten times a second, each picture and each audio frame one PES packet
// with its time stamps, the PCR on the video PID (in the first packet of each
// picture, and alone at least every 0.04 s), null packets where the
// constant rate has nothing to carry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitstream/system_stream.h"
#include "common/audio_track.h"

namespace kavel::bitstream {

inline constexpr int transport_packet_size = 188;
inline constexpr int program_map_pid = 0x1000;
inline constexpr int video_pid = 0x100;
inline constexpr int audio_pid = 0x101;

struct transport_stream_summary {
    uint64_t packets = 0;
    int64_t bit_rate = 0;  // the constant rate the PCR runs at
};

// Writes the transport stream around video and audio (which may be null) to
// output ("Couldn't write %s\n" with output_name when it fails).
// video_buffer_bytes bounds the video decoder buffer (0: unbounded).
transport_stream_summary write_transport_stream(const finished_video& video, uint64_t video_buffer_bytes,
                                                audio_track* audio, std::FILE* output, const std::string& output_name);

// The MPEG-2 systems CRC-32 of a PSI section (polynomial 0x04C11DB7, no reflection).
uint32_t section_crc(const uint8_t* bytes, size_t count);

}  // namespace kavel::bitstream
