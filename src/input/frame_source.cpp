// The frame list or template, and opening each frame's file at its pixels.
#include "input/frame_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "common/fatal_error.h"
#include "common/text_file.h"
#include "input/frame_damage.h"

namespace kavel::input {

namespace {

// The value comes from next_byte as an int, so this constant is compared before the byte is
// narrowed to a char.
constexpr int ctrl_z = 0x1A;

// The list file is text: carriage returns and NUL bytes are dropped and a
// Ctrl-Z byte ends it.
int next_list_char(frame_source& source)
{
    for (;;) {
        const int c = next_byte(source.list_reader, source.frame_list.get());
        if (c == '\r' || c == 0) continue;
        if (c == ctrl_z) {
            // The flag outlasts this call. Without it the next read would carry on with the bytes
            // behind the Ctrl-Z and take them for names.
            source.list_at_end = true;
            return -1;
        }
        return c;
    }
}

// The next white-space delimited word of the list, of any length.
bool read_list_word(frame_source& source, std::string& word)
{
    word.clear();
    if (!source.frame_list || source.list_at_end) return false;
    // Leading white space is skipped first, so blank lines yield no names. At the end of the list
    // c is -1, both loops stop, and the empty word makes the result false.
    int c = next_list_char(source);
    while (is_space(c)) c = next_list_char(source);
    while (c != -1 && !is_space(c)) {
        word.push_back(static_cast<char>(c));
        c = next_list_char(source);
    }
    return !word.empty();
}

// The file of the frame numbered first_frame_number + k; the sum is formed in
// 64 bits and taken as an int modulo 2^32, so no count can overflow it.
std::string template_name(const frame_source& source, int64_t k)
{
    const int64_t number = source.settings.first_frame_number + k;
    // A first number of 2147483647 with k = 1 sums to 2147483648 and becomes the int -2147483648.
    // A %u template turns it back to unsigned and still prints 2147483648.
    return frame_file_name(source.name_template, static_cast<int>(static_cast<uint32_t>(number)));
}

// The first pixel of a PPM file: after four header tokens and the one
// white-space character that ends the last; the end of the file if sooner.
int64_t ppm_pixel_offset(std::FILE* file)
{
    // The reader starts counting at zero, so consumed is a file offset only if the file is still
    // at its first byte. For "P6\n4 2\n255\n" the four tokens and the white space after each take
    // 11 bytes, and the pixels start at offset 11.
    byte_reader reader;
    ppm_token token;
    int tokens = 0;
    while (tokens < 4 && next_ppm_token(reader, file, token)) ++tokens;
    return reader.consumed;
}

// The first byte of a Targa file gives the length of an identification field between header and
// pixels. An empty file gives -1, which counts as a length of 0.
int64_t targa_pixel_offset(std::FILE* file)
{
    byte_reader reader;
    const int id_length = next_byte(reader, file);
    return targa_header_size + std::max(id_length, 0);
}

// A y4m stream that stops being y4m before its end is damaged there: its
// frames up to there are the job's, and the damage is named once, when the
// reading finds it. Without a frame before it there is no job.
void report_stream_damage(frame_source& source)
{
    const y4m_stream& stream = source.y4m;
    if (!stream.damage || source.stream_damage_reported) return;
    const std::string name = format_message("%d of the y4m stream", static_cast<int>(stream.damaged_frame));
    if (stream.damaged_frame == 0) fatal_error(format_message("frame %s: %s\n", name.c_str(), stream.damage));
    source.stream_damage_reported = true;
    report_damaged_frame(source, name, stream.damage);
}

}  // namespace

std::string first_frame_name(frame_source& source, const std::string& infile, const input_settings& settings)
{
    source.settings = settings;
    if (settings.template_mode) {
        source.name_template = parse_frame_template(infile);
        return template_name(source, 0);
    }
    // The first bytes tell a y4m stream from a frame list.
    const bool from_standard_input = infile == "-";
    std::FILE* input = stdin;
    if (!from_standard_input) {
        source.frame_list = open_for_reading(infile);
        if (!source.frame_list) fatal_error(format_message("Couldn't open %s\n", infile.c_str()));
        input = source.frame_list.get();
    }
    // A named pipe or a device (/dev/stdin on a pipe) is read once, in order, as standard input is.
    const bool read_once = from_standard_input || !is_regular_file(input);
    uint8_t head[10] = {};
    const size_t got = std::fread(head, 1, sizeof head, input);
    if (is_y4m_signature(head, got)) {
        source.y4m_mode = true;
        source.y4m.file = input;
        source.y4m.is_pipe = read_once;
        source.y4m.owned_file = std::move(source.frame_list);
        return {};
    }
    if (read_once) {
        // A list read once is read twice, like a list file: keep it whole.
        source.list_text.assign(reinterpret_cast<const char*>(head), got);
        char block[4096];
        for (size_t n; (n = std::fread(block, 1, sizeof block, input)) > 0;) source.list_text.append(block, n);
        if (source.list_text.empty()) fatal_error("error reading infile");
        source.frame_list.reset(fmemopen(source.list_text.data(), source.list_text.size(), "rb"));
        if (!source.frame_list) out_of_memory();
    } else {
        std::rewind(source.frame_list.get());
    }
    restart(source.list_reader);
    source.list_at_end = false;
    std::string name;
    if (!read_list_word(source, name)) fatal_error("error reading infile");
    return name;
}

image_format probe_y4m(frame_source& source, int verbosity, coding_params& params)
{
    read_y4m_header(source.y4m);
    image_format format;
    format.image_type = image_type_y4m;
    settle_picture_size(source.y4m.width, source.y4m.height, format.image_type, source.settings.quarter_resolution,
                        verbosity, params);
    if (!source.settings.picture_rate_given && !source.y4m.rate_field.empty()) {
        // A rate MPEG-1 cannot carry would make the stream play at another speed.
        const int rate = y4m_picture_rate_code(source.y4m);
        if (rate == 0) {
            fatal_error(format_message("y4m picture rate %s is not an MPEG-1 picture rate; choose one with -fN\n",
                                       source.y4m.rate_field.c_str()));
        }
        params.picture_rate = static_cast<int16_t>(rate);
    }
    return format;
}

int32_t count_frames(frame_source& source, const std::function<void(const std::string&)>& each_name)
{
    if (source.y4m_mode) {
        const int32_t count = source.y4m.is_pipe ? -1 : count_y4m_frames(source.y4m);
        const bool no_frame = count == 0 || (count < 0 && !y4m_frame_exists(source.y4m, 0));
        report_stream_damage(source);
        if (no_frame) fatal_error("the y4m stream holds no frame\n");
        return count;
    }
    int32_t count = 1;
    std::string name;
    for (;;) {
        if (count == INT32_MAX) break;
        if (source.settings.template_mode) {
            name = template_name(source, count);
            if (!open_for_reading(name)) break;
        } else if (!read_list_word(source, name)) {
            break;
        }
        if (each_name) each_name(name);
        ++count;
    }
    return count;
}

std::string missing_frame_before_later_ones(const frame_source& source, int32_t frame_count)
{
    if (!source.settings.template_mode || frame_count == INT32_MAX) return {};
    const int64_t missing = source.settings.first_frame_number + int64_t{frame_count};
    const int number = static_cast<int>(static_cast<uint32_t>(missing));
    if (!later_number_exists(source.name_template, number)) return {};
    return template_name(source, frame_count);
}

void rewind_frame_list(frame_source& source)
{
    if (source.settings.template_mode || source.y4m_mode || !source.frame_list) return;
    std::rewind(source.frame_list.get());
    restart(source.list_reader);
    source.list_at_end = false;
    // Count and cache describe positions in the list, so they go back together with it.
    source.names_taken = 0;
    source.name_cache.clear();
}

void close_frame_list(frame_source& source)
{
    source.frame_list.reset();
}

void set_picture_format(frame_source& source, const image_format& format, int horizontal_size, int vertical_size)
{
    const bool quarter = source.settings.quarter_resolution;
    source.format = format;
    source.horizontal_size = horizontal_size;
    source.vertical_size = vertical_size;
    // Under quarter resolution the file has twice the coded width: a coded width of 352 in a PPM
    // gives 2 * 352 * 3 = 2112 bytes a row and a file_width of 704.
    source.file_row_bytes = int64_t{quarter ? 2 : 1} * horizontal_size * pixel_size(format.image_type);
    source.file_width = quarter ? 2 * horizontal_size : horizontal_size;
    source.file_height = quarter ? 2 * vertical_size : vertical_size;
}

void open_frame(frame_source& source, int32_t frame_number)
{
    // The previous frame is released before the next one is opened, so two frames are not held at
    // once.
    close_frame(source);
    source.image = open_frame_image(source, frame_number);
    if (source.image.damage) report_damaged_frame(source, source.image.name, source.image.damage);
}

open_image open_frame_image(frame_source& source, int32_t frame_number)
{
    if (source.y4m_mode) return take_stream_frame(source, frame_number);
    return open_frame_file(source, frame_file(source, frame_number));
}

open_image take_stream_frame(frame_source& source, int32_t frame_number)
{
    open_y4m_frame(source.y4m, frame_number);
    report_stream_damage(source);
    open_image image;
    if (y4m_frame_cut_short(source.y4m)) {
        image.damage = damage_shorter;
        image.name = format_message("%d of the y4m stream", static_cast<int>(frame_number));
    }
    image.y4m_frame = take_y4m_frame(source.y4m);
    return image;
}

void give_back_stream_frame(frame_source& source, open_image& image)
{
    if (source.y4m_mode) give_back_y4m_frame(source.y4m, std::move(image.y4m_frame));
}

const uint8_t* peek_stream_luminance(frame_source& source, int32_t frame_number)
{
    if (!source.y4m_mode) return nullptr;
    const uint8_t* data = peek_y4m_luminance(source.y4m, frame_number);
    report_stream_damage(source);
    return data;
}

std::string frame_file(frame_source& source, int32_t frame_number)
{
    std::string name;
    if (frame_number < source.names_taken) {
        // The cache holds the frames just before the newest one taken. After frame 0, a request
        // for frame 3 caches names 1 and 2 and leaves names_taken at 4, so first_cached is 4 - 1 -
        // 2 = 1 and frame 2 is in slot 1. Asking for frame 3 again gives slot 2, which is out of
        // range.
        const int64_t first_cached =
            int64_t{source.names_taken} - 1 - static_cast<int64_t>(source.name_cache.size());
        const int64_t slot = frame_number - first_cached;
        if (slot < 0 || slot >= static_cast<int64_t>(source.name_cache.size())) {
            fatal_error(format_message("frame %d requested out of coding order\n", static_cast<int>(frame_number)));
        }
        name = source.name_cache[static_cast<size_t>(slot)];
    } else {
        // Names passed over by the previous forward read are dropped here, so those frames must
        // have been requested by now.
        source.name_cache.clear();
        for (;;) {
            if (source.settings.template_mode) {
                name = template_name(source, source.names_taken);
            } else if (!read_list_word(source, name)) {
                fatal_error("error reading infile\n");
            }
            ++source.names_taken;
            if (frame_number < source.names_taken) break;
            source.name_cache.push_back(std::move(name));
        }
    }
    return name;
}

open_image open_frame_file(const frame_source& source, const std::string& name, bool* out_of_descriptors)
{
    open_image image;
    image.file = open_for_reading(name);
    if (!image.file && out_of_descriptors && (errno == EMFILE || errno == ENFILE)) {
        *out_of_descriptors = true;
        return image;
    }
    if (!image.file) fatal_error("Couldn't open input file");
    std::FILE* file = image.file.get();
    const bool regular = is_regular_file(file);
    // The pixels are found as the first frame's kind places them; the header is
    // then checked on its own.
    switch (source.format.image_type) {
    case image_type_hsi_raw: image.pixel_data_offset = hsi_header_size; break;
    case image_type_ppm: image.pixel_data_offset = ppm_pixel_offset(file); break;
    case image_type_png: image.pixel_data_offset = 0; break;  // the decoder finds its rows
    default: image.pixel_data_offset = targa_pixel_offset(file); break;
    }
    const char* damage = regular ? frame_damage(source, image.pixel_data_offset, file) : damage_not_regular;
    if (!regular) {
        image.file.reset();  // its pels read as past the end of a file
    } else if (source.format.image_type == image_type_png) {
        // A header the decoder refuses, or no compressed data at all, shows at once.
        if (!open_png(image.png, std::move(image.file))) {
            if (!damage) damage = damage_kind;
        } else if (image.png.failed && !damage) {
            damage = damage_image_data;
        }
    }
    image.damage = damage;
    image.name = name;
    return image;
}

void close_frame(frame_source& source)
{
    report_decoding_damage(source, source.image);
    source.image = {};
}

bool frame_exists(frame_source& source, int32_t frame_count, int32_t frame_number)
{
    if (frame_count >= 0) return frame_number < frame_count;
    if (!source.y4m_mode) return false;
    const bool exists = y4m_frame_exists(source.y4m, frame_number);
    report_stream_damage(source);
    return exists;
}

}  // namespace kavel::input
