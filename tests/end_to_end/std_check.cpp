/*
 * Replays how a multiplexed stream fills a decoder's buffers and counts the access units that come
 * too late and the packets that overfill a buffer. check_std picks a parser from the first byte;
 * either parser sorts the payloads into one elementary record per stream id, as joined bytes plus
 * a chunk per packet with its arrival times and stamps. For each record holding bytes, replay asks
 * unit_starts where the units begin, gives each a decoding time and compares those times with the
 * chunks. The report is shared by the streams, so its counters add up and first_problem keeps the
 * earliest one found.
 */
#include "std_check.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace kavel::testing {

namespace {

// Time stamps on the 27 MHz clock throughout; 90 kHz values are multiplied by 300.
struct chunk {
    int64_t first_byte_time = 0;
    int64_t arrival = 0;  // its last byte
    uint64_t end = 0;     // elementary bytes of the stream up to and with it
    // When false, pts and dts carry no meaning and the unit's time has to come from the unit
    // before it.
    bool stamped = false;
    int64_t pts = 0, dts = 0;
};

// The chunks cut bytes into consecutive pieces: chunk n covers the bytes from the end of chunk n-1
// up to its own end.
struct elementary {
    int stream_id = 0;
    uint64_t bound = 0;
    std::vector<uint8_t> bytes;
    std::vector<chunk> chunks;
};

// Joins the 33 bits stored as 3, 15 and 15 with marker bits between them; the markers are dropped
// unchecked. Needs five readable bytes. Example: 21 00 05 BF 21 gives 65536 + 24448 + 16 = 90000,
// one second, returned as 27000000.
int64_t time_stamp(const uint8_t* p)
{
    return (int64_t{p[0] >> 1 & 7} << 30 | int64_t{p[1]} << 22 | int64_t{p[2] >> 1} << 15 | int64_t{p[3]} << 7 |
            int64_t{p[4] >> 1}) * 300;
}

// The bytes go in before the chunk is recorded, because its end is the total so far: payloads of
// 100 and then 50 bytes get ends 100 and 150.
void add_chunk(elementary& e, const uint8_t* data, size_t count, int64_t first, int64_t last, bool stamped, int64_t pts,
               int64_t dts)
{
    e.bytes.insert(e.bytes.end(), data, data + count);
    e.chunks.push_back({first, last, e.bytes.size(), stamped, pts, dts});
}

// Walks from start code to start code by the packet lengths. False means a broken structure; what
// was gathered up to there stays in streams, so the caller has to test the result first.
bool parse_system_stream(const std::vector<uint8_t>& s, std_report& report, std::map<int, elementary>& streams)
{
    size_t at = 0;
    int64_t scr = 0;
    size_t pack_start = 0;
    // Bytes flow at mux_rate * 50 per second, counted from the start of the current pack. With
    // mux_rate 3528, or 176400 bytes per second, a byte 2352 past the pack start comes 360000
    // ticks after the SCR.
    const auto byte_time = [&](size_t position) {
        return scr + static_cast<int64_t>(position - pack_start) * 27000000 / (report.mux_rate * 50);
    };
    while (at + 4 <= s.size()) {
        if (s[at] != 0 || s[at + 1] != 0 || s[at + 2] != 1) return false;
        const int code = s[at + 3];
        if (code == 0xB9) return true;
        if (code == 0xBA) {
            // The 0010 nibble marks the 12-byte MPEG-1 pack header; an MPEG-2 program stream has
            // other bits here and is refused.
            if (at + 12 > s.size() || (s[at + 4] >> 4) != 0x2) return false;
            scr = time_stamp(&s[at + 4]);
            report.mux_rate = (int64_t{s[at + 9]} & 0x7F) << 15 | int64_t{s[at + 10]} << 7 | s[at + 11] >> 1;
            // byte_time divides by this rate, so zero cannot be accepted.
            if (report.mux_rate == 0) return false;
            pack_start = at;
            at += 12;
            continue;
        }
        if (at + 6 > s.size()) return false;
        const size_t length = size_t{s[at + 4]} << 8 | s[at + 5];
        const size_t end = at + 6 + length;
        if (end > s.size()) return false;
        if (code == 0xBB) {
            // The per-stream entries start after the 6 bytes of start code and length and 6 bytes
            // of general fields, and take three bytes each.
            for (size_t k = at + 12; k + 3 <= end; k += 3) {
                const int id = s[k];
                const uint64_t size = (uint64_t{s[k + 1]} & 0x1F) << 8 | s[k + 2];
                streams[id].stream_id = id;
                // The scale bit chooses the unit of the 13-bit size: E0 2E means 46 * 1024 = 47104
                // bytes, C0 20 means 32 * 128 = 4096.
                streams[id].bound = size * (s[k + 1] & 0x20 ? 1024 : 128);
            }
        } else if ((code >= 0xC0 && code <= 0xEF)) {
            size_t p = at + 6;
            while (p < end && s[p] == 0xFF) ++p;
            if (p < end && (s[p] >> 6) == 1) {
                const uint64_t size = (uint64_t{s[p]} & 0x1F) << 8 | s[p + 1];
                elementary& e = streams[code];
                // A bound already known, from the system header or an earlier packet, wins over
                // this one.
                if (e.bound == 0) e.bound = size * (s[p] & 0x20 ? 1024 : 128);
                p += 2;
            }
            bool stamped = false;
            int64_t pts = 0, dts = 0;
            if ((s[p] >> 4) == 0x2) {
                stamped = true;
                // With only a PTS the unit is decoded when it is presented, so dts takes the same
                // value and replay can rely on dts alone.
                pts = dts = time_stamp(&s[p]);
                p += 5;
            } else if ((s[p] >> 4) == 0x3) {
                stamped = true;
                pts = time_stamp(&s[p]);
                dts = time_stamp(&s[p + 5]);
                p += 10;
            } else if (s[p] == 0x0F) {
                ++p;
            } else {
                return false;
            }
            elementary& e = streams[code];
            e.stream_id = code;
            if (end > p) add_chunk(e, &s[p], end - p, byte_time(p), byte_time(end - 1), stamped, pts, dts);
        }
        // Zeros are skipped only while three stand in a row, so the loop stops exactly at the 00
        // 00 01 of the next start code.
        at = end;
        // VCD audio sectors end in zero bytes after the last packet
        while (at + 4 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 0) ++at;
    }
    // Reached without an end code: the stream still counts as read if fewer than four bytes are
    // left over.
    return at + 4 > s.size();
}

// Works in two passes, because a packet's arrival is worked out from a PCR that may come after it.
// The first pass also checks the sync byte of each whole packet; a partial packet at the end is
// ignored.
bool parse_transport_stream(const std::vector<uint8_t>& s, std::map<int, elementary>& streams)
{
    constexpr size_t size = 188;
    const size_t count = s.size() / size;
    // the PCRs, and the time of any packet from the two nearest
    std::vector<std::pair<size_t, int64_t>> pcrs;
    for (size_t j = 0; j < count; ++j) {
        const uint8_t* p = &s[j * size];
        if (p[0] != 0x47) return false;
        // A PCR needs an adaptation field of at least 7 bytes, one of flags and six of clock, with
        // the PCR flag set.
        if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
            const int64_t base = int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | p[10] >> 7;
            const int64_t extension = (int64_t{p[10]} & 1) << 8 | p[11];
            pcrs.push_back({j * size + 11, base * 300 + extension});
        }
    }
    if (pcrs.size() < 2) return false;
    // Takes the pair of PCRs around the byte and interpolates; before the first or after the last
    // PCR the nearest pair is extended. With PCRs of 0 at byte 11 and 270000 at byte 1891, byte
    // 951 arrives at 940 * 270000 / 1880 = 135000.
    const auto time_of = [&](size_t byte) {
        size_t k = 0;
        while (k + 2 < pcrs.size() && pcrs[k + 1].first < byte) ++k;
        const auto& [b0, t0] = pcrs[k];
        const auto& [b1, t1] = pcrs[k + 1];
        return t0 + (static_cast<int64_t>(byte) - static_cast<int64_t>(b0)) * (t1 - t0) / static_cast<int64_t>(b1 - b0);
    };
    std::map<int, int> pid_stream;  // PID to the stream id of its PES packets
    std::map<int, std::pair<bool, std::pair<int64_t, int64_t>>> pending;  // a stamp for the next payload
    for (size_t j = 0; j < count; ++j) {
        const uint8_t* p = &s[j * size];
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid == 0 || pid == 0x1FFF || !(p[3] & 0x10)) continue;
        size_t at = 4;
        if (p[3] & 0x20) at += 1 + p[4];
        if (at > size) return false;
        if (p[1] & 0x40) {
            if (at + 3 <= size && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) {
                const int id = p[at + 3];
                if (id < 0xC0 || id > 0xEF) continue;
                pid_stream[pid] = id;
                const int flags = p[at + 7] >> 6;
                const uint8_t* stamps = p + at + 9;
                // Kept per PID and not attached at once, since the PES header may fill its packet
                // and leave the first payload byte to the next one.
                pending[pid] = {flags >= 2, {flags >= 2 ? time_stamp(stamps) : 0,
                                             flags == 3 ? time_stamp(stamps + 5) : flags == 2 ? time_stamp(stamps) : 0}};
                at += 9 + p[at + 8];
            } else {
                continue;  // a table
            }
        }
        const auto found = pid_stream.find(pid);
        // Drops payload of PIDs where no audio or video PES header has been seen yet, and packets
        // with no room left for payload.
        if (found == pid_stream.end() || at >= size) continue;
        elementary& e = streams[found->second];
        e.stream_id = found->second;
        auto& stamp = pending[pid];
        add_chunk(e, p + at, size - at, time_of(j * size + at), time_of(j * size + size - 1), stamp.first,
                  stamp.second.first, stamp.second.second);
        // The stamp belongs to the first chunk of its PES packet only; later chunks go in
        // unstamped.
        stamp.first = false;
    }
    return true;
}

// Where each access unit begins, and its duration in 27 MHz ticks.
std::vector<uint64_t> unit_starts(const elementary& e, int64_t& duration)
{
    std::vector<uint64_t> starts;
    const std::vector<uint8_t>& b = e.bytes;
    if (e.stream_id >= 0xE0) {
        static const int64_t rates[9][2] = {{25, 1}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                            {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
        // The picture rate code is the low half of byte 7, given that the stream opens with its
        // sequence header. Code 4 yields 27000000 * 1001 / 30000 = 900900 ticks.
        const int code = b.size() > 7 ? std::clamp(b[7] & 0x0F, 1, 8) : 3;
        duration = 27000000 * rates[code][1] / rates[code][0];
        bool first = true;
        for (size_t i = 0; i + 4 <= b.size(); ++i) {
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0) {
                // The first unit starts at 0 so that the headers before its picture code count as
                // part of it.
                starts.push_back(first ? 0 : i);
                first = false;
            }
        }
        return starts;
    }
    // Audio frames are found by computing each length from its header, not by searching. A zero in
    // either table, or a missing sync pattern, ends the walk with the frames found so far.
    static const int bit_rates[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int sample_rates[4] = {44100, 48000, 32000, 0};
    for (size_t i = 0; i + 4 <= b.size();) {
        if (b[i] != 0xFF || (b[i + 1] & 0xF0) != 0xF0) break;
        const int rate = bit_rates[b[i + 2] >> 4];
        const int sample_rate = sample_rates[b[i + 2] >> 2 & 3];
        if (rate == 0 || sample_rate == 0) break;
        duration = int64_t{1152} * 27000000 / sample_rate;
        starts.push_back(i);
        // The last term is the padding bit: 224 kbit/s at 44100 Hz gives 731 bytes, or 732 with
        // padding.
        i += static_cast<size_t>(144000 * rate / sample_rate + (b[i + 2] >> 1 & 1));
    }
    return starts;
}

// Works in three passes: decoding times, late units, then fullness. The indices into chunks and
// units only move forward, which relies on both being in stream order.
void replay(elementary& e, std_buffer& buffer, std_report& report)
{
    int64_t duration = 0;
    const std::vector<uint64_t> starts = unit_starts(e, duration);
    buffer.units = static_cast<int64_t>(starts.size());
    buffer.elementary_bytes = e.bytes.size();
    if (starts.empty()) return;
    // each unit's decoding time: the stamp of the packet its start begins in, the
    // first unit there; otherwise the one before it plus a unit's duration
    std::vector<int64_t> times(starts.size());
    std::vector<uint64_t> ends(starts.size());
    size_t c = 0;
    // Starts as a value no chunk index equals, so the stamp of chunk 0 can be used. A second unit
    // beginning in the same chunk then falls through to the duration rule.
    uint64_t last_stamped_chunk = ~uint64_t{0};
    for (size_t u = 0; u < starts.size(); ++u) {
        // a picture's stamp belongs where its picture start code is, not the headers before it
        uint64_t marker = starts[u];
        if (e.stream_id >= 0xE0 && u == 0) {
            for (size_t i = 0; i + 4 <= e.bytes.size(); ++i) {
                if (e.bytes[i] == 0 && e.bytes[i + 1] == 0 && e.bytes[i + 2] == 1 && e.bytes[i + 3] == 0) {
                    marker = i;
                    break;
                }
            }
        }
        while (c + 1 < e.chunks.size() && e.chunks[c].end <= marker) ++c;
        if (e.chunks[c].stamped && last_stamped_chunk != c) {
            times[u] = e.chunks[c].dts;
            last_stamped_chunk = c;
        } else {
            times[u] = u == 0 ? 0 : times[u - 1] + duration;
        }
        ends[u] = u + 1 < starts.size() ? starts[u + 1] : e.bytes.size();
    }
    buffer.first_time = times[0] / 300;
    buffer.last_time = (times.back() + duration) / 300;
    // a unit is late when its last byte arrives after it is decoded
    size_t k = 0;
    for (size_t u = 0; u < starts.size(); ++u) {
        while (k + 1 < e.chunks.size() && e.chunks[k].end < ends[u]) ++k;
        if (e.chunks[k].arrival > times[u]) {
            ++report.late_units;
            if (report.first_problem.empty()) {
                char text[160];
                std::snprintf(text, sizeof text, "stream %02X unit %zu arrives at %lld, decoded at %lld", e.stream_id, u,
                              static_cast<long long>(e.chunks[k].arrival / 300), static_cast<long long>(times[u] / 300));
                report.first_problem = text;
            }
        }
    }
    // after each packet: its bytes in, the units decoded before its first byte out
    size_t decoded = 0;
    for (const chunk& ch : e.chunks) {
        while (decoded < starts.size() && times[decoded] <= ch.first_byte_time) ++decoded;
        // A late unit may end beyond what has arrived; without the limit the unsigned subtraction
        // below would wrap. A unit ending at 5000 with 4000 bytes in removes 4000 and leaves 0.
        const uint64_t removed = decoded == 0 ? 0 : std::min(ends[decoded - 1], ch.end);
        const uint64_t held = ch.end - removed;
        buffer.most_held = std::max(buffer.most_held, held);
        if (buffer.bound > 0 && held > buffer.bound) {
            ++report.overflows;
            if (report.first_problem.empty()) {
                char text[160];
                std::snprintf(text, sizeof text, "stream %02X holds %llu bytes of %llu at %lld", e.stream_id,
                              static_cast<unsigned long long>(held), static_cast<unsigned long long>(buffer.bound),
                              static_cast<long long>(ch.arrival / 300));
                report.first_problem = text;
            }
        }
    }
}

}  // namespace

std_report check_std(const std::vector<uint8_t>& stream)
{
    std_report report;
    std::map<int, elementary> streams;
    report.transport = !stream.empty() && stream[0] == 0x47;
    report.parsed = report.transport ? parse_transport_stream(stream, streams) : parse_system_stream(stream, report, streams);
    if (!report.parsed) {
        report.first_problem = "cannot read the container";
        return report;
    }
    for (auto& [id, e] : streams) {
        // The system header can declare a stream that never sends a packet; it gets no buffer in
        // the report.
        if (e.bytes.empty()) continue;
        if (report.transport) {
            // the transport decoder's buffers: the video one from the sequence header under a constant rate
            if (id >= 0xE0 && e.bytes.size() > 11) {
                const uint32_t rate = uint32_t{e.bytes[8]} << 10 | uint32_t{e.bytes[9]} << 2 | e.bytes[10] >> 6;
                const uint32_t vbv = (uint32_t{e.bytes[10]} & 0x1F) << 5 | e.bytes[11] >> 3;
                // The rate 0x3FFFF marks a variable rate, where a bound of 0 turns the overflow
                // check off. Otherwise the size counts in 2048-byte units, so 20 means 40960
                // bytes.
                e.bound = rate == 0x3FFFF ? 0 : uint64_t{vbv} * 2048;
            } else {
                e.bound = 3584;
            }
        }
        std_buffer buffer;
        buffer.stream_id = id;
        buffer.bound = e.bound;
        replay(e, buffer, report);
        report.buffers.push_back(buffer);
    }
    return report;
}

}  // namespace kavel::testing
