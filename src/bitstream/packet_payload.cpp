/*
 * Builds the time stamp and header bytes of PES and MPEG-1 packets, and serves a PES stream as one
 * run of bytes although only its headers are in memory. A pes_stream goes through a fixed order:
 * headers, payload_starts and elementary_size come first, lay_out_pes_stream derives starts and
 * size from them, and only then can pes_units and append_pes_bytes use it. Payload is read from
 * the file without seeking, so read_position has to match the file's real position throughout.
 */
#include "bitstream/packet_payload.h"

#include <algorithm>

#include "common/fatal_error.h"

namespace kavel::bitstream {

void put_time_stamp(std::vector<uint8_t>& out, int prefix, int64_t time)
{
    const uint64_t t = static_cast<uint64_t>(time) & 0x1FFFFFFFFull;
    // Shifting by 29 instead of 30 puts bits 32..30 just above the marker in bit 0. With prefix 2,
    // time 90000 (0x15F90) comes out as 21 00 05 BF 21.
    out.push_back(static_cast<uint8_t>(prefix << 4 | (t >> 29 & 0x0E) | 1));
    out.push_back(static_cast<uint8_t>(t >> 22));
    out.push_back(static_cast<uint8_t>((t >> 14 & 0xFE) | 1));
    out.push_back(static_cast<uint8_t>(t >> 7));
    out.push_back(static_cast<uint8_t>((t << 1 & 0xFE) | 1));
}

void put_packet_time_stamps(std::vector<uint8_t>& out, bool stamped, int64_t pts, int64_t dts)
{
    if (!stamped) {
        out.push_back(0x0F);
    } else if (pts != dts) {
        put_time_stamp(out, 0x3, pts);
        put_time_stamp(out, 0x1, dts);
    } else {
        put_time_stamp(out, 0x2, pts);
    }
}

std::vector<uint8_t> pes_header(uint8_t stream_id, uint64_t payload_length, int64_t pts, int64_t dts)
{
    const bool both = pts != dts;
    const uint8_t header_data_length = both ? 10 : 5;
    std::vector<uint8_t> out = {0, 0, 1, stream_id};
    // The length counts what follows the field: two flag bytes, the header length byte, the stamps
    // and the payload, so 2000 bytes with a PTS alone give 2008.
    const uint64_t packet_length = payload_length == 0 ? 0 : payload_length + 3 + header_data_length;
    // A length beyond 16 bits is written as 0, the open length, rather than cut to its low bits.
    const uint64_t field = packet_length > 0xFFFF ? 0 : packet_length;
    out.push_back(static_cast<uint8_t>(field >> 8));
    out.push_back(static_cast<uint8_t>(field));
    out.push_back(0x80);                               // '10', not scrambled, no priority or alignment flags
    out.push_back(both ? 0xC0 : 0x80);                 // PTS_DTS_flags, no other fields
    out.push_back(header_data_length);
    put_time_stamp(out, both ? 0x3 : 0x2, pts);
    if (both) put_time_stamp(out, 0x1, dts);
    return out;
}

std::vector<picture_mark> at_picture_start_codes(std::FILE* elementary, std::vector<picture_mark> pictures)
{
    for (picture_mark& picture : pictures) {
        uint8_t bytes[5] = {};
        if (fseeko(elementary, static_cast<off_t>(picture.offset), SEEK_SET) != 0 ||
            std::fread(bytes, 1, 5, elementary) != 5) {
            continue;
        }
        // The mark moves only when 00 00 01 00 lies one byte further on; a mark already on its
        // code stays.
        if (!(bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) && bytes[1] == 0 && bytes[2] == 0 &&
            bytes[3] == 1 && bytes[4] == 0) {
            ++picture.offset;
        }
    }
    // A new layout's read_position is 0, so the file has to be back at its first byte.
    std::rewind(elementary);
    return pictures;
}

void lay_out_pes_stream(pes_stream& stream)
{
    stream.starts.clear();
    uint64_t at = 0;
    for (size_t i = 0; i < stream.headers.size(); ++i) {
        stream.starts.push_back(at);
        const uint64_t end = i + 1 < stream.payload_starts.size() ? stream.payload_starts[i + 1] : stream.elementary_size;
        // Two 14-byte headers with payloads at 0 and 1000 of 1500 elementary bytes give starts 0
        // and 1014 and size 1528.
        at += stream.headers[i].size() + (end - stream.payload_starts[i]);
    }
    stream.size = at;
    stream.read_position = 0;
}

mux_stream pes_units(const pes_stream& stream, const std::vector<int64_t>& decoding_times, uint64_t buffer_bytes)
{
    mux_stream units;
    units.size = stream.size;
    units.buffer_bytes = buffer_bytes;
    // decoding_times needs an entry for each packet; it is indexed without a check.
    for (size_t i = 0; i < stream.starts.size(); ++i) units.units.push_back({stream.starts[i], decoding_times[i]});
    return units;
}

void append_pes_bytes(pes_stream& stream, uint64_t position, uint64_t count, std::vector<uint8_t>& out,
                      const std::string& output_name)
{
    // the packet holding position
    size_t i = static_cast<size_t>(std::upper_bound(stream.starts.begin(), stream.starts.end(), position) -
                                   stream.starts.begin()) - 1;
    // Each turn copies from one header or one payload, so a range may span several packets.
    while (count > 0) {
        const std::vector<uint8_t>& header = stream.headers[i];
        uint64_t into = position - stream.starts[i];
        if (into < header.size()) {
            const uint64_t n = std::min<uint64_t>(count, header.size() - into);
            out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(into),
                       header.begin() + static_cast<std::ptrdiff_t>(into + n));
            position += n;
            count -= n;
            continue;
        }
        const uint64_t payload_end = i + 1 < stream.headers.size() ? stream.starts[i + 1] : stream.size;
        const uint64_t n = std::min(count, payload_end - position);
        const uint64_t elementary_at = stream.payload_starts[i] + (into - header.size());
        // Nothing seeks here, so a skipped or repeated payload range would copy the wrong bytes;
        // it is a fatal error instead.
        if (elementary_at != stream.read_position) fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
        const size_t old = out.size();
        out.resize(old + n);
        if (n > 0 && std::fread(out.data() + old, 1, n, stream.elementary) != n) {
            fatal_error(format_message("Couldn't write %s\n", output_name.c_str()));
        }
        stream.read_position += n;
        position += n;
        count -= n;
        if (position == payload_end) ++i;
    }
}

}  // namespace kavel::bitstream
