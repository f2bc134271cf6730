// A whole small job with options (constant rate and the rate-aware mode
// too), image kind, picture size, frames, naming, control file and matrix
// files chosen by the input, run as the program runs it, once with the plain
// kernels and once with the fast ones: both must end with the same status and
// write the same bytes. A job that succeeds must write a whole stream, from
// sequence header to sequence end code.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <spng.h>

#include "common/cpu_features.h"
#include "kernels/colour_conversion.h"
#include "kernels/kernel_table.h"
#include "control/program_flow.h"
#include "fuzz_support.h"
#include "scene.h"
#include "support/image_files.h"

using namespace kavel;

namespace {

// Holds the command line with the program name first. The output path is kept a second time beside
// args, so that run_job can delete and read that file without searching the arguments.
struct job {
    std::vector<std::string> args{"kavel"};
    std::string output;
};

// Image kinds: 0 PPM, 1 24-bit Targa, 2 16-bit, 3 15-bit, 4 HSI raw, 5 PNG, 6 a y4m stream.
constexpr int y4m_kind = 6;

std::string frame_extension(int kind)
{
    return kind == 0 ? ".ppm" : kind == 4 ? ".hsi" : kind == 5 ? ".png" : kind == y4m_kind ? ".y4m" : ".tga";
}

// Encodes packed 8-bit RGB rows in memory. Both a refused encode and a missing buffer leave bytes
// empty, and the one check at the end reports either as a finding.
std::vector<uint8_t> png_bytes(int width, int height, const std::vector<uint8_t>& rgb)
{
    spng_ctx* encoder = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header{static_cast<uint32_t>(width), static_cast<uint32_t>(height), 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(encoder, &header);
    std::vector<uint8_t> bytes;
    // SPNG_FMT_PNG says the pels are already laid out as the header describes, so rgb must hold
    // exactly width * height * 3 bytes.
    if (spng_encode_image(encoder, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        size_t length = 0;
        int error = 0;
        void* buffer = spng_get_png_buffer(encoder, &length, &error);
        if (buffer != nullptr) {
            bytes.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
            // spng_get_png_buffer hands the buffer over to the caller; spng_ctx_free below would
            // not release it.
            std::free(buffer);
        }
    }
    spng_ctx_free(encoder);
    fuzz::require(!bytes.empty(), "cannot encode a PNG frame");
    return bytes;
}

// One y4m frame: Y, then Cb and Cr (4:2:0 of each 2x2 block's mean, 4:4:4, or none for mono).
void append_y4m_frame(int width, int height, const std::vector<uint8_t>& rgb, int chroma, std::vector<uint8_t>& out)
{
    std::vector<kernels::ycbcr> pels;
    for (size_t k = 0; k + 2 < rgb.size(); k += 3) pels.push_back(kernels::rgb_to_ycbcr(rgb[k], rgb[k + 1], rgb[k + 2]));
    const std::string marker = "FRAME\n";
    out.insert(out.end(), marker.begin(), marker.end());
    for (const kernels::ycbcr& pel : pels) out.push_back(static_cast<uint8_t>(pel.y));
    for (int plane = 0; plane < 2 && chroma != 2; ++plane) {
        const auto sample = [&](int x, int y) {
            // Clamping repeats the last column and row for blocks that stick out of an odd-sized
            // picture: at width 5 the block at x = 4 averages column 4 with itself.
            const kernels::ycbcr& pel = pels[static_cast<size_t>(std::min(y, height - 1) * width + std::min(x, width - 1))];
            // u and v are centred on zero, while the planes store them centred on 128.
            return (plane == 0 ? pel.u : pel.v) + 128;
        };
        if (chroma == 1) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) out.push_back(static_cast<uint8_t>(sample(x, y)));
            }
            continue;
        }
        // Stepping by two from 0 rounds odd sizes up: width 5 gives samples at x = 0, 2 and 4,
        // which is three per line.
        for (int y = 0; y < height; y += 2) {
            for (int x = 0; x < width; x += 2) {
                const int sum = sample(x, y) + sample(x + 1, y) + sample(x, y + 1) + sample(x + 1, y + 1);
                // Adding 2 rounds the mean to nearest: a sum of 10 gives 3, not 2.
                out.push_back(static_cast<uint8_t>((sum + 2) >> 2));
            }
        }
    }
}

// Frames of a scene that pans, with an object moving across it, and noise on top.
void write_frames(FuzzedDataProvider& in, const std::vector<std::string>& names, int kind)
{
    // These values are drawn in a fixed order and whatever the kind, even those that only Targa or
    // y4m use. Moving, adding or dropping a draw changes what a saved input means.
    const int width = in.ConsumeIntegralInRange(1, 48);
    const int height = in.ConsumeIntegralInRange(1, 48);
    sample::scene_motion motion;
    motion.pan_x16 = in.ConsumeIntegralInRange(-64, 64);
    motion.pan_y16 = in.ConsumeIntegralInRange(-64, 64);
    motion.object_x16 = in.ConsumeIntegralInRange(-64, 64);
    motion.object_y16 = in.ConsumeIntegralInRange(-64, 64);
    motion.object_radius = in.ConsumeIntegralInRange(0, 12);
    const int noise = in.ConsumeIntegralInRange(0, 255);
    uint32_t seed = in.ConsumeIntegral<uint32_t>();
    const bool top_down = in.ConsumeBool();
    const int id_length = in.ConsumeIntegralInRange(0, 3);
    const int y4m_chroma = in.ConsumeIntegralInRange(0, 2);
    std::vector<uint8_t> y4m_stream;

    for (size_t frame = 0; frame < names.size(); ++frame) {
        std::vector<uint8_t> rgb = sample::render_frame(width, height, static_cast<int>(frame), motion);
        for (uint8_t& value : rgb) {
            // The generator wraps modulo 2^32, and its state carries over from value to value and
            // frame to frame, so the noise differs between frames yet follows from the input
            // alone.
            seed = seed * 1664525u + 1013904223u;
            // The top byte of seed is scaled to 0..noise - 1 and shifted to centre near zero: with
            // noise 100 the offset runs from -50 to 49. With noise 0 the value stays as rendered.
            const int shaken = value + static_cast<int>((seed >> 24) * static_cast<uint32_t>(noise) >> 8) - noise / 2;
            value = static_cast<uint8_t>(shaken < 0 ? 0 : shaken > 255 ? 255 : shaken);
        }
        // Now and then a later frame is damaged: cut short, or of another size.
        const int damage = frame == 0 ? 0 : in.ConsumeIntegralInRange(0, 15);
        int frame_width = width, frame_height = height;
        // The frame is rendered again one pel wider, because its pels must match the size its own
        // header will state. This replaces the noisy pels with clean ones.
        if (damage == 1) {
            frame_width = width + 1;
            frame_height = height;
            rgb = sample::render_frame(frame_width, frame_height, static_cast<int>(frame), motion);
        }
        std::vector<uint8_t> bytes;
        switch (kind) {
        case 0: bytes = testing::ppm_bytes(frame_width, frame_height, rgb); break;
        case 1: bytes = testing::targa_bytes(frame_width, frame_height, rgb, 24, top_down, id_length); break;
        case 2: bytes = testing::targa_bytes(frame_width, frame_height, rgb, 16, top_down, id_length); break;
        case 3: bytes = testing::targa_bytes(frame_width, frame_height, rgb, 15, top_down, id_length); break;
        case 4: bytes = testing::hsi_bytes(frame_width, frame_height, rgb); break;
        case 5: bytes = png_bytes(frame_width, frame_height, rgb); break;
        default:
            // One stream of every frame, of the first frame's size; the damage cuts the stream.
            if (frame == 0) {
                // A header without a C tag means 4:2:0, so only the other two chroma layouts are
                // named.
                const std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                                           (y4m_chroma == 0 ? "" : y4m_chroma == 1 ? " C444" : " Cmono") + "\n";
                y4m_stream.assign(header.begin(), header.end());
            }
            // The frame made one pel wider would not fit the size in the stream header, so for y4m
            // this damage drops the frame instead.
            if (damage != 1) append_y4m_frame(width, height, rgb, y4m_chroma, y4m_stream);
            // The cut may fall anywhere in the stream so far, even inside the header. Later frames
            // are still appended, so the damage can end up in the middle of the file.
            if (damage == 2) y4m_stream.resize(in.ConsumeIntegralInRange<size_t>(0, y4m_stream.size()));
            // Goes on with the next frame, past the write below the switch: the stream is written
            // once, after the loop, under the first name.
            continue;
        }
        if (damage == 2) bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
        fuzz::write_file(names[frame], bytes.data(), bytes.size());
    }
    if (kind == y4m_kind) fuzz::write_file(names[0], y4m_stream.data(), y4m_stream.size());
}

// One line per entry; with `tidy` the scheme is made one the reader accepts
// (its first entry that is not B an I, its last not B), so most jobs run.
std::string control_text(FuzzedDataProvider& in)
{
    // About one control file in eight is raw input bytes. An input that has run out draws 0 here
    // and so yields an empty file.
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRandomLengthString(200);
    const int entries = in.ConsumeIntegralInRange(1, 12);
    const bool tidy = in.ConsumeIntegralInRange(0, 7) != 0;
    std::vector<char> types;
    for (int i = 0; i < entries; ++i) types.push_back("IPBipb"[in.ConsumeIntegralInRange(0, 5)]);
    // For example P B P B becomes I B P P, and B B B becomes B B I. The test for a missing anchor
    // must come last, since it overrides the P just put in place of a final B.
    if (tidy) {
        bool anchor_seen = false;
        for (char& type : types) {
            if (type == 'B' || type == 'b') continue;
            if (!anchor_seen) type = 'I';
            anchor_seen = true;
        }
        if (types.back() == 'B' || types.back() == 'b') types.back() = 'P';
        if (!anchor_seen) types.back() = 'I';
    }
    std::string text;
    for (const char type : types) {
        text += type;
        const int numbers = type == 'I' || type == 'i' ? 1 : type == 'P' || type == 'p' ? 3 : 5;
        for (int k = 0; k < numbers; ++k) {
            // The first number is 1 to 31, then values of 0 to 6 and of 0 or 1 alternate: a P line
            // may read "P 10 3 1", a B line "B 8 2 0 4 1".
            const int value = k == 0 ? in.ConsumeIntegralInRange(1, 31)
                              : k % 2 == 1 ? in.ConsumeIntegralInRange(0, 6)
                                           : in.ConsumeIntegralInRange(0, 1);
            text += ' ' + std::to_string(value);
        }
        text += in.ConsumeBool() ? "\n" : "\r\n";
    }
    return text;
}

// Writes 64 weights in eight rows of eight. A drawn 0 becomes 1, as an accepted matrix has no zero
// weight, so this text stays within the valid range.
std::string matrix_text(FuzzedDataProvider& in)
{
    std::string text;
    for (int i = 0; i < 64; ++i) {
        const int value = in.ConsumeIntegral<uint8_t>();
        text += std::to_string(value == 0 ? 1 : value) + (i % 8 == 7 ? "\n" : " ");
    }
    return text;
}

// Writes every file the job reads into folder and builds the arguments in the order options,
// matrix files, control file, frame source, output.
job make_job(FuzzedDataProvider& in, const std::string& folder)
{
    job run;
    std::vector<std::string> options;
    const int verbosity = in.ConsumeIntegralInRange(0, 7);
    // Draws 0 to 4 give verbosity 0, and 5, 6 and 7 give 1, 2 and 3, so most jobs run at the
    // lowest level.
    options.push_back("-v" + std::to_string(verbosity < 4 ? 0 : verbosity - 4));
    options.push_back("-m" + std::to_string(in.ConsumeIntegralInRange(0, 2)));
    options.push_back("-d" + std::to_string(in.ConsumeIntegralInRange(0, 1)));
    if (in.ConsumeBool()) options.push_back("-f" + std::to_string(in.ConsumeIntegralInRange(1, 8)));
    if (in.ConsumeIntegralInRange(0, 3) == 0) options.push_back("-q");
    if (in.ConsumeIntegralInRange(0, 7) == 0) options.push_back("-x");
    if (in.ConsumeIntegralInRange(0, 2) == 0) options.push_back("-b" + std::to_string(in.ConsumeIntegralInRange(1, 32767)));

    const int kind = in.ConsumeIntegralInRange(0, y4m_kind);
    const int frames = in.ConsumeIntegralInRange(1, 6);
    const bool template_mode = kind != y4m_kind && in.ConsumeBool();
    const int first_number = in.ConsumeIntegralInRange(0, 2);
    if (template_mode) options.push_back("-t" + std::to_string(first_number));
    // Letters may share one argument.
    if (in.ConsumeBool()) {
        // Drops each option's dash and joins the rest: -v0 -m1 -d0 becomes -v0m1d0.
        std::string joined = "-";
        for (const std::string& option : options) joined += option.substr(1);
        options = {joined};
    }
    run.args.insert(run.args.end(), options.begin(), options.end());

    std::vector<std::string> names;
    for (int k = 0; k < frames; ++k) {
        char number[16];
        // The %03d here must agree with the template passed below. With -t2 and three PPM frames
        // the files are f002.ppm to f004.ppm.
        std::snprintf(number, sizeof number, "%03d", (template_mode ? first_number : 0) + k);
        names.push_back(folder + "/f" + number + frame_extension(kind));
    }
    write_frames(in, names, kind);

    const int matrices = in.ConsumeIntegralInRange(0, 2);
    for (int k = 0; k < matrices; ++k) {
        const std::string name = folder + "/m" + std::to_string(k) + ".mat";
        fuzz::write_file(name, matrix_text(in));
        run.args.push_back(name);
    }
    const std::string control_name = folder + "/scheme.ctl";
    fuzz::write_file(control_name, control_text(in));
    run.args.push_back(control_name);

    if (kind == y4m_kind) {
        run.args.push_back(names[0]);
    } else if (template_mode) {
        run.args.push_back(folder + "/f%03d" + frame_extension(kind));
    } else {
        std::string list;
        for (const std::string& name : names) list += name + (in.ConsumeBool() ? "\n" : " \t");
        // Byte 0x1A is the DOS end-of-file mark; the text after it names no frame that was
        // written.
        if (in.ConsumeIntegralInRange(0, 7) == 0) list += "\x1a" "junk after the end";
        fuzz::write_file(folder + "/frames.lst", list);
        run.args.push_back(folder + "/frames.lst");
    }
    run.output = folder + "/out.mpg";
    run.args.push_back(run.output);
    return run;
}

// The status starts at -1, a value the final checks reject. The stream is empty when the job left
// no output file.
struct outcome {
    int status = -1;
    std::vector<uint8_t> stream;
};

outcome run_job(const job& run)
{
    // Without this, a second run that writes nothing would be credited with the first run's bytes,
    // and the comparison would pass wrongly.
    std::remove(run.output.c_str());
    // argv needs writable strings, so each run gets its own copy and the job stays intact for the
    // next. The pointers refer into args, which must not change size until the program returns.
    std::vector<std::string> args = run.args;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    outcome result;
    result.status = control::run_program(static_cast<int>(args.size()), argv.data());
    result.stream = fuzz::read_file(run.output);
    return result;
}

// Looks only at the two ends: start code 00 00 01 B3 first and 00 00 01 B7 last. The minimum of 8
// bytes keeps the two codes apart and n - 4 from wrapping.
bool is_whole_stream(const std::vector<uint8_t>& stream)
{
    const size_t n = stream.size();
    return n >= 8 && stream[0] == 0 && stream[1] == 0 && stream[2] == 1 && stream[3] == 0xB3 && stream[n - 4] == 0 &&
           stream[n - 3] == 0 && stream[n - 2] == 1 && stream[n - 1] == 0xB7;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool middle_level = in.ConsumeBool();
    // The job is made once and run twice, so both runs read the same files. The emptied folder
    // keeps frames of an earlier input from being picked up.
    const job run = make_job(in, fuzz::fresh_run_folder());

    const simd_level best = kernels::permitted_simd_level();
    // The middle level is taken only when it lies below the best permitted one, so the choice
    // never goes above what is permitted.
    const simd_level fast = middle_level && best > simd_level::sse41 ? simd_level::sse41 : best;
    kernels::set_simd_level(simd_level::scalar);
    const outcome plain = run_job(run);
    kernels::set_simd_level(fast);
    const outcome quick = run_job(run);

    // Equality is checked first, so the checks below need to look at the plain run alone. Failed
    // jobs are compared too, including whatever output they left.
    fuzz::require(plain.status == quick.status, "plain and fast kernels end with different status");
    fuzz::require(plain.stream == quick.stream, "plain and fast kernels write different bytes");
    fuzz::require(plain.status == 0 || plain.status == 1, "status neither 0 nor 1");
    if (plain.status == 0) fuzz::require(is_whole_stream(plain.stream), "a job that succeeded left no whole stream");
    return 0;
}
