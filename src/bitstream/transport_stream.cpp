#include "bitstream/transport_stream.h"

#include <algorithm>
#include <array>

#include "bitstream/multiplex_schedule.h"
#include "bitstream/packet_payload.h"
#include "bitstream/time_stamps.h"
#include "common/fatal_error.h"

namespace kavel::bitstream {

namespace {

constexpr int payload_size = transport_packet_size - 4;
constexpr int pcr_field_size = 8;  // adaptation_field_length, flags, PCR
constexpr int null_pid = 0x1FFF;
// The first picture is decoded half a second after the first packet.
constexpr int64_t start_delay = 45000;
// PAT and PMT come again after at most this many 27 MHz ticks (0.1 s).
constexpr int64_t table_interval = 2700000;
// A PCR comes at least this often (0.04 s; the limit is 0.1 s).
constexpr int64_t pcr_interval = 1080000;
constexpr int64_t longest_packet_time = 540000;
// The MPEG-1 audio buffer of the transport stream's target decoder.
constexpr uint64_t audio_buffer_bytes = 3584;

std::vector<uint8_t> psi_section(uint8_t table_id, uint16_t id, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> section = {table_id};
    const size_t length = 5 + body.size() + 4;  // after the length field: id .. last_section_number, body, CRC
    section.push_back(static_cast<uint8_t>(0xB0 | length >> 8));  // section_syntax_indicator, '0', reserved
    section.push_back(static_cast<uint8_t>(length));
    section.insert(section.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xC1, 0x00, 0x00});
    section.insert(section.end(), body.begin(), body.end());
    const uint32_t crc = section_crc(section.data(), section.size());
    section.insert(section.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    return section;
}

struct transport_writer {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 0x2000> continuity{};
};

// One packet: header, an adaptation field when a PCR is due or the payload is
// short (stuffing), then the payload; without payload (count 0) the
// adaptation field fills the packet.
void put_packet(transport_writer& writer, int pid, bool unit_start, const uint8_t* payload, size_t count,
                const int64_t* pcr)
{
    std::vector<uint8_t>& out = writer.bytes;
    const size_t adaptation = payload_size - count;  // bytes the adaptation field takes, its length byte included
    uint8_t& continuity = writer.continuity[static_cast<size_t>(pid)];
    out.push_back(0x47);
    out.push_back(static_cast<uint8_t>((unit_start ? 0x40 : 0) | pid >> 8));
    out.push_back(static_cast<uint8_t>(pid));
    // a packet without payload repeats the counter of the last one with payload
    out.push_back(static_cast<uint8_t>((adaptation > 0 ? 0x20 : 0) | (count > 0 ? 0x10 : 0) |
                                       (count > 0 ? continuity : (continuity + 15) & 0x0F)));
    if (count > 0) continuity = (continuity + 1) & 0x0F;
    if (adaptation > 0) {
        out.push_back(static_cast<uint8_t>(adaptation - 1));
        size_t used = 1;
        if (adaptation > 1) {
            out.push_back(pcr ? 0x10 : 0x00);
            ++used;
            if (pcr) {
                const uint64_t base = static_cast<uint64_t>(*pcr / 300) & 0x1FFFFFFFFull;
                const uint64_t extension = static_cast<uint64_t>(*pcr % 300);
                out.insert(out.end(), {uint8_t(base >> 25), uint8_t(base >> 17), uint8_t(base >> 9), uint8_t(base >> 1),
                                       static_cast<uint8_t>((base & 1) << 7 | 0x7E | extension >> 8),
                                       static_cast<uint8_t>(extension)});
                used += 6;
            }
        }
        out.insert(out.end(), adaptation - used, 0xFF);
    }
    if (count > 0) out.insert(out.end(), payload, payload + count);
}

void put_section_packet(transport_writer& writer, int pid, const std::vector<uint8_t>& section)
{
    std::vector<uint8_t> payload = {0x00};  // pointer_field
    payload.insert(payload.end(), section.begin(), section.end());
    payload.resize(payload_size, 0xFF);
    put_packet(writer, pid, true, payload.data(), payload.size(), nullptr);
}

void flush(transport_writer& writer, std::FILE* output, const std::string& output_name)
{
    if (!writer.bytes.empty() && std::fwrite(writer.bytes.data(), 1, writer.bytes.size(), output) != writer.bytes.size()) {
        fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
    }
    writer.bytes.clear();
}

// Each picture and each audio frame one PES packet with its time stamps; decoding holds their decoding times.
struct pes_layout {
    std::vector<pes_stream> streams;
    std::vector<std::vector<int64_t>> decoding;
};

pes_layout lay_out_pes_packets(const finished_video& video, const audio_track* audio)
{
    const std::vector<picture_mark> pictures = at_picture_start_codes(video.file, video.pictures);
    const picture_times times = video_times(pictures, video.picture_rate, start_delay);
    pes_layout layout;
    layout.streams.resize(audio ? 2 : 1);
    layout.decoding.resize(layout.streams.size());
    pes_stream& picture_stream = layout.streams[0];
    picture_stream.elementary = video.file;
    picture_stream.elementary_size = video.size;
    for (size_t i = 0; i < pictures.size(); ++i) {
        picture_stream.payload_starts.push_back(i == 0 ? 0 : pictures[i].offset);
        const uint64_t end = i + 1 < pictures.size() ? pictures[i + 1].offset : video.size;
        picture_stream.headers.push_back(pes_header(video_stream_id, end - picture_stream.payload_starts.back(),
                                                    times.presentation[i], times.decoding[i]));
        layout.decoding[0].push_back(ticks_27mhz(times.decoding[i]));
    }
    if (audio) {
        pes_stream& sound = layout.streams[1];
        sound.elementary = audio->file.get();
        sound.elementary_size = audio->size;
        for (size_t n = 0; n < audio->frame_offsets.size(); ++n) {
            const uint64_t end = n + 1 < audio->frame_offsets.size() ? audio->frame_offsets[n + 1] : audio->size;
            const int64_t pts = audio_frame_time(times.first_presentation, static_cast<int64_t>(n), audio->sample_rate);
            sound.payload_starts.push_back(audio->frame_offsets[n]);
            sound.headers.push_back(pes_header(audio_stream_id, end - audio->frame_offsets[n], pts, pts));
            layout.decoding[1].push_back(ticks_27mhz(pts));
        }
    }
    return layout;
}

// The PMT's section: the video stream, and the audio stream when there is one.
std::vector<uint8_t> program_map_section(bool with_audio)
{
    std::vector<uint8_t> body = {static_cast<uint8_t>(0xE0 | video_pid >> 8), static_cast<uint8_t>(video_pid), 0xF0, 0x00};
    const auto add_stream = [&](uint8_t type, int pid) {
        for (const uint8_t byte : {type, static_cast<uint8_t>(0xE0 | pid >> 8), static_cast<uint8_t>(pid), uint8_t{0xF0},
                                   uint8_t{0x00}}) {
            body.push_back(byte);
        }
    };
    add_stream(0x01, video_pid);  // ISO/IEC 11172-2 video
    if (with_audio) add_stream(0x03, audio_pid);  // ISO/IEC 11172-3 audio
    return psi_section(0x02, 1, body);
}

// The slots of the plan: which are reserved for PAT and PMT, and for a PCR alone where a long picture would
// leave too long without one.
struct reserved_slots {
    size_t table_slots = 1;
    size_t pcr_slots = 1;
};

bool is_table(const reserved_slots& reserved, size_t k)
{
    return k % reserved.table_slots < 2;
}

bool is_reserved(const reserved_slots& reserved, size_t k)
{
    return is_table(reserved, k) || k % reserved.pcr_slots == reserved.pcr_slots - 1;
}

// What writing the planned packets reads.
struct packet_context {
    const mux_format& format;
    const reserved_slots& reserved;
    std::vector<pes_stream>& streams;
    const std::vector<uint8_t>& pat;
    const std::vector<uint8_t>& pmt;
    const std::string& output_name;
};

void put_planned_packet(transport_writer& writer, const packet_context& context, size_t k, const mux_slot& slot,
                        std::vector<uint8_t>& payload)
{
    // the PCR tells when its last byte, the packet's 11th, arrives
    const int64_t pcr = slot_time(context.format, k) + 11 * context.format.slot_ticks / transport_packet_size;
    if (is_table(context.reserved, k)) {
        const bool first = k % context.reserved.table_slots == 0;
        put_section_packet(writer, first ? 0 : program_map_pid, first ? context.pat : context.pmt);
    } else if (is_reserved(context.reserved, k)) {
        put_packet(writer, video_pid, false, nullptr, 0, &pcr);
    } else if (slot.stream < 0) {
        std::vector<uint8_t> stuffing(payload_size, 0xFF);
        put_packet(writer, null_pid, false, stuffing.data(), stuffing.size(), nullptr);
    } else {
        pes_stream& stream = context.streams[static_cast<size_t>(slot.stream)];
        payload.clear();
        append_pes_bytes(stream, slot.position, slot.count, payload, context.output_name);
        const bool unit_start = std::binary_search(stream.starts.begin(), stream.starts.end(), slot.position);
        put_packet(writer, slot.stream == 0 ? video_pid : audio_pid, unit_start, payload.data(), payload.size(),
                   slot.stream == 0 && unit_start ? &pcr : nullptr);
    }
}

}  // namespace

uint32_t section_crc(const uint8_t* bytes, size_t count)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= static_cast<uint32_t>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

transport_stream_summary write_transport_stream(const finished_video& video, uint64_t video_buffer_bytes,
                                                audio_track* audio, std::FILE* output, const std::string& output_name)
{
    pes_layout pes = lay_out_pes_packets(video, audio);
    std::vector<pes_stream>& streams = pes.streams;
    std::vector<mux_stream> units;
    for (size_t s = 0; s < streams.size(); ++s) {
        lay_out_pes_stream(streams[s]);
        units.push_back(pes_units(streams[s], pes.decoding[s], s == 0 ? video_buffer_bytes : audio_buffer_bytes));
    }

    // A packet carries the bytes of one PES packet, from its start (the video
    // one then with a PCR) or on from where the last packet of it stopped.
    const auto capacity = [&](int s, uint64_t position) -> uint64_t {
        const pes_stream& stream = streams[static_cast<size_t>(s)];
        const size_t i = static_cast<size_t>(std::upper_bound(stream.starts.begin(), stream.starts.end(), position) -
                                             stream.starts.begin()) - 1;
        const uint64_t end = i + 1 < stream.starts.size() ? stream.starts[i + 1] : stream.size;
        const bool with_pcr = s == 0 && position == stream.starts[i];
        return std::min<uint64_t>(end - position, payload_size - (with_pcr ? pcr_field_size : 0));
    };
    // The slowest constant rate (the longest packet time) at which every unit arrives in time.
    mux_format format;
    format.capacity = capacity;
    reserved_slots reserved;
    format.reserved = [&](size_t k) { return is_reserved(reserved, k); };
    const mux_plan plan = plan_at_lowest_rate(units, format, payload_size, [&](int64_t slower) {
        // no slower than 75.2 kbit/s, so that five packets take no more than 0.1 s
        const int64_t ticks = std::min<int64_t>(slower, longest_packet_time);
        format.slot_ticks = ticks;
        // at most three slots of five reserved, however slow the rate
        reserved.table_slots = static_cast<size_t>(std::max<int64_t>(5, table_interval / ticks));
        reserved.pcr_slots = static_cast<size_t>(std::max<int64_t>(5, pcr_interval / ticks));
    });

    const std::vector<uint8_t> pat = psi_section(0x00, 1, {0x00, 0x01, static_cast<uint8_t>(0xE0 | program_map_pid >> 8),
                                                          static_cast<uint8_t>(program_map_pid)});
    const std::vector<uint8_t> pmt = program_map_section(audio != nullptr);
    const packet_context context{format, reserved, streams, pat, pmt, output_name};

    std::rewind(video.file);
    if (audio) std::rewind(audio->file.get());
    transport_writer writer;
    std::vector<uint8_t> payload;
    // the plan once more, each packet written as it is planned
    plan_multiplex(units, format, [&](size_t k, const mux_slot& slot) {
        put_planned_packet(writer, context, k, slot, payload);
        if (writer.bytes.size() >= 1 << 16) flush(writer, output, output_name);
    });
    flush(writer, output, output_name);

    transport_stream_summary summary;
    summary.packets = plan.slots;
    summary.bit_rate = transport_packet_size * 8 * int64_t{27000000} / format.slot_ticks;
    return summary;
}

}  // namespace kavel::bitstream
