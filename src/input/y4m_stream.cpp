#include "input/y4m_stream.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "common/fatal_error.h"
#include "common/text_file.h"
#include "common/value_types.h"

namespace kavel::input {

namespace {

constexpr char signature[] = "YUV4MPEG2 ";
// Leaves out the terminating null: ten bytes, the space included.
constexpr size_t signature_length = sizeof signature - 1;
// Header lines longer than this are not y4m; the bound keeps an endless input from hanging us.
constexpr size_t longest_header = 4096;

// The rest of a header line, without its line end (LF or CR LF); false at the
// end of the stream before a line end, or beyond longest_header.
bool read_header_line(std::FILE* file, std::string& line)
{
    line.clear();
    for (int c = std::getc(file); c != '\n'; c = std::getc(file)) {
        if (c == EOF || line.size() == longest_header) return false;
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// "W640" gives 640; false unless the whole text after the letter is a positive number.
bool parse_positive(const std::string& text, int& value)
{
    // Ten characters leave at most nine digits after the letter, so the value fits an int.
    if (text.size() < 2 || text.size() > 10) return false;
    long long v = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v < 1 || v > 0x7FFFFFFF) return false;
    value = static_cast<int>(v);
    return true;
}

// A frame header: "FRAME", then parameters we do not use, then a line end.
// False at the end of the stream, and when the header of frame frame_number
// is damaged, which is then kept in the stream.
bool read_frame_header(y4m_stream& stream, int32_t frame_number)
{
    const int first = std::getc(stream.file);
    if (first == EOF) return false;
    std::ungetc(first, stream.file);
    std::string line;
    const char* damage = nullptr;
    if (!read_header_line(stream.file, line)) {
        // cut short, or never a frame header
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool header_start = std::string_view("FRAME").starts_with(line) ||
                                  (line.starts_with("FRAME") && line[5] == ' ');
        damage = std::feof(stream.file) && header_start ? damage_header_cut : damage_header;
    } else if (line.rfind("FRAME", 0) != 0 || (line.size() > 5 && line[5] != ' ')) {
        damage = damage_header;
    }
    if (damage) {
        stream.damage = damage;
        stream.damaged_frame = frame_number;
        return false;
    }
    return true;
}

std::vector<uint8_t> spare_buffer(y4m_stream& stream)
{
    std::vector<uint8_t> data;
    if (!stream.spare.empty()) {
        data = std::move(stream.spare.back());
        stream.spare.pop_back();
    }
    return data;
}

void look_for_header(y4m_stream& stream)
{
    if (stream.next_header >= 0) return;
    if (stream.next_picture) {
        stream.given = spare_buffer(stream);
        stream.next_header = stream.next_picture(stream.given) ? 1 : 0;
        return;
    }
    stream.next_header = read_frame_header(stream, stream.frames_read) ? 1 : 0;
}

// The frame's data from where the file stands, its first bytes only (a whole
// frame's by default); bytes the file does not give read as 255.
void read_frame_data(y4m_stream& stream, y4m_stream::held_frame& frame, size_t bytes = 0)
{
    if (bytes == 0) bytes = stream.frame_bytes;
    if (frame.data.capacity() < bytes) frame.data = spare_buffer(stream);
    frame.data.resize(bytes);
    const size_t got = std::fread(frame.data.data(), 1, frame.data.size(), stream.file);
    if (got < frame.data.size()) std::memset(frame.data.data() + got, 255, frame.data.size() - got);
    frame.cut_short = got < bytes;
}

// Reads the next frame of the stream, or in a counted file (which can be
// read again) passes over it unless it is the one wanted.
void read_next_frame(y4m_stream& stream, bool wanted = true)
{
    if (stream.next_picture) {
        stream.held.push_back({stream.frames_read, std::move(stream.given), false});
        ++stream.frames_read;
        stream.next_header = -1;
        return;
    }
    y4m_stream::held_frame frame{stream.frames_read, {}, false};
    const off_t offset = wanted || stream.frame_count < 0 ? -1 : ftello(stream.file);
    if (offset >= 0 && fseeko(stream.file, static_cast<off_t>(stream.frame_bytes), SEEK_CUR) == 0) {
        frame.offset = offset;
    } else {
        read_frame_data(stream, frame);
    }
    stream.held.push_back(std::move(frame));
    ++stream.frames_read;
    stream.next_header = -1;
}

// Reads forward to frame number (the frames before it passed over where the
// file can be read again, and it too unless it is wanted); false when the
// stream ends before it.
bool read_forward_to(y4m_stream& stream, int32_t number, bool wanted = true)
{
    while (stream.frames_read <= number) {
        look_for_header(stream);
        if (stream.next_header == 0) return false;
        read_next_frame(stream, wanted && stream.frames_read == number);
    }
    return true;
}

// Reads into data what the file holds at offset (bytes of it, or a whole
// frame), then goes on from where it stood.
void read_again(y4m_stream& stream, off_t offset, y4m_stream::held_frame& frame, size_t bytes = 0)
{
    const off_t resume = ftello(stream.file);
    if (resume < 0 || fseeko(stream.file, offset, SEEK_SET) != 0) fatal_error("cannot read the y4m stream\n");
    read_frame_data(stream, frame, bytes);
    if (fseeko(stream.file, resume, SEEK_SET) != 0) fatal_error("cannot read the y4m stream\n");
}

// The held frame number with its data read, or null when it is not held.
y4m_stream::held_frame* held_data(y4m_stream& stream, int32_t number)
{
    for (auto& frame : stream.held) {
        if (frame.number != number) continue;
        if (frame.offset >= 0) {
            read_again(stream, frame.offset, frame);
            frame.offset = -1;
        }
        return &frame;
    }
    return nullptr;
}

}  // namespace

bool is_y4m_signature(const uint8_t* bytes, size_t count)
{
    return count >= signature_length && std::memcmp(bytes, signature, signature_length) == 0;
}

void read_y4m_header(y4m_stream& stream)
{
    std::string line;
    if (!read_header_line(stream.file, line)) fatal_error("cannot read the y4m stream header\n");
    stream.colour_space = "420jpeg";
    bool have_width = false;
    bool have_height = false;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        const std::string field = line.substr(start, end - start);
        start = end + 1;
        if (field.empty()) continue;
        switch (field[0]) {
        case 'W': have_width = parse_positive(field, stream.width); break;
        case 'H': have_height = parse_positive(field, stream.height); break;
        case 'C': stream.colour_space = field.substr(1); break;
        case 'F':
        case 'A': {
            // a ratio N:D; A0:0, an unknown aspect, and anything unreadable leave it unset
            if (field[0] == 'F') stream.rate_field = field.substr(1);
            const size_t colon = field.find(':');
            int numerator = 0;
            int denominator = 0;
            if (colon != std::string::npos && parse_positive(field.substr(0, colon), numerator) &&
                parse_positive(field.substr(colon), denominator)) {
                (field[0] == 'F' ? stream.rate_numerator : stream.aspect_numerator) = numerator;
                (field[0] == 'F' ? stream.rate_denominator : stream.aspect_denominator) = denominator;
            }
            break;
        }
        default: break;  // interlacing and comments do not change the coding
        }
    }
    if (!have_width || !have_height) fatal_error("cannot read width and height from the y4m stream header\n");

    const std::string& c = stream.colour_space;
    if (c == "420jpeg" || c == "420mpeg2" || c == "420paldv" || c == "420") {
        stream.chroma = y4m_chroma::c420;
        stream.chroma_width = (stream.width + 1) / 2;
        stream.chroma_height = (stream.height + 1) / 2;
    } else if (c == "444") {
        stream.chroma = y4m_chroma::c444;
        stream.chroma_width = stream.width;
        stream.chroma_height = stream.height;
    } else if (c == "mono") {
        stream.chroma = y4m_chroma::mono;
    } else {
        fatal_error(format_message("y4m colour space C%s is not supported: only 4:2:0 (420jpeg, 420mpeg2, "
                                   "420paldv), 4:4:4 (444) and mono, 8 bits\n",
                                   c.c_str()));
    }
    stream.frame_bytes = static_cast<size_t>(stream.width) * static_cast<size_t>(stream.height) +
                         2 * static_cast<size_t>(stream.chroma_width) * static_cast<size_t>(stream.chroma_height);
}

int y4m_picture_rate_code(const y4m_stream& stream)
{
    const int64_t n = stream.rate_numerator;
    const int64_t d = stream.rate_denominator;
    if (n <= 0 || d <= 0) return 0;
    // Rate n / d against N / D: the relative difference is |n D - N d| / (N d).
    // The nearest wins (30000:1001 and 30:1 lie a thousandth apart); at most
    // 2^31 * 60000 * 60000, within 64 bits.
    int best = 0;
    int64_t best_difference = 0;
    for (int code = 1; code <= 8; ++code) {
        const int64_t big_n = exact_picture_rate(code).numerator;
        const int64_t big_d = exact_picture_rate(code).denominator;
        const int64_t difference = n * big_d > big_n * d ? n * big_d - big_n * d : big_n * d - n * big_d;
        if (1000 * difference > big_n * d) continue;
        if (best == 0 || difference * exact_picture_rate(best).numerator < best_difference * big_n) {
            best = code;
            best_difference = difference;
        }
    }
    return best;
}

int32_t count_y4m_frames(y4m_stream& stream)
{
    const off_t first_frame = ftello(stream.file);
    int32_t count = 0;
    while (count < INT32_MAX && read_frame_header(stream, count)) {
        ++count;
        if (fseeko(stream.file, static_cast<off_t>(stream.frame_bytes), SEEK_CUR) != 0) break;
    }
    if (first_frame < 0 || fseeko(stream.file, first_frame, SEEK_SET) != 0) {
        fatal_error("cannot read the y4m stream header\n");
    }
    stream.frame_count = count;
    return count;
}

// Without a count, this reads and holds all frames before number, then looks only at the header of
// number itself.
bool y4m_frame_exists(y4m_stream& stream, int32_t number)
{
    if (stream.frame_count >= 0) return number < stream.frame_count;
    while (stream.frames_read < number) {
        look_for_header(stream);
        if (stream.next_header == 0) return false;
        read_next_frame(stream);
    }
    if (stream.frames_read > number) return true;
    look_for_header(stream);
    return stream.next_header == 1;
}

void open_y4m_frame(y4m_stream& stream, int32_t number)
{
    close_y4m_frame(stream);
    if (!read_forward_to(stream, number)) fatal_error("Couldn't open input file");
    if (!held_data(stream, number)) {
        fatal_error(format_message("frame %d requested out of coding order\n", static_cast<int>(number)));
    }
    stream.current = number;
}

const uint8_t* peek_y4m_luminance(y4m_stream& stream, int32_t number)
{
    if (!read_forward_to(stream, number, false)) return nullptr;
    for (const auto& frame : stream.held) {
        if (frame.number != number) continue;
        if (frame.offset < 0) return frame.data.data();
        if (stream.peeked_number != number) {
            y4m_stream::held_frame peeked{number, std::move(stream.peeked), false};
            read_again(stream, frame.offset, peeked, static_cast<size_t>(stream.width) * static_cast<size_t>(stream.height));
            stream.peeked = std::move(peeked.data);
            stream.peeked_number = number;
        }
        return stream.peeked.data();
    }
    return nullptr;
}

const uint8_t* y4m_frame_data(const y4m_stream& stream)
{
    for (const auto& frame : stream.held) {
        if (frame.number == stream.current) return frame.data.data();
    }
    return nullptr;
}

bool y4m_frame_cut_short(const y4m_stream& stream)
{
    for (const auto& frame : stream.held) {
        if (frame.number == stream.current) return frame.cut_short;
    }
    return false;
}

// The caller owns the buffer, which does not return to spare. With no frame open the result is
// empty.
std::vector<uint8_t> take_y4m_frame(y4m_stream& stream)
{
    std::vector<uint8_t> data;
    for (size_t i = 0; i < stream.held.size(); ++i) {
        if (stream.held[i].number == stream.current) {
            data = std::move(stream.held[i].data);
            stream.held.erase(stream.held.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    stream.current = -1;
    return data;
}

void give_back_y4m_frame(y4m_stream& stream, std::vector<uint8_t> data)
{
    if (data.capacity() >= stream.frame_bytes) stream.spare.push_back(std::move(data));
}

void close_y4m_frame(y4m_stream& stream)
{
    for (size_t i = 0; i < stream.held.size(); ++i) {
        if (stream.held[i].number == stream.current) {
            stream.spare.push_back(std::move(stream.held[i].data));
            stream.held.erase(stream.held.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    stream.current = -1;
}

}  // namespace kavel::input
