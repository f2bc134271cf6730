// The buffer replay of vbv_check.h: start codes, picture extents, and the fullness
// before each picture leaves, in exact integer units.
#include "vbv_check.h"

#include <cstdlib>
#include <sstream>

namespace kavel::testing {

namespace {

struct rate_ratio {
    int64_t numerator;
    int64_t denominator;
};
// picture_rate codes 1..8 (0 and 9..15 are forbidden; read as 25 to go on).
const rate_ratio picture_rates[16] = {{25, 1}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1},
                                      {60000, 1001}, {60, 1}, {25, 1}, {25, 1}, {25, 1}, {25, 1}, {25, 1},
                                      {25, 1}, {25, 1}};

struct start_code {
    size_t position;  // of the 00 00 01 prefix
    uint8_t value;
};

std::vector<start_code> start_codes(const std::vector<uint8_t>& stream)
{
    std::vector<start_code> codes;
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            codes.push_back({i, stream[i + 3]});
            i += 3;
        }
    }
    return codes;
}

uint32_t bits_at(const std::vector<uint8_t>& stream, size_t byte, int skip, int count)
{
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i) word = (word << 8) | (byte + i < stream.size() ? stream[byte + i] : 0);
    return static_cast<uint32_t>((word << skip) >> (64 - count));
}

// The start of a picture's data: the bytes of stuffing before the start code belong
// to the picture before.
bool begins_picture_data(uint8_t value)
{
    return value == 0xB3 || value == 0xB8 || value == 0x00 || value == 0xB7;
}

}  // namespace

vbv_report check_vbv(const std::vector<uint8_t>& stream)
{
    vbv_report report;
    const std::vector<start_code> codes = start_codes(stream);

    // Where each picture's data begins, where its start code is, and where it ends.
    struct extent {
        size_t begin, start_code, end;
        int vbv_delay;
    };
    std::vector<extent> extents;
    size_t data_begin = 0;
    bool inside_picture = false;
    bool have_sequence = false;
    for (const start_code& code : codes) {
        if (code.value == 0xB3 && !have_sequence) {
            have_sequence = true;
            // After the start code: sizes 12 + 12, pel_aspect_ratio 4, picture_rate 4, bit_rate 18,
            // marker 1, vbv_buffer_size 10, constrained_parameters_flag 1.
            const uint32_t rate_field = bits_at(stream, code.position + 4, 32, 18);
            report.picture_rate_code = static_cast<int>(bits_at(stream, code.position + 4, 28, 4));
            report.bit_rate = int64_t{rate_field} * 400;
            report.buffer_size = int64_t{bits_at(stream, code.position + 4, 51, 10)} * 16384;
            report.constrained_parameters_flag = static_cast<int>(bits_at(stream, code.position + 4, 61, 1));
            report.constant_rate = rate_field != 0x3FFFF && rate_field != 0;
        }
        if (begins_picture_data(code.value) && inside_picture) {
            extents.back().end = code.position;
            inside_picture = false;
            data_begin = code.position;
        }
        if (code.value == 0x00) {
            // temporal_reference 10, picture_coding_type 3, then vbv_delay.
            const int delay = static_cast<int>(bits_at(stream, code.position + 4, 13, 16));
            extents.push_back({data_begin, code.position, stream.size(), delay});
            inside_picture = true;
            if (delay == 0xFFFF) report.constant_rate = false;
        }
    }
    if (!have_sequence || extents.empty()) return report;
    report.parsed = true;
    if (!report.constant_rate) return report;

    // The buffer in units of 1/(90000 * numerator) bit: a bit, a 90 kHz tick and a
    // picture period are whole numbers of units.
    const rate_ratio ratio = picture_rates[report.picture_rate_code & 15];
    const int64_t per_bit = 90000 * ratio.numerator;
    const int64_t per_tick = report.bit_rate * ratio.numerator;
    const int64_t per_picture = report.bit_rate * ratio.denominator * 90000;
    const int64_t size = report.buffer_size * per_bit;

    std::ostringstream problem;
    // Picture 0 leaves the buffer vbv_delay after the end of its start code arrived;
    // everything before it arrived at the bit rate from the first byte on.
    int64_t fullness = int64_t(8 * (extents[0].start_code + 4)) * per_bit + int64_t{extents[0].vbv_delay} * per_tick;
    for (size_t n = 0; n < extents.size(); ++n) {
        const extent& e = extents[n];
        vbv_picture picture;
        picture.bits = int64_t(8 * (e.end - e.begin));
        for (size_t at = e.end; at > e.start_code + 4 && stream[at - 1] == 0; --at) picture.stuffing_bits += 8;
        picture.vbv_delay = e.vbv_delay;
        picture.fullness = fullness / per_bit;
        const int64_t arrived_after_start_code = fullness - int64_t(8 * (e.start_code + 4 - e.begin)) * per_bit;
        picture.expected_delay = static_cast<int>(arrived_after_start_code / per_tick);
        if (std::llabs(int64_t{picture.expected_delay} - picture.vbv_delay) > 1) {
            if (report.delay_mismatches++ == 0 && problem.str().empty()) {
                problem << "picture " << n << ": vbv_delay " << picture.vbv_delay << ", the bits give "
                        << picture.expected_delay;
            }
        }
        if (fullness > size) {
            if (report.overflows++ == 0 && problem.str().empty()) {
                problem << "picture " << n << ": buffer holds " << picture.fullness << " bits, more than "
                        << report.buffer_size;
            }
        }
        if (picture.bits * per_bit > fullness) {
            if (report.underflows++ == 0 && problem.str().empty()) {
                problem << "picture " << n << ": " << picture.bits << " bits, only " << picture.fullness
                        << " in the buffer";
            }
        }
        report.pictures.push_back(picture);
        fullness += per_picture - picture.bits * per_bit;
    }
    report.first_problem = problem.str();
    return report;
}

}  // namespace kavel::testing
