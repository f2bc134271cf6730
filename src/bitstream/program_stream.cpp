#include "bitstream/program_stream.h"

#include <algorithm>

#include "bitstream/multiplex_schedule.h"
#include "bitstream/packet_payload.h"
#include "bitstream/time_stamps.h"
#include "common/fatal_error.h"

namespace kavel::bitstream {

namespace {

constexpr int pack_header_size = 12;
constexpr int packet_start_size = 6;  // start code, stream id, packet_length
constexpr int std_field_size = 2;
constexpr int vcd_audio_trailer = 20;  // zero bytes after each Video CD audio packet
constexpr uint64_t audio_buffer_bytes = 4096;
constexpr uint64_t vcd_video_buffer_bytes = 46 * 1024;
// Decoding starts half a second after the first byte, or later where a Video CD's rate needs it.
constexpr int64_t start_delay = 45000;

// A padding packet of exactly count bytes (at least its 6-byte header).
void put_padding(std::vector<uint8_t>& out, size_t count)
{
    put_u32(out, 0x000001BE);
    out.push_back(static_cast<uint8_t>((count - packet_start_size) >> 8));
    out.push_back(static_cast<uint8_t>(count - packet_start_size));
    out.insert(out.end(), count - packet_start_size, 0xFF);
}

struct system_entry {
    uint8_t stream_id;
    uint64_t bound;
};

// The system header: rate bound, the streams' bounds and flags.
void put_system_header(std::vector<uint8_t>& out, uint32_t mux_rate, const std::vector<system_entry>& entries,
                       bool video_cd)
{
    int audio = 0;
    int video = 0;
    for (const system_entry& e : entries) (e.stream_id >= video_stream_id ? video : audio) += 1;
    put_u32(out, 0x000001BB);
    const size_t length = 6 + 3 * entries.size();
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    put_mux_rate(out, mux_rate);
    // audio_bound, fixed_flag 0, CSPS_flag (a Video CD's packs keep to the constrained parameters)
    out.push_back(static_cast<uint8_t>(audio << 2 | (video_cd ? 1 : 0)));
    // system_audio_lock_flag and system_video_lock_flag: a Video CD's clocks are locked to the SCR
    out.push_back(static_cast<uint8_t>((video_cd ? 0xC0 : 0x00) | 0x20 | video));
    out.push_back(0xFF);
    for (const system_entry& e : entries) {
        const bool kb = e.stream_id >= video_stream_id;
        const uint64_t size = kb ? e.bound / 1024 : e.bound / 128;
        out.push_back(e.stream_id);
        out.push_back(static_cast<uint8_t>(0xC0 | (kb ? 0x20 : 0) | size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    }
}

// The two streams (video 0, audio 1) as the multiplex plans them, and where
// their packets must begin. format's functions read it in place (it stays where it is made).
struct program_mux {
    program_mux(const finished_video& video, const audio_track& audio, const program_layout& layout)
        : video(video), audio(audio), layout(layout), pictures(at_picture_start_codes(video.file, video.pictures)),
          pack(static_cast<uint64_t>(layout.pack_size)), header_slots(layout.video_cd && audio.size > 0 ? 2 : 1)
    {
    }

    const finished_video& video;
    const audio_track& audio;
    const program_layout& layout;
    std::vector<picture_mark> pictures;  // at their picture start codes
    uint64_t pack = 0;
    size_t header_slots = 1;  // packs of system headers and padding alone
    bool reordered = false;
    std::vector<mux_stream> streams = std::vector<mux_stream>(2);
    std::vector<std::vector<int64_t>> pts = std::vector<std::vector<int64_t>>(2);
    std::vector<std::vector<uint64_t>> packet_starts = std::vector<std::vector<uint64_t>>(2);
    mux_format format;
};

// The units' decoding and presentation times with decoding starting at start.
void lay_out(program_mux& mux, int64_t start)
{
    const picture_times times = video_times(mux.pictures, mux.video.picture_rate, start);
    mux.streams[0] = {mux.video.size, {}, mux.layout.video_cd ? vcd_video_buffer_bytes : mux.layout.video_buffer_bytes};
    mux.pts[0] = times.presentation;
    for (size_t i = 0; i < mux.pictures.size(); ++i) {
        mux.streams[0].units.push_back({i == 0 ? 0 : mux.pictures[i].offset, ticks_27mhz(times.decoding[i])});
        mux.reordered = mux.reordered || times.presentation[i] != times.decoding[i];
    }
    mux.streams[1] = {mux.audio.size, {}, audio_buffer_bytes};
    mux.pts[1].clear();
    for (size_t n = 0; n < mux.audio.frame_offsets.size(); ++n) {
        mux.pts[1].push_back(
            audio_frame_time(times.first_presentation, static_cast<int64_t>(n), mux.audio.sample_rate));
        mux.streams[1].units.push_back({mux.audio.frame_offsets[n], ticks_27mhz(mux.pts[1].back())});
    }
}

// Room for stuffing or a time stamp: PTS and DTS where a picture's differ, else PTS.
uint64_t stamp_room(const program_mux& mux, int s)
{
    return s == 0 && mux.reordered ? 10 : 5;
}

// Where a packet must begin, so that the unit begins it and has its own time stamps: every picture (a
// Video CD has no room for that: there only the picture shown last), and the last audio frame; players
// that guess a stream's length from its last time stamps then see all of it.
void settle_packet_starts(program_mux& mux)
{
    size_t shown_last = 0;
    for (size_t i = 0; i < mux.pictures.size(); ++i) {
        if (!mux.layout.video_cd) mux.packet_starts[0].push_back(mux.pictures[i].offset);
        if (mux.pts[0][i] > mux.pts[0][shown_last]) shown_last = i;
    }
    if (mux.layout.video_cd && !mux.pictures.empty()) mux.packet_starts[0].push_back(mux.pictures[shown_last].offset);
    if (!mux.audio.frame_offsets.empty()) mux.packet_starts[1].push_back(mux.audio.frame_offsets.back());
}

void set_up_format(program_mux& mux)
{
    mux.format.capacity = [&mux](int s, uint64_t position) -> uint64_t {
        const uint64_t room = mux.pack - pack_header_size - packet_start_size - stamp_room(mux, s) -
                              (position == 0 ? std_field_size : 0) -
                              (mux.layout.video_cd && s == 1 ? vcd_audio_trailer : 0);
        const std::vector<uint64_t>& starts = mux.packet_starts[static_cast<size_t>(s)];
        const auto next = std::upper_bound(starts.begin(), starts.end(), position);
        return next == starts.end() ? room : std::min(room, *next - position);
    };
    mux.format.reserved = [&mux](size_t k) { return k < mux.header_slots; };
}

struct rated_plan {
    mux_plan plan;
    uint32_t mux_rate = 0;
};

// The layout's fixed rate, the start moving later until every unit arrives in
// time; or the lowest rate at which they do.
rated_plan plan_program(program_mux& mux)
{
    rated_plan rated;
    rated.mux_rate = mux.layout.mux_rate;
    const int64_t pack = static_cast<int64_t>(mux.pack);
    if (rated.mux_rate > 0) {
        mux.format.slot_ticks = (pack * 27000000 + 50 * rated.mux_rate - 1) / (50 * int64_t{rated.mux_rate});
        for (int64_t start = start_delay; !rated.plan.in_time; start += 9000) {
            if (start > 20 * 90000) {
                fatal_error(format_message("the stream does not fit the mux rate of %u: a picture arrives too late\n",
                                           rated.mux_rate));
            }
            lay_out(mux, start);
            rated.plan = plan_multiplex(mux.streams, mux.format);
        }
    } else {
        rated.plan = plan_at_lowest_rate(mux.streams, mux.format, mux.pack,
                                         [&](int64_t ticks) { mux.format.slot_ticks = ticks; });
        rated.mux_rate =
            static_cast<uint32_t>((pack * 27000000 + 50 * mux.format.slot_ticks - 1) / (50 * mux.format.slot_ticks));
    }
    return rated;
}

// The packs as they are written: the bytes not yet flushed, and where each stream's reading has come to.
struct program_writer {
    const program_mux& mux;
    uint32_t mux_rate = 0;
    uint64_t video_bound = 0;
    std::FILE* output = nullptr;
    const std::string& output_name;
    std::vector<std::FILE*> files;
    std::vector<uint8_t> out;
    std::vector<uint8_t> payload;
    std::vector<size_t> next_unit = std::vector<size_t>(2, 0);
};

void flush(program_writer& writer)
{
    std::vector<uint8_t>& out = writer.out;
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), writer.output) != out.size()) {
        fatal_error(format_message("Couldn't write %s\n", writer.output_name.c_str()));
    }
    out.clear();
}

void put_pack_start(program_writer& writer, size_t k)
{
    put_u32(writer.out, 0x000001BA);
    put_time_stamp(writer.out, 0x2, slot_time(writer.mux.format, k) / 300);  // the SCR
    put_mux_rate(writer.out, writer.mux_rate);
}

// The system header of pack k (a Video CD's: the video stream's in the first, the audio stream's in the second).
void put_pack_system_header(program_writer& writer, size_t k)
{
    const program_mux& mux = writer.mux;
    std::vector<system_entry> entries = {{video_stream_id, writer.video_bound}};
    if (mux.layout.video_cd && k == 1) entries = {{audio_stream_id, audio_buffer_bytes}};
    if (!mux.layout.video_cd && mux.audio.size > 0) entries.insert(entries.begin(), {audio_stream_id, audio_buffer_bytes});
    put_system_header(writer.out, writer.mux_rate, entries, mux.layout.video_cd);
}

// The packet of slot and the padding after it, in the pack begun at pack_start.
void put_stream_packet(program_writer& writer, const mux_slot& slot, size_t pack_start)
{
    const program_mux& mux = writer.mux;
    std::vector<uint8_t>& out = writer.out;
    const size_t s = static_cast<size_t>(slot.stream);
    writer.payload.resize(slot.count);
    if (std::fread(writer.payload.data(), 1, slot.count, writer.files[s]) != slot.count) {
        fatal_error(format_message("Couldn't write %s\n", writer.output_name.c_str()));
    }
    // the time stamps of the first unit that begins in the packet
    const std::vector<access_unit>& units = mux.streams[s].units;
    size_t& u = writer.next_unit[s];
    const auto marker = [&](size_t i) { return s == 0 ? mux.pictures[i].offset : units[i].offset; };
    while (u < units.size() && marker(u) < slot.position) ++u;
    const bool stamped = u < units.size() && marker(u) < slot.position + slot.count;
    const int64_t presentation = stamped ? mux.pts[s][u] : 0;
    const int64_t decoding = stamped ? units[u].decoding_time / 300 : 0;
    const uint64_t stamp_bytes = !stamped ? 1 : presentation != decoding ? 10 : 5;
    const uint64_t trailer = mux.layout.video_cd && s == 1 ? vcd_audio_trailer : 0;
    const bool first = slot.position == 0;
    uint64_t stuffing = stamp_room(mux, slot.stream) - stamp_bytes;
    const uint64_t gap = mux.pack - pack_header_size - packet_start_size - stuffing - (first ? std_field_size : 0) -
                         stamp_bytes - slot.count - trailer;
    if (gap > 0 && gap < packet_start_size) stuffing += gap;  // too little for a padding packet
    const uint64_t packet_length = stuffing + (first ? std_field_size : 0) + stamp_bytes + slot.count;
    put_u32(out, 0x00000100u | (s == 0 ? video_stream_id : audio_stream_id));
    out.push_back(static_cast<uint8_t>(packet_length >> 8));
    out.push_back(static_cast<uint8_t>(packet_length));
    out.insert(out.end(), static_cast<size_t>(stuffing), 0xFF);
    if (first) {
        const bool kb = s == 0;
        const uint64_t size = kb ? writer.video_bound / 1024 : audio_buffer_bytes / 128;
        out.push_back(static_cast<uint8_t>(0x40 | (kb ? 0x20 : 0) | size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    }
    put_packet_time_stamps(out, stamped, presentation, decoding);
    out.insert(out.end(), writer.payload.begin(), writer.payload.end());
    const uint64_t left = mux.pack - (out.size() - pack_start) - trailer;
    if (left >= packet_start_size) put_padding(out, static_cast<size_t>(left));
    out.insert(out.end(), static_cast<size_t>(trailer), 0);
}

void put_program_pack(program_writer& writer, size_t k, const mux_slot& slot)
{
    const program_mux& mux = writer.mux;
    std::vector<uint8_t>& out = writer.out;
    const size_t start = out.size();
    put_pack_start(writer, k);
    if (k < mux.header_slots) put_pack_system_header(writer, k);
    if (slot.stream >= 0) {
        put_stream_packet(writer, slot, start);
    } else {
        // the first pack of each stream on a Video CD, or a sector with nothing due
        const uint64_t trailer = mux.layout.video_cd && k == 1 ? vcd_audio_trailer : 0;
        put_padding(out, static_cast<size_t>(mux.pack - (out.size() - start) - trailer));
        out.insert(out.end(), static_cast<size_t>(trailer), 0);
    }
    if (out.size() >= 1 << 16) flush(writer);
}

}  // namespace

program_stream_summary write_program_stream(const finished_video& video, audio_track* sound,
                                            const program_layout& layout, std::FILE* output,
                                            const std::string& output_name)
{
    audio_track silence;
    silence.sample_rate = 44100;
    const audio_track& audio = sound ? *sound : silence;
    program_mux mux(video, audio, layout);
    set_up_format(mux);
    lay_out(mux, start_delay);
    settle_packet_starts(mux);
    const rated_plan rated = plan_program(mux);
    const uint64_t video_bound =
        mux.streams[0].buffer_bytes > 0
            ? mux.streams[0].buffer_bytes
            : std::max<uint64_t>(vcd_video_buffer_bytes, (rated.plan.most_buffered[0] + 1023) / 1024 * 1024);

    std::rewind(video.file);
    if (audio.file) std::rewind(audio.file.get());
    program_writer writer{mux, rated.mux_rate, video_bound, output, output_name, {video.file, audio.file.get()}, {}, {}};
    // the plan once more, each pack written as it is planned
    plan_multiplex(mux.streams, mux.format, [&](size_t k, const mux_slot& slot) { put_program_pack(writer, k, slot); });
    if (layout.video_cd) {
        // the end code inside the last sector: a pack of padding 4 bytes short
        const size_t start = writer.out.size();
        put_pack_start(writer, rated.plan.slots);
        put_padding(writer.out, static_cast<size_t>(mux.pack - (writer.out.size() - start) - 4));
    }
    put_u32(writer.out, 0x000001B9);
    flush(writer);

    program_stream_summary summary;
    summary.mux_rate = rated.mux_rate;
    summary.video_buffer_kb = static_cast<uint32_t>(video_bound / 1024);
    summary.packs = rated.plan.slots + (layout.video_cd ? 1 : 0);
    return summary;
}

}  // namespace kavel::bitstream
