// The bytes of a stream of PES packets as containers cut it: each packet's
// header from memory, its payload read in order from the elementary stream's
// file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitstream/multiplex_schedule.h"
#include "bitstream/system_stream.h"

namespace kavel::bitstream {

// The PES packets of one elementary stream, back to back: packet i is
// headers[i] followed by the elementary bytes up to the next packet's.
struct pes_stream {
    std::FILE* elementary = nullptr;
    std::vector<uint64_t> payload_starts;  // elementary offset of each packet's payload
    uint64_t elementary_size = 0;
    std::vector<std::vector<uint8_t>> headers;
    std::vector<uint64_t> starts;  // where each packet begins in the PES stream
    uint64_t size = 0;
    // reading
    uint64_t read_position = 0;  // the elementary byte the file is at
};

// A PES header (MPEG-2 syntax) for stream_id with a PTS, and a DTS when it
// differs, on the 90 kHz clock; payload_length 0 leaves the length open (video only).
std::vector<uint8_t> pes_header(uint8_t stream_id, uint64_t payload_length, int64_t pts, int64_t dts);

// Lays out the stream; the packets' starts follow from their headers.
void lay_out_pes_stream(pes_stream& stream);

// The access units of the multiplexer: each PES packet, leaving at decoding_times[i].
mux_stream pes_units(const pes_stream& stream, const std::vector<int64_t>& decoding_times, uint64_t buffer_bytes);

// Appends bytes position .. position + count of the PES stream to out; reads
// must come in ascending order.
void append_pes_bytes(pes_stream& stream, uint64_t position, uint64_t count, std::vector<uint8_t>& out,
                      const std::string& output_name);

// The pictures with their offsets moved onto their picture start codes: a
// mark taken while the last byte of the picture before was still open lies
// one byte before it.
std::vector<picture_mark> at_picture_start_codes(std::FILE* elementary, std::vector<picture_mark> pictures);

// The 33-bit time stamp behind a 4-bit prefix with its three marker bits (PES and MPEG-1 packets alike).
void put_time_stamp(std::vector<uint8_t>& out, int prefix, int64_t time);

// An MPEG-1 packet's time stamp field: PTS and DTS where they differ, PTS
// alone, or (not stamped) the one byte 0x0F.
void put_packet_time_stamps(std::vector<uint8_t>& out, bool stamped, int64_t pts, int64_t dts);

// The stream_id of the one video and the one audio stream every container carries.
inline constexpr uint8_t video_stream_id = 0xE0;
inline constexpr uint8_t audio_stream_id = 0xC0;

// A start code or any 32-bit field, most significant byte first.
inline void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// A rate field of pack and system headers (mux_rate, rate_bound): 22 bits
// between marker bits, in units of 50 bytes a second.
inline void put_mux_rate(std::vector<uint8_t>& out, uint32_t rate)
{
    out.push_back(static_cast<uint8_t>(0x80 | rate >> 15));
    out.push_back(static_cast<uint8_t>(rate >> 7));
    out.push_back(static_cast<uint8_t>(rate << 1 | 1));
}

}  // namespace kavel::bitstream
