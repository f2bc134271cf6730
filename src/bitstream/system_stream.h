// The MPEG-1 system stream (ISO/IEC 11172-1) around a finished video
// elementary stream: packs of 2048 bytes, each a pack header and one video
// packet (the first pack also carries the system header), with the time stamps
// of the first picture that begins in the packet on the 90 kHz clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kavel::bitstream {

inline constexpr int pack_size = 2048;

// Where a coded picture begins in the elementary stream (its picture start
// code), and its place in display order.
struct picture_mark {
    uint64_t offset = 0;
    int32_t display_number = 0;
};

// What the layout decided, for tests and the documentation.
struct system_stream_summary {
    uint32_t mux_rate = 0;        // in units of 50 bytes per second
    uint32_t buffer_size_kb = 0;  // the video STD buffer bound, in units of 1024 bytes
    int64_t first_pts = 0;
    int64_t last_pts = 0;
};

// Reads the elementary stream of elementary_size bytes from elementary (from
// its start) and writes the system stream to output ("Couldn't write %s\n"
// with output_name when it fails). pictures are in coding order; picture_rate
// is the MPEG-1 code 1..8.
system_stream_summary write_system_stream(std::FILE* elementary, uint64_t elementary_size,
                                          const std::vector<picture_mark>& pictures, int picture_rate,
                                          std::FILE* output, const std::string& output_name);

}  // namespace kavel::bitstream
