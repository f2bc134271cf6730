// The MPEG-1 system stream (ISO/IEC 11172-1) around a video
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

// The finished elementary video stream a container is written around: its
// file and size, its pictures in coding order, its picture rate code 1..8.
struct finished_video {
    std::FILE* file = nullptr;
    uint64_t size = 0;
    const std::vector<picture_mark>& pictures;
    int picture_rate = 0;
};

// What the layout decided, for tests and the documentation.
struct system_stream_summary {
    uint32_t mux_rate = 0;        // in units of 50 bytes per second
    uint32_t buffer_size_kb = 0;  // the video STD buffer bound, in units of 1024 bytes
    int64_t first_pts = 0;
    int64_t last_pts = 0;
};

// Reads video (from its start) and writes the system stream to output
// ("Couldn't write %s\n" with output_name when it fails).
system_stream_summary write_system_stream(const finished_video& video, std::FILE* output, const std::string& output_name);

// Where the layout of packs has come to: the next pack's first elementary byte
// and number, and the first picture that begins at or after it.
struct pack_walk {
    uint64_t position = 0;
    uint64_t index = 0;
    size_t next_picture = 0;
};

// Packs written while the elementary stream still grows, each as soon as the bytes
// it carries are there. The mux rate, the buffer bound and whether pictures are
// reordered are not known until the end: these packs carry the ones given here,
// and write_system_stream later writes the finished stream over them, from the
// same place (every pack lies where it did; only those fields and the time
// stamps that follow from them change).
struct live_packs {
    uint32_t mux_rate = 1;
    uint32_t buffer_kb = 46;
    bool reordered = false;
    int picture_rate = 3;
    pack_walk walk;
};

// The mux rate for packs written before the end under a constant rate of
// bit_rate bit/s: the video with every pack's own bytes, and a pack of padding
// for each picture.
uint32_t live_mux_rate(int64_t bit_rate, int picture_rate);

// Writes the packs of the first available bytes of the elementary stream, read
// from elementary_descriptor (at their offsets), to output: those not written yet
// and the last, unfilled one, which the next call writes again.
void write_live_packs(live_packs& live, int elementary_descriptor, uint64_t available,
                      const std::vector<picture_mark>& pictures, std::FILE* output, const std::string& output_name);

}  // namespace kavel::bitstream
