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
constexpr uint8_t video_id = 0xE0;
constexpr uint8_t audio_id = 0xC0;
constexpr uint64_t audio_buffer_bytes = 4096;
constexpr uint64_t vcd_video_buffer_bytes = 46 * 1024;
// Decoding starts half a second after the first byte, or later where a Video CD's rate needs it.
constexpr int64_t start_delay = 45000;

void put_rate(std::vector<uint8_t>& out, uint32_t rate)
{
    out.push_back(static_cast<uint8_t>(0x80 | rate >> 15));
    out.push_back(static_cast<uint8_t>(rate >> 7));
    out.push_back(static_cast<uint8_t>(rate << 1 | 1));
}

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
    for (const system_entry& e : entries) (e.stream_id >= video_id ? video : audio) += 1;
    put_u32(out, 0x000001BB);
    const size_t length = 6 + 3 * entries.size();
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    put_rate(out, mux_rate);
    // audio_bound, fixed_flag 0, CSPS_flag (a Video CD's packs keep to the constrained parameters)
    out.push_back(static_cast<uint8_t>(audio << 2 | (video_cd ? 1 : 0)));
    // system_audio_lock_flag and system_video_lock_flag: a Video CD's clocks are locked to the SCR
    out.push_back(static_cast<uint8_t>((video_cd ? 0xC0 : 0x00) | 0x20 | video));
    out.push_back(0xFF);
    for (const system_entry& e : entries) {
        const bool kb = e.stream_id >= video_id;
        const uint64_t size = kb ? e.bound / 1024 : e.bound / 128;
        out.push_back(e.stream_id);
        out.push_back(static_cast<uint8_t>(0xC0 | (kb ? 0x20 : 0) | size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    }
}

}  // namespace

program_stream_summary write_program_stream(std::FILE* elementary, uint64_t elementary_size,
                                            const std::vector<picture_mark>& marks, int picture_rate,
                                            audio_track* sound, const program_layout& layout, std::FILE* output,
                                            const std::string& output_name)
{
    audio_track silence;
    silence.sample_rate = 44100;
    audio_track& audio = sound ? *sound : silence;
    const std::vector<picture_mark> pictures = at_picture_start_codes(elementary, marks);
    const uint64_t pack = static_cast<uint64_t>(layout.pack_size);
    const size_t header_slots = layout.video_cd && audio.size > 0 ? 2 : 1;  // packs of system headers and padding alone

    bool reordered = false;
    std::vector<mux_stream> streams(2);
    std::vector<std::vector<int64_t>> pts(2);
    const auto lay_out = [&](int64_t start) {
        const picture_times times = video_times(pictures, picture_rate, start);
        streams[0] = {elementary_size, {}, layout.video_cd ? vcd_video_buffer_bytes : layout.video_buffer_bytes};
        pts[0] = times.presentation;
        for (size_t i = 0; i < pictures.size(); ++i) {
            streams[0].units.push_back({i == 0 ? 0 : pictures[i].offset, ticks_27mhz(times.decoding[i])});
            reordered = reordered || times.presentation[i] != times.decoding[i];
        }
        streams[1] = {audio.size, {}, audio_buffer_bytes};
        pts[1].clear();
        for (size_t n = 0; n < audio.frame_offsets.size(); ++n) {
            pts[1].push_back(audio_frame_time(times.first_presentation, static_cast<int64_t>(n), audio.sample_rate));
            streams[1].units.push_back({audio.frame_offsets[n], ticks_27mhz(pts[1].back())});
        }
    };
    // room for stuffing or a time stamp: PTS and DTS where a picture's differ, else PTS
    const auto stamp_room = [&](int s) -> uint64_t { return s == 0 && reordered ? 10 : 5; };
    // Where a packet must begin, so that the unit begins it and has its own time stamps: every picture (a
    // Video CD has no room for that: there only the picture shown last), and the last audio frame; players
    // that guess a stream's length from its last time stamps then see all of it.
    std::vector<std::vector<uint64_t>> packet_starts(2);
    const auto settle_packet_starts = [&] {
        size_t shown_last = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (!layout.video_cd) packet_starts[0].push_back(pictures[i].offset);
            if (pts[0][i] > pts[0][shown_last]) shown_last = i;
        }
        if (layout.video_cd && !pictures.empty()) packet_starts[0].push_back(pictures[shown_last].offset);
        if (!audio.frame_offsets.empty()) packet_starts[1].push_back(audio.frame_offsets.back());
    };
    mux_format format;
    format.capacity = [&](int s, uint64_t position) -> uint64_t {
        const uint64_t room = pack - pack_header_size - packet_start_size - stamp_room(s) -
                              (position == 0 ? std_field_size : 0) - (layout.video_cd && s == 1 ? vcd_audio_trailer : 0);
        const std::vector<uint64_t>& starts = packet_starts[static_cast<size_t>(s)];
        const auto next = std::upper_bound(starts.begin(), starts.end(), position);
        return next == starts.end() ? room : std::min(room, *next - position);
    };
    format.reserved = [&](size_t k) { return k < header_slots; };

    lay_out(start_delay);
    settle_packet_starts();
    mux_plan plan;
    uint32_t mux_rate = layout.mux_rate;
    if (mux_rate > 0) {
        // a fixed rate: the start moves later until every unit arrives in time
        format.slot_ticks = (static_cast<int64_t>(pack) * 27000000 + 50 * mux_rate - 1) / (50 * int64_t{mux_rate});
        for (int64_t start = start_delay; !plan.in_time; start += 9000) {
            if (start > 20 * 90000) {
                fatal_error(format_message("the stream does not fit the mux rate of %u: a picture arrives too late\n",
                                           mux_rate));
            }
            lay_out(start);
            plan = plan_multiplex(streams, format);
        }
    } else {
        plan = plan_at_lowest_rate(streams, format, pack, [&](int64_t ticks) { format.slot_ticks = ticks; });
        mux_rate = static_cast<uint32_t>((static_cast<int64_t>(pack) * 27000000 + 50 * format.slot_ticks - 1) /
                                         (50 * format.slot_ticks));
    }
    const uint64_t video_bound =
        streams[0].buffer_bytes > 0 ? streams[0].buffer_bytes
                                    : std::max<uint64_t>(vcd_video_buffer_bytes, (plan.most_buffered[0] + 1023) / 1024 * 1024);
    const std::vector<system_entry> video_entry = {{video_id, video_bound}};
    const std::vector<system_entry> audio_entry = {{audio_id, audio_buffer_bytes}};
    std::vector<system_entry> both = {{video_id, video_bound}};
    if (audio.size > 0) both.insert(both.begin(), {audio_id, audio_buffer_bytes});

    std::vector<uint8_t> out;
    const auto flush = [&] {
        if (!out.empty() && std::fwrite(out.data(), 1, out.size(), output) != out.size()) {
            fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
        }
        out.clear();
    };
    std::rewind(elementary);
    if (audio.file) std::rewind(audio.file.get());
    std::vector<FILE*> files = {elementary, audio.file.get()};
    std::vector<uint8_t> payload;
    std::vector<size_t> next_unit(2, 0);
    // the plan once more, each pack written as it is planned
    plan_multiplex(streams, format, [&](size_t k, const mux_slot& slot) {
        const size_t start = out.size();
        put_u32(out, 0x000001BA);
        put_time_stamp(out, 0x2, slot_time(format, k) / 300);  // the SCR
        put_rate(out, mux_rate);
        if (k < header_slots) {
            put_system_header(out, mux_rate, !layout.video_cd ? both : k == 0 ? video_entry : audio_entry, layout.video_cd);
        }
        if (slot.stream >= 0) {
            const size_t s = static_cast<size_t>(slot.stream);
            payload.resize(slot.count);
            if (std::fread(payload.data(), 1, slot.count, files[s]) != slot.count) {
                fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
            }
            // the time stamps of the first unit that begins in the packet
            const std::vector<access_unit>& units = streams[s].units;
            size_t& u = next_unit[s];
            const auto marker = [&](size_t i) { return s == 0 ? pictures[i].offset : units[i].offset; };
            while (u < units.size() && marker(u) < slot.position) ++u;
            const bool stamped = u < units.size() && marker(u) < slot.position + slot.count;
            const int64_t presentation = stamped ? pts[s][u] : 0;
            const int64_t decoding = stamped ? units[u].decoding_time / 300 : 0;
            const uint64_t stamp_bytes = !stamped ? 1 : presentation != decoding ? 10 : 5;
            const uint64_t trailer = layout.video_cd && s == 1 ? vcd_audio_trailer : 0;
            const bool first = slot.position == 0;
            uint64_t stuffing = stamp_room(slot.stream) - stamp_bytes;
            const uint64_t gap = pack - pack_header_size - packet_start_size - stuffing - (first ? std_field_size : 0) -
                                 stamp_bytes - slot.count - trailer;
            if (gap > 0 && gap < packet_start_size) stuffing += gap;  // too little for a padding packet
            const uint64_t packet_length = stuffing + (first ? std_field_size : 0) + stamp_bytes + slot.count;
            put_u32(out, 0x00000100u | (s == 0 ? video_id : audio_id));
            out.push_back(static_cast<uint8_t>(packet_length >> 8));
            out.push_back(static_cast<uint8_t>(packet_length));
            out.insert(out.end(), static_cast<size_t>(stuffing), 0xFF);
            if (first) {
                const bool kb = s == 0;
                const uint64_t size = kb ? video_bound / 1024 : audio_buffer_bytes / 128;
                out.push_back(static_cast<uint8_t>(0x40 | (kb ? 0x20 : 0) | size >> 8));
                out.push_back(static_cast<uint8_t>(size));
            }
            if (!stamped) {
                out.push_back(0x0F);
            } else if (presentation != decoding) {
                put_time_stamp(out, 0x3, presentation);
                put_time_stamp(out, 0x1, decoding);
            } else {
                put_time_stamp(out, 0x2, presentation);
            }
            out.insert(out.end(), payload.begin(), payload.end());
            const uint64_t left = pack - (out.size() - start) - trailer;
            if (left >= packet_start_size) put_padding(out, static_cast<size_t>(left));
            out.insert(out.end(), static_cast<size_t>(trailer), 0);
        } else {
            // the first pack of each stream on a Video CD, or a sector with nothing due
            const uint64_t trailer = layout.video_cd && k == 1 ? vcd_audio_trailer : 0;
            put_padding(out, static_cast<size_t>(pack - (out.size() - start) - trailer));
            out.insert(out.end(), static_cast<size_t>(trailer), 0);
        }
        if (out.size() >= 1 << 16) flush();
    });
    if (layout.video_cd) {
        // the end code inside the last sector: a pack of padding 4 bytes short
        const size_t start = out.size();
        put_u32(out, 0x000001BA);
        put_time_stamp(out, 0x2, slot_time(format, plan.slots) / 300);
        put_rate(out, mux_rate);
        put_padding(out, static_cast<size_t>(pack - (out.size() - start) - 4));
    }
    put_u32(out, 0x000001B9);
    flush();

    program_stream_summary summary;
    summary.mux_rate = mux_rate;
    summary.video_buffer_kb = static_cast<uint32_t>(video_bound / 1024);
    summary.packs = plan.slots + (layout.video_cd ? 1 : 0);
    return summary;
}

}  // namespace kavel::bitstream
