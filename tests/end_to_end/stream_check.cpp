// Scenes written as image files, our streams encoded in process and decoded by
// ffmpeg and mpeg2dec, PSNR, and a reader of our own stream headers.
#include "stream_check.h"

#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "control/control_file.h"
#include "input/frame_source.h"
#include "kernels/colour_conversion.h"
#include "input/image_formats.h"
#include "input/strip_loader.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::testing {

namespace {

// The colours a 16-bit Targa keeps: 5 bits per component, read back as 8v + 4.
std::vector<uint8_t> quantize_to_five_bits(std::vector<uint8_t> rgb)
{
    // For example 200 becomes 25 * 8 + 4 = 204, 0 becomes 4 and 255 becomes 252.
    for (auto& value : rgb) value = static_cast<uint8_t>((value >> 3) * 8 + 4);
    return rgb;
}

luma_picture luminance_of(const std::vector<uint8_t>& rgb, int width, int height, bool quarter)
{
    luma_picture picture;
    picture.width = quarter ? width / 2 : width;
    picture.height = quarter ? height / 2 : height;
    picture.pels.resize(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Quarter size picks single pels without averaging, from even columns and odd rows:
            // pel (3, 2) comes from column 6, row 5. An odd last column or row is dropped.
            const int sx = quarter ? 2 * x : x, sy = quarter ? 2 * y + 1 : y;
            const uint8_t* pel = &rgb[(static_cast<size_t>(sy) * static_cast<size_t>(width) + static_cast<size_t>(sx)) * 3];
            picture.pels[static_cast<size_t>(y) * static_cast<size_t>(picture.width) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(kernels::rgb_to_ycbcr(pel[0], pel[1], pel[2]).y);
        }
    }
    return picture;
}

// Inside single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command, returning its standard output; standard error goes to errors.
std::string capture(const std::string& command, const std::string& error_file, int& status)
{
    // The pointer closes the pipe if reading throws. The redirection is appended to the text, so
    // it applies to the last command when several are joined.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>" + shell_quote(error_file)).c_str(), "r"),
                                               ::pclose);
    // A program that is not installed does not end up here: the shell starts all the same and
    // reports it through status 127.
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, got);
    // Released first so that pclose runs once, here, where its result is the command's exit
    // status.
    const int raw = ::pclose(pipe.release());
    // -1 stands for a command that did not exit normally, which keeps it apart from real exit
    // codes.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Reads "P5 width height 255" PGM images one after another.
std::vector<std::pair<luma_picture, std::string>> split_pgm_stream(const std::string& data)
{
    std::vector<std::pair<luma_picture, std::string>> images;
    size_t at = 0;
    while (at < data.size()) {
        std::istringstream header(data.substr(at, 64));
        std::string magic;
        int width = 0, height = 0, maximum = 0;
        header >> magic >> width >> height >> maximum;
        if (magic != "P5" || width <= 0 || height <= 0) break;
        // One whitespace byte separates the maximum from the samples. For "P5 48 48 255" and that
        // byte, tellg gives 12 and the samples start at 13.
        const size_t start = at + static_cast<size_t>(header.tellg()) + 1;
        const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
        // An image cut short ends the reading; the complete ones before it are still returned.
        if (start + size > data.size()) break;
        luma_picture picture{width, height, {}};
        // The picture carries only the dimensions, its pels left empty; the raw samples travel in
        // the string for the caller to crop.
        images.push_back({picture, data.substr(start, size)});
        at = start + size;
    }
    return images;
}

}  // namespace

std::vector<luma_picture> write_scene(const std::string& dir, image_kind kind, int width, int height, int count,
                                      const sample::scene_motion& motion, bool quarter)
{
    std::vector<luma_picture> sources;
    std::string list;
    for (int frame = 0; frame < count; ++frame) {
        auto rgb = sample::render_frame(width, height, frame, motion);
        const std::string name = "frame" + std::to_string(frame) + (kind == image_kind::ppm ? ".ppm" : kind == image_kind::hsi ? ".hsi" : ".tga");
        const std::string path = dir + "/" + name;
        switch (kind) {
        case image_kind::ppm: write_ppm(path, width, height, rgb); break;
        case image_kind::hsi: write_hsi(path, width, height, rgb); break;
        case image_kind::targa16:
            write_targa(path, width, height, rgb, 16, false, 0);
            // The luminance kept for comparison has to come from the colours the file really
            // holds, or the loss from 16-bit storage would be counted against the encoder.
            rgb = quantize_to_five_bits(rgb);
            break;
        case image_kind::targa24_bottom_up: write_targa(path, width, height, rgb, 24, false, 3); break;
        case image_kind::targa24_top_down: write_targa(path, width, height, rgb, 24, true, 0); break;
        }
        // Names are parted by spaces with a line break after every third, so a list of more than
        // three frames holds both separators.
        list += name + (frame % 3 == 2 ? "\n" : " ");
        sources.push_back(luminance_of(rgb, width, height, quarter));
    }
    // The names carry no directory, so whoever reads the list has to run in dir or resolve them
    // against it.
    write_file(dir + "/frames.txt", list);
    return sources;
}

// The picture size of a stream, from its sequence header.
static std::pair<int, int> stream_picture_size(const std::string& stream)
{
    for (const auto& header : read_headers(read_file(stream))) {
        if (header.kind == 'S') return {header.width, header.height};
    }
    // Without a sequence header both sizes are 0, which the decoders' callers see as no usable
    // pictures.
    return {0, 0};
}

// The command passes frames through without repeating or dropping any to fit a rate, so pictures
// can be matched to the sources by index.
decoded_stream decode_with_ffmpeg(const std::string& stream)
{
    decoded_stream decoded;
    const std::string errors = stream + ".ffmpeg-errors";
    int status = 0;
    // Raw 4:2:0 output keeps the decoded samples as they are (a grey output would rescale them).
    const std::string out = capture("ffmpeg -nostdin -v error -err_detect explode -i " + shell_quote(stream) +
                                        " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -",
                                    errors, status);
    decoded.errors = read_text(errors);
    const auto [width, height] = stream_picture_size(stream);
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Chrominance halves are rounded up for odd sizes. A 48x32 picture takes 1536 + 2 * 384 = 2304
    // bytes of raw output.
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2);
    const size_t frame = luma + 2 * chroma;
    // Raw video has no markers, so the output is cut by size alone. The test for a zero frame size
    // prevents an endless loop, and an incomplete last frame is left out.
    for (size_t at = 0; frame > 0 && at + frame <= out.size(); at += frame) {
        decoded.pictures.push_back({width, height, std::vector<uint8_t>(out.begin() + static_cast<ptrdiff_t>(at),
                                                                         out.begin() + static_cast<ptrdiff_t>(at + luma))});
    }
    // ffmpeg can report a damaged stream and still exit with 0, so any error text also counts as
    // failure.
    decoded.ok = status == 0 && decoded.errors.empty();
    return decoded;
}

// Here ok depends on the exit status alone; the error text is stored for messages but does not
// decide the result.
decoded_stream decode_with_mpeg2dec(const std::string& stream)
{
    decoded_stream decoded;
    const std::string errors = stream + ".mpeg2dec-errors";
    int status = 0;
    const std::string out = capture("mpeg2dec -o pgmpipe " + shell_quote(stream), errors, status);
    decoded.errors = read_text(errors);
    // Each image holds Y of the coded (padded) size over the two chrominance planes:
    // keep the luminance of the picture size the sequence header gives.
    const auto [width, height] = stream_picture_size(stream);
    for (auto& [image, pels] : split_pgm_stream(out)) {
        // The two quarter-size chrominance planes add half the luminance height. A 40x30 picture
        // is coded as 48x32 and arrives as a 48x48 image, giving 32 here.
        const int coded_height = image.height * 2 / 3;
        // An image smaller than the announced picture cannot be cropped, so decoding results stop
        // at the pictures before it.
        if (width > image.width || height > coded_height) break;
        luma_picture picture{width, height, {}};
        for (int y = 0; y < height; ++y) {
            const auto row = pels.begin() + static_cast<ptrdiff_t>(y) * image.width;
            picture.pels.insert(picture.pels.end(), row, row + width);
        }
        decoded.pictures.push_back(picture);
    }
    decoded.ok = status == 0;
    return decoded;
}

// Pictures of different sizes score 0.0 instead of failing, so a threshold test rejects them. A
// difference of 1 in every pel gives about 48.1 dB.
double psnr(const luma_picture& a, const luma_picture& b)
{
    if (a.width != b.width || a.height != b.height || a.pels.size() != b.pels.size()) return 0.0;
    double squared = 0.0;
    for (size_t i = 0; i < a.pels.size(); ++i) {
        const double difference = double(a.pels[i]) - double(b.pels[i]);
        squared += difference * difference;
    }
    if (squared == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(a.pels.size()) / squared);
}

luma_picture luma_of(const coder::frame_store& store, int padded_width, int width, int height)
{
    luma_picture picture{width, height, {}};
    for (int y = 0; y < height; ++y) {
        // Rows lie padded_width apart in the store, so that value must be its real row length, not
        // the picture width.
        const auto row = store.luminance.begin() + static_cast<ptrdiff_t>(y) * padded_width;
        picture.pels.insert(picture.pels.end(), row, row + width);
    }
    return picture;
}

// Passes one params object and one frame_source through the whole sequence of input calls, so
// their order matters. The caller's first_pass_recorded must live until the call returns; null
// leaves recording off.
std::vector<coder::reconstructed_picture> encode_in_process(const std::string& dir, const std::string& control_text,
                                                            const std::string& output, bool quarter, int block_match,
                                                            int error_criterion, bool b_pictures, int bit_rate_kbps,
                                                            int picture_rate, first_pass_record* first_pass_recorded)
{
    coding_params params;
    // (as -p2's first pass, recording into first_pass_recorded)
    params.first_pass = first_pass_recorded;
    params.first_pass_recording = first_pass_recorded != nullptr;
    params.bit_rate_kbps = static_cast<int16_t>(bit_rate_kbps);
    params.picture_rate = static_cast<int16_t>(picture_rate);
    params.block_match = static_cast<int16_t>(block_match);
    params.error_criterion = static_cast<int16_t>(error_criterion);
    control::parse_control_text(control_text, params);
    input_settings settings;
    settings.quarter_resolution = quarter;
    input::frame_source frames;
    // Runs before the directory change, because a relative dir would no longer lead to the list
    // afterwards.
    const std::string first = input::first_frame_name(frames, dir + "/frames.txt", settings);
    // The list holds names relative to dir; the frames are opened from there.
    const auto previous = std::filesystem::current_path();
    // From here relative paths, output included, are taken inside dir. The working directory
    // belongs to the whole process, so both ways out below have to restore it.
    std::filesystem::current_path(dir);
    std::vector<coder::reconstructed_picture> reconstructions;
    try {
        const auto format = input::probe_first_image(first, quarter, 0, params);
        params.frame_count = input::count_frames(frames);
        // Counting comes first and the rewind follows it, so that encoding starts from the head of
        // the list again.
        input::rewind_frame_list(frames);
        input::set_picture_format(frames, format, params.horizontal_size, params.vertical_size);
        coder::encode_sequence(params, frames, output, &reconstructions, b_pictures);
    } catch (...) {
        // Restored before the exception goes on, otherwise later tests in this process would run
        // in the wrong directory.
        std::filesystem::current_path(previous);
        throw;
    }
    std::filesystem::current_path(previous);
    return reconstructions;
}

// Looks for 00 00 01 at every byte offset and does not skip over payload, so it needs no knowledge
// of slice lengths.
std::vector<stream_header> read_headers(const std::vector<uint8_t>& stream)
{
    std::vector<stream_header> headers;
    for (size_t i = 0; i + 4 <= stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
        // The fields below read up to four bytes after the code; only the sequence end code has
        // none and may be the last thing in the stream.
        if (stream[i + 3] != 0xB7 && i + 8 > stream.size()) break;
        const uint8_t* p = &stream[i + 4];
        stream_header header;
        header.offset = i;
        switch (stream[i + 3]) {
        case 0xB3:
            header.kind = 'S';
            // Width and height are 12 bits each and share the middle byte: 03 00 20 reads as 48 x
            // 32.
            header.width = (p[0] << 4) | (p[1] >> 4);
            header.height = ((p[1] & 15) << 8) | p[2];
            break;
        case 0xB8: {
            header.kind = 'G';
            // Below the top drop-frame bit come hours, minutes, a marker bit, seconds and
            // pictures, then the closed flag. The bytes 00 08 20 40 give one second and closed_gop
            // 1.
            const uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
            header.hours = (bits >> 26) & 31;
            header.minutes = (bits >> 20) & 63;
            header.seconds = (bits >> 13) & 63;
            header.pictures = (bits >> 7) & 63;
            header.closed_gop = (bits >> 6) & 1;
            break;
        }
        case 0x00:
            header.kind = 'P';
            // The 10-bit reference continues into the top two bits of the second byte, with the
            // type after it: 00 90 is reference 2, type 2, a P picture.
            header.temporal_reference = (p[0] << 2) | (p[1] >> 6);
            header.picture_type = (p[1] >> 3) & 7;
            break;
        case 0xB7:
            header.kind = 'E';
            break;
        default:
            // Continues the scan loop, not just the switch, so slices and other codes never reach
            // the push_back.
            continue;
        }
        headers.push_back(header);
    }
    return headers;
}

}  // namespace kavel::testing
