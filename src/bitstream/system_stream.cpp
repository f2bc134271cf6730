#include "bitstream/system_stream.h"

#include <algorithm>
#include <array>

#include <unistd.h>

#include "bitstream/packet_payload.h"
#include "common/fatal_error.h"
#include "common/value_types.h"

namespace kavel::bitstream {

namespace {

constexpr int pack_header_size = 12;
constexpr int system_header_size = 15;  // start code, length and one stream entry
constexpr int packet_start_size = 6;    // start code, stream id, packet_length
constexpr int std_buffer_field_size = 2;
constexpr int time_stamp_field_size = 10;  // PTS and DTS, or PTS and stuffing, or stuffing and 0x0F
constexpr uint64_t first_payload =
    pack_size - pack_header_size - system_header_size - packet_start_size - std_buffer_field_size - time_stamp_field_size;
constexpr uint64_t payload = pack_size - pack_header_size - packet_start_size - time_stamp_field_size;

// Decoding starts half a second after the first byte, as common players and
// muxers assume; it gives the first I picture time to arrive.
constexpr int64_t start_delay = 45000;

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


// Which elementary bytes a pack carries and which picture's time stamps.
struct pack_layout {
    uint64_t position = 0;  // first elementary byte
    uint64_t count = 0;
    int64_t picture = -1;   // the picture whose time stamps it carries
    uint64_t padding = 0;   // bytes of the padding packet, header included
};

uint64_t room_of(uint64_t index)
{
    return index == 0 ? first_payload : payload;
}

// The next pack over an elementary stream of size bytes; false after the last
// (an empty stream has one). A packet ends before a second picture that would
// begin in it, and a padding packet fills its pack, so every picture has its own
// time stamps. A pack depends only on the picture starts within it: one that lies
// within the first bytes of a stream still growing is the pack of the finished one.
bool next_pack(pack_walk& walk, const std::vector<picture_mark>& pictures, uint64_t size, pack_layout& pack)
{
    if (walk.position >= size && walk.index > 0) return false;
    pack = {};
    pack.position = walk.position;
    const uint64_t room = room_of(walk.index);
    pack.count = std::min(room, size - walk.position);
    size_t& next = walk.next_picture;
    while (next < pictures.size() && pictures[next].offset < pack.position) ++next;
    if (next < pictures.size() && pictures[next].offset < pack.position + pack.count) {
        pack.picture = static_cast<int64_t>(next);
        const size_t second = next + 1;
        if (second < pictures.size() && pictures[second].offset < pack.position + pack.count) {
            pack.count = pictures[second].offset - pack.position;
            pack.padding = room - pack.count;
            // A padding packet is at least its 6-byte header.
            if (pack.padding < packet_start_size) {
                pack.count -= packet_start_size - pack.padding;
                pack.padding = packet_start_size;
            }
        }
    }
    walk.position += pack.count;
    ++walk.index;
    return true;
}

// The clocks of a stream: time of display position k on the 90 kHz clock, rounded
// down; decoding starts start_delay after the first byte. With B pictures, a
// reference is decoded one picture period before it is shown; every B picture is
// shown as it is decoded.
struct stream_clock {
    picture_rate_fraction rate;
    int64_t delay = 0;
    uint32_t mux_rate = 1;

    int64_t ticks(int64_t k) const { return k * 90000 * rate.denominator / rate.numerator; }
    int64_t dts_of(size_t i) const { return start_delay + ticks(static_cast<int64_t>(i)); }
    int64_t pts_of(const std::vector<picture_mark>& pictures, size_t i) const
    {
        return start_delay + ticks(pictures[i].display_number + delay);
    }
    int64_t scr_of(uint64_t pack) const { return static_cast<int64_t>(pack * pack_size * 90000 / (50 * mux_rate)); }
};

stream_clock clock_for(int picture_rate, bool reordered, uint32_t mux_rate)
{
    return {exact_picture_rate(std::clamp(picture_rate, 1, 8)), reordered ? 1 : 0, mux_rate};
}

// What every pack of a stream reads besides its layout: the clock, the video
// buffer's size and the pictures' times.
struct pack_context {
    const stream_clock& clock;
    uint32_t buffer_kb;
    const std::vector<picture_mark>& pictures;
};

// The pack header of pack number index: SCR and mux rate; and with the first,
// the system header.
void put_pack_header(std::vector<uint8_t>& out, uint64_t index, const pack_context& context)
{
    const uint32_t mux_rate = context.clock.mux_rate;
    put_u32(out, 0x000001BA);
    put_time_stamp(out, 0x2, context.clock.scr_of(index));
    put_mux_rate(out, mux_rate);
    if (index != 0) return;
    // system header: one video stream, no audio, variable rate
    put_u32(out, 0x000001BB);
    out.insert(out.end(), {0, system_header_size - 6});
    put_mux_rate(out, mux_rate);  // rate_bound
    out.push_back(0x00);  // audio_bound 0, fixed_flag 0, CSPS_flag 0
    out.push_back(0x21);  // no audio or video lock, marker, video_bound 1
    out.push_back(0xFF);  // reserved
    out.push_back(video_stream_id);
    out.push_back(static_cast<uint8_t>(0xE0 | context.buffer_kb >> 8));  // '11', scale 1024
    out.push_back(static_cast<uint8_t>(context.buffer_kb));
}

// Pack number index of the layout, carrying data, to out.
void put_pack(std::vector<uint8_t>& out, const pack_layout& pack, uint64_t index, const pack_context& context,
              const uint8_t* data)
{
    put_pack_header(out, index, context);
    const uint64_t packet_length = (index == 0 ? std_buffer_field_size : 0) + time_stamp_field_size + pack.count;
    put_u32(out, 0x00000100 | video_stream_id);
    out.push_back(static_cast<uint8_t>(packet_length >> 8));
    out.push_back(static_cast<uint8_t>(packet_length));
    // stuffing first, then the STD buffer size (first packet), then the time stamps
    const bool stamped = pack.picture >= 0;
    const int64_t pts = stamped ? context.clock.pts_of(context.pictures, static_cast<size_t>(pack.picture)) : 0;
    const int64_t dts = stamped ? context.clock.dts_of(static_cast<size_t>(pack.picture)) : 0;
    const int stamp_bytes = !stamped ? 1 : pts != dts ? 10 : 5;
    out.insert(out.end(), static_cast<size_t>(time_stamp_field_size - stamp_bytes), 0xFF);
    if (index == 0) {
        out.push_back(static_cast<uint8_t>(0x60 | context.buffer_kb >> 8));  // '01', scale 1024
        out.push_back(static_cast<uint8_t>(context.buffer_kb));
    }
    put_packet_time_stamps(out, stamped, pts, dts);
    out.insert(out.end(), data, data + pack.count);
    if (pack.padding > 0) {
        const uint64_t length = pack.padding - packet_start_size;
        put_u32(out, 0x000001BE);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), static_cast<size_t>(length), 0xFF);
    }
}

// Each picture must have arrived whole by its decoding time: the rate, in 50
// bytes per second, that brings every pack in time (all but the last are
// pack_size bytes). The first walk of the layout.
uint32_t lowest_mux_rate(const std::vector<picture_mark>& pictures, uint64_t elementary_size, const stream_clock& clock)
{
    uint64_t rate_bound = 1;
    const auto bound_picture = [&](size_t i, uint64_t last_pack) {
        const uint64_t bytes = (last_pack + 1) * pack_size;
        const uint64_t time = 50 * static_cast<uint64_t>(clock.dts_of(i));
        rate_bound = std::max(rate_bound, (bytes * 90000 + time - 1) / time);
    };
    pack_walk walk;
    pack_layout pack;
    size_t ended = 0;  // pictures whose last byte is in a pack walked so far
    while (next_pack(walk, pictures, elementary_size, pack)) {
        for (; ended < pictures.size(); ++ended) {
            const uint64_t end = ended + 1 < pictures.size() ? pictures[ended + 1].offset : elementary_size;
            if (pack.position + pack.count < end) break;
            bound_picture(ended, walk.index - 1);
        }
    }
    for (; ended < pictures.size(); ++ended) bound_picture(ended, walk.index - 1);
    return static_cast<uint32_t>(std::min<uint64_t>(rate_bound, (1u << 22) - 1));
}

// The video buffer at the clock's mux rate, in kilobytes: it holds what has
// arrived by a picture's decoding time and is not yet decoded. The second walk.
uint32_t video_buffer_kb(const std::vector<picture_mark>& pictures, uint64_t elementary_size, const stream_clock& clock)
{
    uint64_t buffer_bytes = 0;
    pack_walk walk;
    pack_layout arriving;  // the last pack whose SCR has come, or the first
    next_pack(walk, pictures, elementary_size, arriving);
    pack_layout following;
    bool more = next_pack(walk, pictures, elementary_size, following);
    for (size_t i = 0; i < pictures.size(); ++i) {
        while (more && clock.scr_of(walk.index - 1) <= clock.dts_of(i)) {
            arriving = following;
            more = next_pack(walk, pictures, elementary_size, following);
        }
        const uint64_t in = arriving.position + arriving.count;
        buffer_bytes = std::max(buffer_bytes, in - std::min(pictures[i].offset, in));
    }
    return static_cast<uint32_t>(std::clamp<uint64_t>((buffer_bytes + 1023) / 1024, 46, 8191));
}

// Every pack, its data read from the elementary stream, to the sink. The third walk.
void put_packs(std::FILE* elementary, uint64_t elementary_size, const pack_context& context, byte_sink& sink)
{
    std::vector<uint8_t> data(std::max(payload, first_payload));
    std::rewind(elementary);
    pack_walk walk;
    pack_layout pack;
    while (next_pack(walk, context.pictures, elementary_size, pack)) {
        if (pack.count > 0 && std::fread(data.data(), 1, pack.count, elementary) != pack.count) {
            fatal_error(format_message("Couldn't write %s\n", sink.name.c_str()));
        }
        put_pack(sink.bytes, pack, walk.index - 1, context, data.data());
        if (sink.bytes.size() >= 1 << 16) flush_sink(sink);
    }
    put_u32(sink.bytes, 0x000001B9);  // ISO 11172 end code
    flush_sink(sink);
}

}  // namespace

system_stream_summary write_system_stream(const finished_video& video, std::FILE* output, const std::string& output_name)
{
    const std::vector<picture_mark>& pictures = video.pictures;
    const uint64_t elementary_size = video.size;
    bool reordered = false;
    int32_t latest = -1;
    for (const picture_mark& p : pictures) {
        reordered = reordered || p.display_number < latest;
        latest = std::max(latest, p.display_number);
    }
    stream_clock clock = clock_for(video.picture_rate, reordered, 1);
    // The layout is walked three times, so that nothing of it is kept: for the
    // rate, for the buffer at that rate, and for the bytes.
    clock.mux_rate = lowest_mux_rate(pictures, elementary_size, clock);
    const uint32_t buffer_kb = video_buffer_kb(pictures, elementary_size, clock);
    byte_sink sink{output, output_name, {}};
    put_packs(video.file, elementary_size, {clock, buffer_kb, pictures}, sink);

    system_stream_summary summary;
    summary.mux_rate = clock.mux_rate;
    summary.buffer_size_kb = buffer_kb;
    for (size_t i = 0; i < pictures.size(); ++i) {
        summary.first_pts = i == 0 ? clock.pts_of(pictures, i) : std::min(summary.first_pts, clock.pts_of(pictures, i));
        summary.last_pts = std::max(summary.last_pts, clock.pts_of(pictures, i));
    }
    return summary;
}

uint32_t live_mux_rate(int64_t bit_rate, int picture_rate)
{
    const picture_rate_fraction rate = exact_picture_rate(std::clamp(picture_rate, 1, 8));
    const int64_t video = (bit_rate / 8 * pack_size + payload - 1) / static_cast<int64_t>(payload);
    const int64_t padding = pack_size * rate.numerator / rate.denominator;
    return static_cast<uint32_t>(std::clamp<int64_t>((video + padding + 49) / 50, 1, (1 << 22) - 1));
}

void write_live_packs(live_packs& live, int elementary_descriptor, uint64_t available,
                      const std::vector<picture_mark>& pictures, std::FILE* output, const std::string& output_name)
{
    const stream_clock clock = clock_for(live.picture_rate, live.reordered, live.mux_rate);
    byte_sink sink{output, output_name, {}};
    std::vector<uint8_t> data(std::max(payload, first_payload));
    pack_walk walk = live.walk;
    pack_layout pack;
    size_t last_pack_bytes = 0;
    while (next_pack(walk, pictures, available, pack)) {
        const auto offset = static_cast<off_t>(pack.position);
        if (::pread(elementary_descriptor, data.data(), pack.count, offset) != static_cast<ssize_t>(pack.count)) {
            fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
        }
        const size_t before = sink.bytes.size();
        put_pack(sink.bytes, pack, walk.index - 1, {clock, live.buffer_kb, pictures}, data.data());
        // A pack is final once its room is filled or a second picture has ended it.
        if (pack.position + room_of(walk.index - 1) <= available || pack.padding > 0) {
            live.walk = walk;
        } else {
            last_pack_bytes = sink.bytes.size() - before;
        }
        if (sink.bytes.size() >= 1 << 16) flush_sink(sink);
    }
    flush_sink(sink);
    // The last pack, which the stream has not filled yet, is there until it is
    // written again, longer or whole: a stopped job leaves every byte so far.
    if (last_pack_bytes > 0 && std::fseek(output, -static_cast<long>(last_pack_bytes), SEEK_CUR) != 0) {
        fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
    }
}

}  // namespace kavel::bitstream
