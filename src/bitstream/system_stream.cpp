#include "bitstream/system_stream.h"

#include <algorithm>
#include <array>

#include "common/fatal_error.h"

namespace kavel::bitstream {

namespace {

constexpr int pack_header_size = 12;
constexpr int system_header_size = 15;  // start code, length and one stream entry
constexpr int packet_start_size = 6;    // start code, stream id, packet_length
constexpr int std_buffer_field_size = 2;
constexpr int time_stamp_field_size = 10;  // PTS and DTS, or PTS and stuffing, or stuffing and 0x0F
constexpr uint8_t video_stream_id = 0xE0;

// Decoding starts half a second after the first byte, as common players and
// muxers assume; it gives the first I picture time to arrive.
constexpr int64_t start_delay = 45000;

// The eight picture rates as pictures per second, numerator and denominator.
constexpr std::array<std::array<int64_t, 2>, 8> rates = {{{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                                                         {50, 1}, {60000, 1001}, {60, 1}}};

struct byte_sink {
    std::FILE* file;
    const std::string& name;
    std::vector<uint8_t> bytes;
};

void flush_sink(byte_sink& sink)
{
    if (!sink.bytes.empty() && std::fwrite(sink.bytes.data(), 1, sink.bytes.size(), sink.file) != sink.bytes.size()) {
        fatal_error(format_message("Couldn't write %s\n", sink.name.c_str()));
    }
    sink.bytes.clear();
}

void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// A 33-bit time stamp behind a 4-bit prefix, with its three marker bits.
void put_time_stamp(std::vector<uint8_t>& out, int prefix, int64_t time)
{
    const uint64_t t = static_cast<uint64_t>(time) & 0x1FFFFFFFFull;
    out.push_back(static_cast<uint8_t>(prefix << 4 | (t >> 29 & 0x0E) | 1));
    out.push_back(static_cast<uint8_t>(t >> 22));
    out.push_back(static_cast<uint8_t>((t >> 14 & 0xFE) | 1));
    out.push_back(static_cast<uint8_t>(t >> 7));
    out.push_back(static_cast<uint8_t>((t << 1 & 0xFE) | 1));
}

}  // namespace

system_stream_summary write_system_stream(std::FILE* elementary, uint64_t elementary_size,
                                          const std::vector<picture_mark>& pictures, int picture_rate,
                                          std::FILE* output, const std::string& output_name)
{
    const auto& rate = rates[static_cast<size_t>(std::clamp(picture_rate, 1, 8) - 1)];
    // time of display position k on the 90 kHz clock, rounded down
    const auto ticks = [&](int64_t k) { return k * 90000 * rate[1] / rate[0]; };

    // With B pictures, a reference is decoded one picture period before it is
    // shown; every B picture is shown as it is decoded.
    bool reordered = false;
    int32_t latest = -1;
    for (const picture_mark& p : pictures) {
        reordered = reordered || p.display_number < latest;
        latest = std::max(latest, p.display_number);
    }
    const int64_t delay = reordered ? 1 : 0;
    const auto pts_of = [&](size_t i) { return start_delay + ticks(pictures[i].display_number + delay); };
    const auto dts_of = [&](size_t i) { return start_delay + ticks(static_cast<int64_t>(i)); };

    // The layout first: which elementary bytes each pack carries and which
    // picture's time stamps. A packet ends before a second picture that would
    // begin in it, and a padding packet fills its pack, so every picture has
    // its own time stamps.
    struct pack_layout {
        uint64_t position = 0;  // first elementary byte
        uint64_t count = 0;
        int64_t picture = -1;   // the picture whose time stamps it carries
        uint64_t padding = 0;   // bytes of the padding packet, header included
    };
    const uint64_t first_payload =
        pack_size - pack_header_size - system_header_size - packet_start_size - std_buffer_field_size - time_stamp_field_size;
    const uint64_t payload = pack_size - pack_header_size - packet_start_size - time_stamp_field_size;
    std::vector<pack_layout> packs;
    std::vector<uint64_t> last_pack_of(pictures.size(), 0);  // the pack holding each picture's last byte
    size_t next_picture = 0;
    for (uint64_t position = 0; position < elementary_size || packs.empty();) {
        pack_layout pack;
        pack.position = position;
        const uint64_t room = packs.empty() ? first_payload : payload;
        pack.count = std::min(room, elementary_size - position);
        while (next_picture < pictures.size() && pictures[next_picture].offset < position) ++next_picture;
        if (next_picture < pictures.size() && pictures[next_picture].offset < position + pack.count) {
            pack.picture = static_cast<int64_t>(next_picture);
            const size_t second = next_picture + 1;
            if (second < pictures.size() && pictures[second].offset < position + pack.count) {
                pack.count = pictures[second].offset - position;
                pack.padding = room - pack.count;
                // A padding packet is at least its 6-byte header.
                if (pack.padding < packet_start_size) {
                    pack.count -= packet_start_size - pack.padding;
                    pack.padding = packet_start_size;
                }
            }
        }
        position += pack.count;
        packs.push_back(pack);
    }
    for (size_t i = 0, k = 0; i < pictures.size(); ++i) {
        const uint64_t end = i + 1 < pictures.size() ? pictures[i + 1].offset : elementary_size;
        while (k + 1 < packs.size() && packs[k].position + packs[k].count < end) ++k;
        last_pack_of[i] = k;
    }

    // Each picture must have arrived whole by its decoding time: the rate, in
    // 50 bytes per second, that brings every pack in time (all but the last are
    // pack_size bytes).
    uint64_t rate_bound = 1;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const uint64_t bytes = (last_pack_of[i] + 1) * pack_size;
        const uint64_t time = 50 * static_cast<uint64_t>(dts_of(i));
        rate_bound = std::max(rate_bound, (bytes * 90000 + time - 1) / time);
    }
    const uint64_t mux_rate = std::min<uint64_t>(rate_bound, (1u << 22) - 1);
    const auto scr_of = [&](uint64_t pack) { return static_cast<int64_t>(pack * pack_size * 90000 / (50 * mux_rate)); };
    // The video buffer holds what has arrived by a picture's decoding time and is not yet decoded.
    uint64_t buffer_bytes = 0;
    size_t arrived = 0;  // packs 0 .. arrived - 1 are in, pack `arrived` may be arriving
    for (size_t i = 0; i < pictures.size(); ++i) {
        while (arrived + 1 < packs.size() && scr_of(arrived + 1) <= dts_of(i)) ++arrived;
        const uint64_t in = packs[arrived].position + packs[arrived].count;
        buffer_bytes = std::max(buffer_bytes, in - std::min(pictures[i].offset, in));
    }
    const uint32_t buffer_kb = static_cast<uint32_t>(std::clamp<uint64_t>((buffer_bytes + 1023) / 1024, 46, 8191));

    byte_sink sink{output, output_name, {}};
    std::vector<uint8_t> data(std::max(payload, first_payload));
    std::rewind(elementary);
    for (size_t k = 0; k < packs.size(); ++k) {
        const pack_layout& pack = packs[k];
        std::vector<uint8_t>& out = sink.bytes;
        // pack header: SCR and mux rate
        put_u32(out, 0x000001BA);
        put_time_stamp(out, 0x2, scr_of(k));
        out.push_back(static_cast<uint8_t>(0x80 | mux_rate >> 15));
        out.push_back(static_cast<uint8_t>(mux_rate >> 7));
        out.push_back(static_cast<uint8_t>(mux_rate << 1 | 1));
        if (k == 0) {
            // system header: one video stream, no audio, variable rate
            put_u32(out, 0x000001BB);
            out.insert(out.end(), {0, system_header_size - 6});
            out.push_back(static_cast<uint8_t>(0x80 | mux_rate >> 15));
            out.push_back(static_cast<uint8_t>(mux_rate >> 7));
            out.push_back(static_cast<uint8_t>(mux_rate << 1 | 1));
            out.push_back(0x00);  // audio_bound 0, fixed_flag 0, CSPS_flag 0
            out.push_back(0x21);  // no audio or video lock, marker, video_bound 1
            out.push_back(0xFF);  // reserved
            out.push_back(video_stream_id);
            out.push_back(static_cast<uint8_t>(0xE0 | buffer_kb >> 8));  // '11', scale 1024
            out.push_back(static_cast<uint8_t>(buffer_kb));
        }
        if (pack.count > 0 && std::fread(data.data(), 1, pack.count, elementary) != pack.count) {
            fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
        }

        const uint64_t packet_length = (k == 0 ? std_buffer_field_size : 0) + time_stamp_field_size + pack.count;
        put_u32(out, 0x00000100 | video_stream_id);
        out.push_back(static_cast<uint8_t>(packet_length >> 8));
        out.push_back(static_cast<uint8_t>(packet_length));
        // stuffing first, then the STD buffer size (first packet), then the time stamps
        const bool stamped = pack.picture >= 0;
        const int64_t pts = stamped ? pts_of(static_cast<size_t>(pack.picture)) : 0;
        const int64_t dts = stamped ? dts_of(static_cast<size_t>(pack.picture)) : 0;
        const int stamp_bytes = !stamped ? 1 : pts != dts ? 10 : 5;
        out.insert(out.end(), static_cast<size_t>(time_stamp_field_size - stamp_bytes), 0xFF);
        if (k == 0) {
            out.push_back(static_cast<uint8_t>(0x60 | buffer_kb >> 8));  // '01', scale 1024
            out.push_back(static_cast<uint8_t>(buffer_kb));
        }
        if (!stamped) {
            out.push_back(0x0F);
        } else if (pts != dts) {
            put_time_stamp(out, 0x3, pts);
            put_time_stamp(out, 0x1, dts);
        } else {
            put_time_stamp(out, 0x2, pts);
        }
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pack.count));
        if (pack.padding > 0) {
            const uint64_t length = pack.padding - packet_start_size;
            put_u32(out, 0x000001BE);
            out.push_back(static_cast<uint8_t>(length >> 8));
            out.push_back(static_cast<uint8_t>(length));
            out.insert(out.end(), static_cast<size_t>(length), 0xFF);
        }
        if (out.size() >= 1 << 16) flush_sink(sink);
    }
    put_u32(sink.bytes, 0x000001B9);  // ISO 11172 end code
    flush_sink(sink);

    system_stream_summary summary;
    summary.mux_rate = static_cast<uint32_t>(mux_rate);
    summary.buffer_size_kb = buffer_kb;
    for (size_t i = 0; i < pictures.size(); ++i) {
        summary.first_pts = i == 0 ? pts_of(i) : std::min(summary.first_pts, pts_of(i));
        summary.last_pts = std::max(summary.last_pts, pts_of(i));
    }
    return summary;
}

}  // namespace kavel::bitstream
