// The program flow: reads the job's files in order, runs the sequence loop and
// turns a fatal error into its message and exit status 1.
#include "control/program_flow.h"

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bitstream/stream_headers.h"
#include "coder/sequence_loop.h"
#include "common/clock.h"
#include "common/fatal_error.h"
#include "common/file_identity.h"
#include "control/control_file.h"
#include "control/matrix_file.h"
#include "control/options.h"
#include "control/presets.h"
#include "common/text_file.h"
#include "input/audio_input.h"
#include "input/frame_source.h"
#include "input/image_formats.h"
#include "kernels/kernel_table.h"

namespace kavel::control {

void settle_pel_aspect_ratio(coding_params& params, const input_settings& settings, const input::frame_source& frames)
{
    if (params.video_cd && settings.display_aspect_width == 0) {
        // a Video CD picture is shown at 4:3
        params.pel_aspect_ratio = static_cast<int16_t>(bitstream::nearest_pel_aspect_ratio(
            int64_t{4} * params.vertical_size, int64_t{3} * params.horizontal_size));
    } else if (settings.display_aspect_width > 0) {
        params.pel_aspect_ratio = static_cast<int16_t>(bitstream::nearest_pel_aspect_ratio(
            int64_t{settings.display_aspect_width} * params.vertical_size,
            int64_t{settings.display_aspect_height} * params.horizontal_size));
    } else if (frames.y4m_mode) {
        params.pel_aspect_ratio = static_cast<int16_t>(
            bitstream::nearest_pel_aspect_ratio(frames.y4m.aspect_numerator, frames.y4m.aspect_denominator));
    }
}

namespace {

// With the stream on standard output, the console lines go to standard error,
// unchanged: the stream keeps a duplicate of the old descriptor 1.
void move_console_to_standard_error(coding_params& params)
{
    std::fflush(stdout);
    params.standard_output = dup(STDOUT_FILENO);
    if (params.standard_output < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fatal_error("Couldn't create standard output\n");
    }
}

// -p2 plans a constant rate from a first pass over the same input: it needs -b,
// and an input that can be read twice.
void check_two_passes(const coding_params& params, const std::string& infile, const input_settings& settings)
{
    if (params.bit_rate_kbps <= 0) fatal_error("-p2 plans the bits of a constant rate: give -b too\n");
    struct stat status {};
    const bool pipe = infile == "-" || (!settings.template_mode && stat(infile.c_str(), &status) == 0 &&
                                        S_ISFIFO(status.st_mode));
    if (pipe) fatal_error("-p2 reads its input twice: give a file, not a pipe\n");
}

// The first pass of -p2: the whole job again from a frame source of its own,
// quietly and into nothing, recording each picture's complexity.
void run_first_pass(const coding_params& params, const input_settings& settings, const std::string& infile,
                    first_pass_record& record)
{
    coding_params quiet = params;
    quiet.verbosity = 0;
    quiet.progress = false;
    quiet.stats_file.clear();
    quiet.measure_psnr = quiet.measure_ssim = false;
    quiet.system_stream = quiet.transport_stream = 0;
    file_handle sink = open_file("/dev/null", "wb");
    if (!sink) fatal_error("Couldn't open /dev/null for the first pass\n");
    quiet.output_stream = &sink;
    quiet.first_pass = &record;
    quiet.first_pass_recording = true;
    input::frame_source frames;
    const std::string first_name = input::first_frame_name(frames, infile, settings);
    const input::image_format format =
        frames.y4m_mode ? input::probe_y4m(frames, 0, quiet)
                        : input::probe_first_image(first_name, settings.quarter_resolution, 0, quiet);
    quiet.frame_count = input::count_frames(frames);
    input::rewind_frame_list(frames);
    input::set_picture_format(frames, format, quiet.horizontal_size, quiet.vertical_size);
    coder::encode_sequence(quiet, frames, "the first pass");
    input::close_frame_list(frames);
}

// The matrix files and the control file (or the preset's scheme) come first
// among the names; returns the index of the input's name.
size_t read_scheme(const std::vector<std::string>& positional, const input_settings& settings, coding_params& params)
{
    size_t next = 0;
    // the control file, infile and output.mpg, or the last two under a preset
    const size_t fixed = settings.preset_name.empty() ? 3 : 2;
    if (positional.size() > fixed) {
        if (params.verbosity >= 1) std::printf("reading intra_quant_matrix (%s)\n", positional[next].c_str());
        read_matrix_file(positional[next], params.intra_matrix, params.verbosity);
        params.load_intra_matrix = 1;
        ++next;
    }
    if (positional.size() - next > fixed) {
        if (params.verbosity >= 1) std::printf("reading non_intra_quant_matrix (%s)\n", positional[next].c_str());
        read_matrix_file(positional[next], params.non_intra_matrix, params.verbosity);
        params.load_non_intra_matrix = 1;
        ++next;
    }
    if (settings.preset_name.empty()) {
        read_control_file(positional[next], params);
        ++next;
    } else {
        parse_control_text(clean_text(find_preset(settings.preset_name).scheme), params);
    }
    return next;
}

// An output file that already exists may be one of the inputs: each input is
// compared with it before it is created.
struct output_guard {
    std::optional<file_identity> output;
    bool output_is_input = false;

    void compare(const std::optional<file_identity>& input)
    {
        if (input && *input == *output) output_is_input = true;
    }
};

// Counts the input's frames, comparing every file it reads with the output.
int32_t count_job_frames(input::frame_source& frames, const std::string& infile, const std::string& first_name,
                         const input_settings& settings, output_guard& guard)
{
    if (!guard.output) return input::count_frames(frames);
    // the frame list or y4m file, or what standard input reads; then every frame file
    if (infile == "-") {
        guard.compare(identify_file(stdin));
    } else if (!settings.template_mode) {
        guard.compare(identify_file(infile));
    }
    if (!frames.y4m_mode) guard.compare(identify_file(first_name));
    return input::count_frames(frames, [&](const std::string& name) { guard.compare(identify_file(name)); });
}

void announce_frames(const coding_params& params, const input::frame_source& frames, const std::string& infile)
{
    // The count stops at the first missing number: say so when frames after it exist.
    if (const std::string missing = input::missing_frame_before_later_ones(frames, params.frame_count);
        !missing.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "frame %s is missing; %d frames coded\n", missing.c_str(),
                     static_cast<int>(params.frame_count));
    }
    if (params.verbosity >= 1) {
        if (params.frame_count < 0 && infile == "-") {
            std::printf("Encoding the frames of standard input, to its end\n");
        } else if (params.frame_count < 0) {
            std::printf("Encoding the frames of %s, to its end\n", infile.c_str());
        } else {
            std::printf("Encoding %d frames\n", static_cast<int>(params.frame_count));
        }
    }
}

void check_video_cd_pictures(const coding_params& params)
{
    if (params.video_cd && !(params.horizontal_size == 352 && ((params.vertical_size == 288 && params.picture_rate == 3) ||
                                                               (params.vertical_size == 240 && params.picture_rate == 4)))) {
        fatal_error(format_message("--target=vcd needs pictures of 352x288 at 25 Hz (-f3) or 352x240 at 29.97 Hz (-f4); "
                                   "this job's are %dx%d at picture rate code %d\n",
                                   params.horizontal_size, params.vertical_size, params.picture_rate));
    }
}

audio_track read_job_audio(const coding_params& params, const input_settings& settings)
{
    audio_track audio;
    if (settings.audio_file.empty()) return audio;
    audio = input::read_audio(settings.audio_file);
    if (params.video_cd && (audio.sample_rate != 44100 || audio.channels != 2 || audio.bit_rate_kbps != 224)) {
        fatal_error(format_message("--target=vcd needs 44.1 kHz stereo audio (Layer II at 224 kbit/s); %s is %d Hz "
                                   "%s at %d kbit/s\n",
                                   settings.audio_file.c_str(), static_cast<int>(audio.sample_rate),
                                   audio.channels == 2 ? "stereo" : "mono", static_cast<int>(audio.bit_rate_kbps)));
    }
    return audio;
}

// The stream is complete and decodable, but breaks the buffer model it
// declares, or some of its pictures are not what the files should have held.
void report_job_faults(const coding_params& params, int64_t underflows, const input::frame_source& frames)
{
    std::string failure;
    if (underflows > 0) failure = coder::underflow_message(params, underflows);
    if (frames.damaged_frames > 0) {
        failure += format_message("%d damaged frames\n", static_cast<int>(frames.damaged_frames));
    }
    if (!failure.empty()) fatal_error(failure);
}

void run_job(int argc, char** argv)
{
    coding_params params;
    input_settings settings;
    std::vector<std::string> positional = parse_options(argc, argv, params, settings);
    // --help and --version work whatever KAVEL_SIMD says; a job needs a level it knows.
    kernels::check_simd_environment();
    if (params.xing_mode && (params.measure_psnr || params.measure_ssim)) {
        fatal_error("--psnr and --ssim measure the reconstruction, which -x does not make\n");
    }
    if (positional.back() == "-") move_console_to_standard_error(params);
    const size_t next = read_scheme(positional, settings, params);

    const std::string& output_name = positional[next + 1];
    output_guard guard;
    if (output_name != "-") guard.output = identify_file(output_name);
    if (guard.output) {
        for (size_t k = 0; k < next; ++k) guard.compare(identify_file(positional[k]));
    }

    input::frame_source frames;
    const std::string& infile = positional[next];
    const std::string first_name = input::first_frame_name(frames, infile, settings);
    const input::image_format format =
        frames.y4m_mode ? input::probe_y4m(frames, params.verbosity, params)
                        : input::probe_first_image(first_name, settings.quarter_resolution, params.verbosity, params);
    params.frame_count = count_job_frames(frames, infile, first_name, settings, guard);
    if (guard.output_is_input) fatal_error(format_message("output file %s is also an input\n", output_name.c_str()));
    announce_frames(params, frames, infile);
    // The look at each frame before it is planned reads the frames a y4m stream holds.
    if (params.scene_cuts && !frames.y4m_mode) fatal_error("--scene-cuts needs a y4m input\n");
    if (params.passes == 2) check_two_passes(params, infile, settings);
    input::rewind_frame_list(frames);
    input::set_picture_format(frames, format, params.horizontal_size, params.vertical_size);
    settle_pel_aspect_ratio(params, settings, frames);
    check_video_cd_pictures(params);
    audio_track audio = read_job_audio(params, settings);

    const long start = hundredths_now();
    first_pass_record record;
    if (params.passes == 2) {
        run_first_pass(params, settings, infile, record);
        params.first_pass = &record;
    }
    const int64_t underflows = coder::encode_sequence(params, frames, output_name, nullptr, false,
                                                      settings.audio_file.empty() ? nullptr : &audio);
    const long elapsed = hundredths_now() - start;
    if (params.verbosity >= 1) std::printf("total encoding time: %lds\n", elapsed / 100);
    input::close_frame_list(frames);
    report_job_faults(params, underflows, frames);
}

// A failed allocation: the reserve makes room for the throw of std::bad_alloc,
// which goes the way of every failure.
void fail_allocation()
{
    release_failure_memory();
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
}

}  // namespace

int run_program(int argc, char** argv)
{
    if (!reserve_failure_memory()) {
        std::fputs("malloc failed\n", stderr);
        return 1;
    }
    std::set_new_handler(fail_allocation);
    try {
        run_job(argc, argv);
        // The console lines are part of the job: losing them is a failure too.
        if (std::fflush(stdout) != 0) fatal_error("Couldn't write standard output\n");
    } catch (const finished_early&) {
        if (std::fflush(stdout) != 0) {
            std::fputs("Couldn't write standard output\n", stderr);
            return 1;
        }
    } catch (...) {
        // The one place a failure becomes a message and a status; the
        // console lines so far go out first.
        const std::string message = failure_message(std::current_exception());
        std::fflush(stdout);
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace kavel::control
