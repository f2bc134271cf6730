// load_strip over whole 768x576 pictures (36 macroblock rows) from files in the
// page cache, in million pels per second, for each file kind and kernel level.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "kernels/kernel_table.h"
#include "common/fatal_error.h"
#include "input/frame_source.h"
#include "input/image_formats.h"
#include "input/strip_loader.h"

namespace {

// The width is a multiple of 16, so the padded width equals it, and 576 / 16 gives 36 full strips
// with no short one at the bottom.
constexpr int picture_width = 768;
constexpr int picture_height = 576;
constexpr int padded_width = 768;

// The number of the kind goes into the scratch folder's name. ppm_quarter is a PPM of 1536x1152
// loaded at quarter resolution, so it too yields a 768x576 picture.
enum class file_kind { ppm, targa24_bottom_up, targa16, ppm_quarter };

// A smooth picture with noise, so that the values are not all alike.
std::vector<uint8_t> file_bytes(file_kind kind, int width, int height)
{
    // The fixed seed gives the same bytes on every run, which keeps timings comparable.
    std::mt19937 random(7);
    std::vector<uint8_t> bytes;
    // Each component has its own slope: x + 3y, 2x + 2y and 3x + y for c = 0, 1 and 2, plus noise
    // of 0 to 31. Sums wrap at 256: x = 100, y = 50, c = 2 with no noise gives 350, stored as 94.
    const auto pel = [&](int x, int y, int c) {
        return static_cast<uint8_t>((x * (c + 1) + y * (3 - c) + static_cast<int>(random() % 32)) & 0xFF);
    };
    if (kind == file_kind::ppm || kind == file_kind::ppm_quarter) {
        const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        bytes.assign(header.begin(), header.end());
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) bytes.push_back(pel(x, y, c));
        return bytes;
    }
    const int bits = kind == file_kind::targa16 ? 16 : 24;
    // A Targa header is 18 bytes. Those left at zero mean no identification field and no colour
    // map, and the zero descriptor in byte 17 puts the first stored line at the bottom of the
    // picture, for 16 bits as well as 24.
    bytes.assign(18, 0);
    bytes[2] = 2;
    // Sizes are stored low byte first: 768 becomes 0, 3 and 576 becomes 64, 2.
    bytes[12] = width & 0xFF;
    bytes[13] = static_cast<uint8_t>(width >> 8);
    bytes[14] = height & 0xFF;
    bytes[15] = static_cast<uint8_t>(height >> 8);
    bytes[16] = static_cast<uint8_t>(bits);
    // Here x counts bytes, not pels: 2304 a line at 24 bits, 1536 at 16 bits. At 16 bits the bytes
    // are merely varied values, not packed colours.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * bits / 8; ++x) bytes.push_back(pel(x, y, x % 3));
    return bytes;
}

// Owns a scratch folder for the length of one benchmark run. The process number and the kind in
// its name keep simultaneous processes apart.
struct bench_files {
    std::filesystem::path folder;
    std::string list;

    explicit bench_files(file_kind kind)
    {
        folder = std::filesystem::temp_directory_path() /
                 ("kavel-bench-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(kind)));
        std::filesystem::create_directories(folder);
        const bool quarter = kind == file_kind::ppm_quarter;
        const auto bytes = file_bytes(kind, quarter ? 2 * picture_width : picture_width,
                                      quarter ? 2 * picture_height : picture_height);
        const std::string picture = (folder / "picture").string();
        // The temporary stream closes at the end of the statement, so the bytes are flushed before
        // the loader opens the file.
        std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
        list = (folder / "list").string();
        std::ofstream(list) << picture << "\n";
    }
    ~bench_files() { std::filesystem::remove_all(folder); }
};

// With open_each_picture false, the picture is opened once before timing and its strips are loaded
// again in each iteration; with true, rewinding and opening are timed too.
void load_pictures(benchmark::State& state, file_kind kind, kavel::simd_level level, bool open_each_picture)
{
    if (static_cast<int>(level) > static_cast<int>(kavel::detected_simd_level())) {
        state.SkipWithError("instruction set not available");
        return;
    }
    // This setting outlives the function, so it is put back to the detected level below, also
    // after a caught failure.
    kavel::kernels::set_simd_level(level);
    bench_files files(kind);
    // Room for one strip: 16 luminance lines of 768, and 8 lines of 384 for each chrominance
    // component. Every strip overwrites the one before.
    std::vector<uint8_t> luminance(16 * padded_width), cb(4 * padded_width), cr(4 * padded_width);
    try {
        kavel::input_settings settings;
        settings.quarter_resolution = kind == file_kind::ppm_quarter;
        kavel::coding_params params;
        kavel::input::frame_source source;
        const std::string first = kavel::input::first_frame_name(source, files.list, settings);
        const auto format = kavel::input::probe_first_image(first, settings.quarter_resolution, 0, params);
        // Probing comes first because its format and sizes are needed by set_picture_format; the
        // list is then back at its start when picture 0 is opened.
        kavel::input::rewind_frame_list(source);
        kavel::input::set_picture_format(source, format, params.horizontal_size, params.vertical_size);
        kavel::input::open_frame(source, 0);
        for (auto _ : state) {
            if (open_each_picture) {
                kavel::input::rewind_frame_list(source);
                kavel::input::open_frame(source, 0);
            }
            for (int y = 0; y < picture_height; y += 16) {
                kavel::input::load_strip(source, y, 16, {padded_width, luminance.data(), cb.data(), cr.data()});
            }
            benchmark::DoNotOptimize(luminance.data());
            benchmark::ClobberMemory();
        }
        kavel::input::close_frame(source);
    } catch (const kavel::fatal_exit& failure) {
        // A fatal error of the input layer ends only this benchmark, with its message in the
        // report; the others still run.
        state.SkipWithError(failure.message.c_str());
    }
    kavel::kernels::set_simd_level(kavel::detected_simd_level());
    // items_per_second: pels per second
    state.SetItemsProcessed(state.iterations() * picture_width * picture_height);
}

// The colour conversion kernel alone: pairs of 768-pel lines (first and second
// line of a chrominance line) at the level of the argument (0 plain, 1 SSE4.1,
// 2 AVX2); items are pels.
void convert_lines(benchmark::State& state)
{
    const auto level = static_cast<kavel::simd_level>(state.range(0));
    if (level > kavel::detected_simd_level()) {
        state.SkipWithError("instruction set not available");
        return;
    }
    // Taking the table directly leaves the active kernel level untouched, so nothing has to be
    // restored.
    const kavel::kernels::kernel_table& table = kavel::kernels::table_for(level);
    const std::vector<uint8_t> file = file_bytes(file_kind::ppm, picture_width, 2);
    // Counting back 4608 bytes from the end skips the header, here 13 bytes, without parsing it.
    const uint8_t* rgb = file.data() + (file.size() - 2 * 3 * picture_width);
    std::vector<uint8_t> luminance(2 * picture_width), cb(picture_width / 2), cr(picture_width / 2);
    for (auto _ : state) {
        // Both calls get the same cb and cr lines, the flag telling the second line of the pair
        // from the first, so their order matters.
        table.convert_line(rgb, picture_width, false, luminance.data(), cb.data(), cr.data());
        table.convert_line(rgb + 3 * picture_width, picture_width, true, luminance.data() + picture_width, cb.data(),
                           cr.data());
        benchmark::DoNotOptimize(luminance.data());
        benchmark::DoNotOptimize(cb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * picture_width);
}

// The same two lines through the pair kernel at once.
void convert_line_pairs(benchmark::State& state)
{
    const auto level = static_cast<kavel::simd_level>(state.range(0));
    if (level > kavel::detected_simd_level()) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const kavel::kernels::kernel_table& table = kavel::kernels::table_for(level);
    const std::vector<uint8_t> file = file_bytes(file_kind::ppm, picture_width, 2);
    const uint8_t* rgb = file.data() + (file.size() - 2 * 3 * picture_width);
    std::vector<uint8_t> luminance(2 * picture_width), cb(picture_width / 2), cr(picture_width / 2);
    for (auto _ : state) {
        table.convert_line_pair(rgb, rgb + 3 * picture_width, picture_width, luminance.data(),
                                luminance.data() + picture_width, cb.data(), cr.data());
        benchmark::DoNotOptimize(luminance.data());
        benchmark::DoNotOptimize(cb.data());
        benchmark::ClobberMemory();
    }
    // The same 1536 pels per iteration as in convert_lines, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * 2 * picture_width);
}

using kavel::simd_level;
BENCHMARK(convert_lines)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(convert_line_pairs)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(load_pictures, ppm_scalar, file_kind::ppm, simd_level::scalar, false);
BENCHMARK_CAPTURE(load_pictures, ppm_sse41, file_kind::ppm, simd_level::sse41, false);
BENCHMARK_CAPTURE(load_pictures, ppm_avx2, file_kind::ppm, simd_level::avx2, false);
// Differs from ppm_avx2 only in the last argument, so the gap between the two is the cost of
// rewinding and opening.
BENCHMARK_CAPTURE(load_pictures, ppm_avx2_open_each_picture, file_kind::ppm, simd_level::avx2, true);
BENCHMARK_CAPTURE(load_pictures, targa24_bottom_up, file_kind::targa24_bottom_up, simd_level::avx2, false);
BENCHMARK_CAPTURE(load_pictures, targa16, file_kind::targa16, simd_level::avx2, false);
BENCHMARK_CAPTURE(load_pictures, ppm_quarter_resolution, file_kind::ppm_quarter, simd_level::avx2, false);

}  // namespace

BENCHMARK_MAIN();
