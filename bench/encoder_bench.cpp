// Whole-job benchmarks on 768x576 PPM frames: an intra-only job and the 12-entry
// scheme B B I B B P B B P B B P (logarithmic search, r_size 1), that scheme
// with full search (-m1) and with the rate-aware search and decisions (-m2). Frames per
// second are measured in-process; the peak memory of the kavel program on the
// same job is measured by running it once. One thread unless the second
// argument is 0 (every processor).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "coder/sequence_loop.h"
#include "common/cpu_features.h"
#include "control/control_file.h"
#include "input/frame_source.h"
#include "input/image_formats.h"
#include "kernels/kernel_table.h"
#include "scene.h"

namespace {

constexpr int width = 768, height = 576, frame_count = 24;

const std::string& frames_folder()
{
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("kavel-bench-frames-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::string list;
        for (int frame = 0; frame < frame_count; ++frame) {
            const auto rgb = kavel::sample::render_frame(width, height, frame, {24, 8, -40, 12, 60});
            const std::string name = "frame" + std::to_string(frame) + ".ppm";
            kavel::sample::write_ppm_file((path / name).string(), width, height, rgb);
            list += (path / name).string() + "\n";
        }
        std::FILE* file = std::fopen((path / "frames.txt").c_str(), "w");
        std::fputs(list.c_str(), file);
        std::fclose(file);
        return path.string();
    }();
    return folder;
}

const char* const intra_scheme = "I 8\n";
const char* const twelve_entry_scheme =
    "B 10 1 0 1 0\nB 10 1 0 1 0\nI 8\nB 10 1 0 1 0\nB 10 1 0 1 0\nP 9 1 0\n"
    "B 10 1 0 1 0\nB 10 1 0 1 0\nP 9 1 0\nB 10 1 0 1 0\nB 10 1 0 1 0\nP 9 1 0\n";

void encode_job(const char* scheme, int block_match)
{
    kavel::coding_params params;
    params.block_match = static_cast<int16_t>(block_match);
    params.threads = 1;  // the figures are those of one core
    kavel::control::parse_control_text(scheme, params);
    kavel::input_settings settings;
    kavel::input::frame_source frames;
    const std::string list = frames_folder() + "/frames.txt";
    const auto first = kavel::input::first_frame_name(frames, list, settings);
    const auto format = kavel::input::probe_first_image(first, false, 0, params);
    params.frame_count = kavel::input::count_frames(frames);
    kavel::input::rewind_frame_list(frames);
    kavel::input::set_picture_format(frames, format, params.horizontal_size, params.vertical_size);
    kavel::coder::encode_sequence(params, frames, frames_folder() + "/out.mpg");
}

// Peak resident memory of one run of the program, in kilobytes.
long program_peak_kilobytes(const char* scheme, int block_match)
{
    const std::string control = frames_folder() + "/job.ctl";
    std::FILE* file = std::fopen(control.c_str(), "w");
    std::fputs(scheme, file);
    std::fclose(file);
    const std::string list = frames_folder() + "/frames.txt", output = frames_folder() + "/cli.mpg";
    const std::string option = "-j1m" + std::to_string(block_match);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(KAVEL_BINARY, KAVEL_BINARY, option.c_str(), control.c_str(), list.c_str(), output.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return usage.ru_maxrss;
}

void run_job(benchmark::State& state, const char* scheme, int block_match = 0)
{
    if (state.range(0) == 0) kavel::kernels::set_simd_level(kavel::simd_level::scalar);
    frames_folder();
    for (auto _ : state) encode_job(scheme, block_match);
    kavel::kernels::set_simd_level(kavel::detected_simd_level());
    state.SetItemsProcessed(state.iterations() * frame_count);
    state.counters["frames_per_second"] =
        benchmark::Counter(double(state.iterations() * frame_count), benchmark::Counter::kIsRate);
    state.counters["program_peak_rss_kb"] = double(program_peak_kilobytes(scheme, block_match));
}

void intra_job(benchmark::State& state) { run_job(state, intra_scheme); }
void twelve_entry_job(benchmark::State& state) { run_job(state, twelve_entry_scheme); }
void twelve_entry_full_search_job(benchmark::State& state) { run_job(state, twelve_entry_scheme, 1); }
void twelve_entry_rate_aware_job(benchmark::State& state) { run_job(state, twelve_entry_scheme, 2); }

// Argument 1: the fastest kernels the processor allows; 0: the plain kernels.
BENCHMARK(intra_job)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(twelve_entry_job)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(twelve_entry_full_search_job)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(twelve_entry_rate_aware_job)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(frames_folder());
    return 0;
}
