// Motion estimation speed: block_error candidates per second for each kernel at
// each SIMD level, and whole motion searches per macroblock over a 768x576
// picture pair with real motion (logarithmic search at r_size 0 and 1, seeded
// at r_size 0, full search at r_size 0 and 1, half pels, absolute criterion), and the candidate-row kernels
// of full search and the stage kernels of logarithmic search.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "kernels/kernel_table.h"
#include "motion/distortion.h"
#include "motion/motion_search.h"

namespace {

using namespace kavel;
using namespace kavel::motion;
using kavel::kernels::set_simd_level;

constexpr int width = 768;
constexpr int height = 576;

// Random pels smoothed by a separable 9-tap box twice, contrast restored: a
// texture with structure over several pels, so that searches follow the motion.
std::vector<uint8_t> smooth_picture(uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<int> values(static_cast<size_t>(width) * height);
    for (int& v : values) v = static_cast<int>(random() & 255);
    std::vector<int> next(values.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                int sum = 0;
                for (int d = -4; d <= 4; ++d) sum += values[static_cast<size_t>(r) * width + (c + d + width) % width];
                next[static_cast<size_t>(r) * width + c] = sum / 9;
            }
        }
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                int sum = 0;
                for (int d = -4; d <= 4; ++d) sum += next[static_cast<size_t>((r + d + height) % height) * width + c];
                values[static_cast<size_t>(r) * width + c] = sum / 9;
            }
        }
    }
    std::vector<uint8_t> pels(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const int v = 128 + (values[i] - 128) * 8;
        pels[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return pels;
}

// The reference and the current picture: the reference moved by (1.5, -0.5) pels.
struct picture_pair {
    std::vector<uint8_t> reference = smooth_picture(1);
    std::vector<uint8_t> current = moved(reference);

    static std::vector<uint8_t> moved(const std::vector<uint8_t>& reference)
    {
        std::vector<uint8_t> out(reference.size());
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const int c0 = c + 1 < width ? c + 1 : width - 1;
                const int c1 = c + 2 < width ? c + 2 : width - 1;
                const int r0 = r - 1 >= 0 ? r - 1 : 0;
                const int a = reference[static_cast<size_t>(r0) * width + c0];
                const int b = reference[static_cast<size_t>(r0) * width + c1];
                const int cc = reference[static_cast<size_t>(r) * width + c0];
                const int d = reference[static_cast<size_t>(r) * width + c1];
                out[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>((a + b + cc + d + 2) >> 2);
            }
        }
        return out;
    }
};

const picture_pair& pictures()
{
    static const picture_pair pair;
    return pair;
}

// Returns false (and marks the run skipped) when the processor lacks the level.
bool use_level(benchmark::State& state, int level)
{
    if (static_cast<simd_level>(level) > detected_simd_level()) {
        state.SkipWithError("SIMD level not available on this processor");
        return false;
    }
    set_simd_level(static_cast<simd_level>(level));
    return true;
}

const char* const level_names[] = {"scalar", "sse41", "avx2"};

// Candidates of one kernel, as a search calls them: block_error through the
// kernel set of the level.
enum kernel_case { full_pel_sad, half_h_sad, half_v_sad, half_hv_sad, full_pel_ssd, half_hv_ssd };
const char* const case_names[] = {"sad_full_pel", "sad_half_h", "sad_half_v", "sad_half_hv", "ssd_full_pel", "ssd_half_hv"};

void block_error_candidates(benchmark::State& state)
{
    const int kernel = static_cast<int>(state.range(0));
    if (!use_level(state, static_cast<int>(state.range(1)))) return;
    state.SetLabel(std::string(case_names[kernel]) + " " + level_names[state.range(1)]);
    const picture_pair& pair = pictures();
    const int half_h = (kernel == half_h_sad || kernel == half_hv_sad || kernel == half_hv_ssd) ? 1 : 0;
    const int half_v = (kernel == half_v_sad || kernel == half_hv_sad || kernel == half_hv_ssd) ? 1 : 0;
    const int criterion = kernel >= full_pel_ssd ? squared_criterion : absolute_criterion;
    // As in a search: a 7 x 7 grid of vectors around each of 16 macroblocks in
    // turn, so the reference area of one macroblock stays in the cache.
    struct candidate {
        int offset, h, v;
    };
    std::vector<candidate> candidates;
    std::mt19937 random(5);
    for (int i = 0; i < 16; ++i) {
        const int x = 32 + 16 * static_cast<int>(random() % 44);
        const int y = 32 + 16 * static_cast<int>(random() % 32);
        for (int v = -6; v <= 6; v += 2) {
            for (int h = -6; h <= 6; h += 2) candidates.push_back({y * width + x, h + half_h, v + half_v});
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        const candidate& c = candidates[i];
        i = i + 1 == candidates.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(block_error(pair.current.data() + c.offset,
                                             {pair.reference.data() + c.offset, width, 0}, c.h, c.v, criterion));
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

// The interpolated prediction's error of B macroblocks, one per macroblock:
// every pair of half-pel cases in turn. Items are macroblocks.
void bidirectional_errors(benchmark::State& state)
{
    if (!use_level(state, static_cast<int>(state.range(0)))) return;
    state.SetLabel(level_names[state.range(0)]);
    const picture_pair& pair = pictures();
    std::vector<int> offsets;
    std::mt19937 random(5);
    for (int i = 0; i < 64; ++i) {
        offsets.push_back((32 + 16 * static_cast<int>(random() % 32)) * width + 32 + 16 * static_cast<int>(random() % 40));
    }
    size_t i = 0;
    int cases = 0;
    for (auto _ : state) {
        const int offset = offsets[i];
        i = (i + 1) % offsets.size();
        cases = (cases + 1) & 15;
        const motion_vector forward{static_cast<int16_t>(2 + (cases & 1)), static_cast<int16_t>(-2 + ((cases >> 1) & 1))};
        const motion_vector backward{static_cast<int16_t>(-4 + ((cases >> 2) & 1)), static_cast<int16_t>(2 + (cases >> 3))};
        benchmark::DoNotOptimize(
            bidirectional_error(pair.current.data() + offset, {pair.reference.data() + offset, width, 0}, forward,
                                {pair.reference.data() + offset, width, 0}, backward, absolute_criterion));
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

// Rows of 16 whole-pel candidates, as full search asks for them: with no limit
// (every line summed) and with the limit of a good match (the SIMD kernel
// stops early). Items are candidates.
void candidate_rows(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    const bool squared = state.range(1) != 0;
    const bool limited = state.range(2) != 0;
    if (static_cast<simd_level>(level) > detected_simd_level()) {
        state.SkipWithError("SIMD level not available on this processor");
        return;
    }
    state.SetLabel(std::string(squared ? "ssd " : "sad ") + level_names[level] + (limited ? " limit 2000" : " no limit"));
    const kernels::kernel_table& table = kernels::table_for(static_cast<simd_level>(level));
    const kernels::candidate_row_kernel kernel = squared ? table.ssd_candidate_row : table.sad_candidate_row;
    const picture_pair& pair = pictures();
    const uint32_t limit = limited ? (squared ? 20000u : 2000u) : ~0u;
    std::vector<int> offsets;
    std::mt19937 random(5);
    for (int i = 0; i < 64; ++i) {
        offsets.push_back((32 + 16 * static_cast<int>(random() % 32)) * width + 32 + 16 * static_cast<int>(random() % 40));
    }
    uint32_t errors[kernels::candidate_row_length];
    size_t i = 0;
    for (auto _ : state) {
        const int offset = offsets[i];
        i = (i + 1) % offsets.size();
        kernel(pair.current.data() + offset, pair.reference.data() + offset - 8 - 8 * width, width,
               kernels::candidate_row_length, limit, errors);
        benchmark::DoNotOptimize(errors);
    }
    state.SetItemsProcessed(state.iterations() * kernels::candidate_row_length);
}

// The stage kernels of logarithmic search: the eight whole-pel neighbours at
// 8 and 1 pels, and the eight half-pel neighbours, around macroblocks of the
// picture in turn. Items are candidates.
void neighbour_stages(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    const int step = static_cast<int>(state.range(1));  // 0: the half-pel neighbours
    if (static_cast<simd_level>(level) > detected_simd_level()) {
        state.SkipWithError("SIMD level not available on this processor");
        return;
    }
    state.SetLabel(std::string(step == 0 ? "half-pel " : "whole-pel step " + std::to_string(step) + " ") +
                   level_names[level]);
    const kernels::kernel_table& table = kernels::table_for(static_cast<simd_level>(level));
    const picture_pair& pair = pictures();
    std::vector<int> offsets;
    std::mt19937 random(5);
    for (int i = 0; i < 64; ++i) {
        offsets.push_back((32 + 16 * static_cast<int>(random() % 32)) * width + 32 + 16 * static_cast<int>(random() % 40));
    }
    size_t i = 0;
    for (auto _ : state) {
        const int offset = offsets[i];
        i = (i + 1) % offsets.size();
        const uint8_t* current = pair.current.data() + offset;
        const uint8_t* centre = pair.reference.data() + offset;
        benchmark::DoNotOptimize(step == 0 ? table.sad_half_neighbours(current, centre, width, ~0u)
                                           : table.sad_neighbours(current, centre, width, step, ~0u));
    }
    state.SetItemsProcessed(state.iterations() * kernels::neighbour_count);
}

// The best of sixteen whole-pel candidates side by side, as full search asks
// for it: with no limit and with the limit of a good match. Items are candidates.
void row_best(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    const bool limited = state.range(1) != 0;
    if (static_cast<simd_level>(level) > detected_simd_level()) {
        state.SkipWithError("SIMD level not available on this processor");
        return;
    }
    state.SetLabel(std::string(level_names[level]) + (limited ? " limit 2000" : " no limit"));
    const kernels::kernel_table& table = kernels::table_for(static_cast<simd_level>(level));
    const picture_pair& pair = pictures();
    std::vector<int> offsets;
    std::mt19937 random(5);
    for (int i = 0; i < 64; ++i) {
        offsets.push_back((32 + 16 * static_cast<int>(random() % 32)) * width + 32 + 16 * static_cast<int>(random() % 40));
    }
    const uint32_t limit = limited ? 2000u : ~0u;
    size_t i = 0;
    for (auto _ : state) {
        const int offset = offsets[i];
        i = (i + 1) % offsets.size();
        benchmark::DoNotOptimize(table.sad_row_best(pair.current.data() + offset,
                                                    pair.reference.data() + offset - 8 - 8 * width, width,
                                                    kernels::candidate_row_length, limit));
    }
    state.SetItemsProcessed(state.iterations() * kernels::candidate_row_length);
}

// Every macroblock of the picture once per iteration; items are macroblocks.
// Seeded: each macroblock's logarithmic search also starts from the vector
// found for the one to its left, as under a constant rate.
void search_per_macroblock(benchmark::State& state, int block_match, int r_size, bool seeded = false)
{
    if (!use_level(state, static_cast<int>(state.range(0)))) return;
    state.SetLabel(level_names[state.range(0)]);
    const picture_pair& pair = pictures();
    int64_t macroblocks = 0;
    int64_t evaluations = 0;
    for (auto _ : state) {
        for (int y = 0; y < height; y += 16) {
            motion_vector left;
            for (int x = 0; x < width; x += 16) {
                search_request request;
                request.current = pair.current.data() + static_cast<size_t>(y) * width + x;
                request.reference = pair.reference.data();
                request.padded_width = width;
                request.padded_height = height;
                request.x = x;
                request.y = y;
                request.r_size = r_size;
                request.block_match = block_match;
                if (seeded && x > 0) {
                    request.seeds[0] = left;
                    request.seed_count = 1;
                }
                const search_result result = motion_search(request);
                left = result.mv;
                benchmark::DoNotOptimize(result);
                evaluations += result.evaluations + 1;
                ++macroblocks;
            }
        }
    }
    state.SetItemsProcessed(macroblocks);
    state.counters["candidates_per_mb"] =
        benchmark::Counter(static_cast<double>(evaluations) / static_cast<double>(macroblocks));
    state.counters["candidates_per_s"] = benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
    set_simd_level(detected_simd_level());
}

void logarithmic_search_r0(benchmark::State& state) { search_per_macroblock(state, logarithmic_block_match, 0); }
void seeded_logarithmic_search_r0(benchmark::State& state)
{
    search_per_macroblock(state, logarithmic_block_match, 0, true);
}
void logarithmic_search_r1(benchmark::State& state) { search_per_macroblock(state, logarithmic_block_match, 1); }
void full_search_r0(benchmark::State& state) { search_per_macroblock(state, full_search_block_match, 0); }
void full_search_r1(benchmark::State& state) { search_per_macroblock(state, full_search_block_match, 1); }

BENCHMARK(block_error_candidates)->ArgsProduct({{full_pel_sad, half_h_sad, half_v_sad, half_hv_sad, full_pel_ssd, half_hv_ssd}, {0, 1, 2}});
BENCHMARK(bidirectional_errors)->DenseRange(0, 2);
BENCHMARK(logarithmic_search_r0)->DenseRange(0, 2);
BENCHMARK(seeded_logarithmic_search_r0)->DenseRange(0, 2);
BENCHMARK(logarithmic_search_r1)->DenseRange(0, 2);
BENCHMARK(full_search_r0)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(full_search_r1)->DenseRange(1, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(neighbour_stages)->ArgsProduct({{0, 1, 2}, {8, 1, 0}});
BENCHMARK(row_best)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(candidate_rows)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
