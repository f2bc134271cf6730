// Speed of the transform kernels, plain and SIMD: forward and inverse DCT,
// the pair the coder runs per block, the four quantizers, the zero-block test
// and the prediction kernels. Items are blocks (or kernel calls). The argument
// is the simd_level: 0 scalar, 1 SSE4.1, 2 AVX2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "kernels/kernel_table.h"
#include "transform/forward_dct.h"
#include "transform/inverse_dct.h"
#include "transform/macroblock_prediction.h"
#include "transform/quantizer.h"
#include "transform/zero_blocks.h"

namespace {

using namespace kavel;
using namespace kavel::transform;
using kavel::kernels::set_simd_level;

const kavel::kernels::kernel_table& plain() { return kavel::kernels::table_for(simd_level::scalar); }

constexpr size_t pool_size = 64;

const quant_matrix& intra_matrix()
{
    static const quant_matrix m = {
        8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
        34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
        35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
    };
    return m;
}

const quant_matrix& non_intra_matrix()
{
    static const quant_matrix m = [] {
        quant_matrix flat;
        flat.fill(16);
        return flat;
    }();
    return m;
}

// Pels minus 128 of smooth picture-like blocks with some noise.
std::vector<block> sample_blocks()
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int> base(-100, 100), slope(-6, 6), noise(-12, 12);
    std::vector<block> blocks(pool_size);
    for (auto& b : blocks) {
        const int b0 = base(random), sx = slope(random), sy = slope(random);
        for (int i = 0; i < 64; ++i)
            b[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(b0 + sx * (i % 8) + sy * (i / 8) + noise(random), -128, 127));
    }
    return blocks;
}

// The same blocks as pels, one after another (stride 8).
std::vector<uint8_t> sample_pels()
{
    const std::vector<block> blocks = sample_blocks();
    std::vector<uint8_t> plane(pool_size * 64);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(blocks[i / 64][i % 64] + 128);
    return plane;
}

std::vector<block> coefficients()
{
    std::vector<block> blocks = sample_blocks();
    for (auto& b : blocks) plain().forward_dct(b);
    return blocks;
}

std::vector<block> intra_levels()
{
    std::vector<block> blocks = coefficients();
    for (auto& b : blocks) plain().quantize_intra(b, intra_matrix(), 8);
    return blocks;
}

std::vector<block> non_intra_levels()
{
    std::vector<block> blocks = coefficients();
    for (auto& b : blocks) plain().quantize_non_intra(b, non_intra_matrix(), 2);
    return blocks;
}

// Selects the level for one benchmark run; false (and the run skipped) when
// the processor lacks it.
bool select_level(benchmark::State& state)
{
    const auto level = static_cast<simd_level>(state.range(0));
    if (level > detected_simd_level()) {
        state.SkipWithError("instruction set not available");
        return false;
    }
    set_simd_level(level);
    return true;
}

template <typename operation>
void run_on_pool(benchmark::State& state, const std::vector<block>& pool, operation op)
{
    if (!select_level(state)) return;
    size_t i = 0;
    for (auto _ : state) {
        block b = pool[i++ % pool_size];
        op(b);
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

void forward(benchmark::State& state)
{
    run_on_pool(state, sample_blocks(), [](block& b) { forward_dct(b); });
}

// The forward DCT of an area of pels (the intra path), pels read from a picture-like plane.
void forward_from_pels(benchmark::State& state)
{
    if (!select_level(state)) return;
    const std::vector<uint8_t> plane = sample_pels();
    size_t i = 0;
    block values;
    for (auto _ : state) {
        forward_dct_of_pels(plane.data() + 64 * (i++ % pool_size), 8, values);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

// The intra path's levels from pels in one kernel (Arg: the level), and with
// AVX2 as the transform and then the quantizer (Arg 3).
void quantized_from_pels(benchmark::State& state)
{
    const bool apart = state.range(0) == 3;
    const auto level = apart ? simd_level::avx2 : static_cast<simd_level>(state.range(0));
    if (level > detected_simd_level()) {
        state.SkipWithError("instruction set not available");
        return;
    }
    set_simd_level(level);
    const std::vector<uint8_t> plane = sample_pels();
    size_t i = 0;
    block values;
    for (auto _ : state) {
        const uint8_t* pels = plane.data() + 64 * (i++ % pool_size);
        if (apart) {
            forward_dct_of_pels(pels, 8, values);
            quantize_intra(values, intra_matrix(), 8);
        } else {
            quantize_intra_pels(pels, 8, intra_matrix(), 8, values);
        }
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

void inverse(benchmark::State& state)
{
    std::vector<block> pool = intra_levels();
    for (auto& b : pool) plain().dequantize_intra(b, intra_matrix(), 8);
    run_on_pool(state, pool, [](block& b) { inverse_dct(b); });
}

// The decoder's transform of -b streams, on the same coefficients.
void inverse_precise(benchmark::State& state)
{
    std::vector<block> pool = intra_levels();
    for (auto& b : pool) plain().dequantize_intra(b, intra_matrix(), 8);
    run_on_pool(state, pool, [](block& b) { inverse_dct_precise(b); });
}

void pair(benchmark::State& state)
{
    run_on_pool(state, sample_blocks(), [](block& b) {
        forward_dct(b);
        inverse_dct(b);
    });
}

void quantize_intra_block(benchmark::State& state)
{
    run_on_pool(state, coefficients(), [](block& b) { quantize_intra(b, intra_matrix(), 8); });
}

void quantize_non_intra_block(benchmark::State& state)
{
    run_on_pool(state, coefficients(), [](block& b) { benchmark::DoNotOptimize(quantize_non_intra(b, non_intra_matrix(), 2)); });
}

void dequantize_intra_block(benchmark::State& state)
{
    run_on_pool(state, intra_levels(), [](block& b) { dequantize_intra(b, intra_matrix(), 8); });
}

void dequantize_non_intra_block(benchmark::State& state)
{
    run_on_pool(state, non_intra_levels(), [](block& b) { dequantize_non_intra(b, non_intra_matrix(), 2); });
}

// The scan-order mask of non-zero levels the coefficient coder starts from, on
// intra levels at quantizer 8.
void scan_nonzero_levels(benchmark::State& state)
{
    const std::vector<block> pool = intra_levels();
    if (!select_level(state)) return;
    const auto& table = kavel::kernels::table_for(static_cast<simd_level>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(table.scan_nonzero_levels(pool[i++ % pool_size]));
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

// The reconstruction of a predicted block from inverse-transform output within
// -128..127, at the level of the argument (0 plain, 1 SSE4.1).
void add_prediction(benchmark::State& state)
{
    if (!select_level(state)) return;
    const auto& table = kavel::kernels::table_for(static_cast<simd_level>(state.range(0)));
    std::mt19937 random(9);
    std::vector<block> values(pool_size);
    for (block& b : values) {
        for (auto& value : b) value = static_cast<int16_t>(static_cast<int>(random() % 256) - 128);
    }
    std::vector<uint8_t> prediction(pool_size * 64), out(pool_size * 64);
    for (auto& pel : prediction) pel = static_cast<uint8_t>(random());
    size_t i = 0;
    for (auto _ : state) {
        const size_t at = i % pool_size;
        table.add_prediction(values[at], prediction.data() + 64 * at, 8, out.data() + 64 * at, 8);
        ++i;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

// The prediction error of a block and the zero-block test from the approximate
// transform in one kernel (what the coder runs on each non-intra block), on
// errors of which some pass and some do not.
void difference_transform_test(benchmark::State& state)
{
    if (!select_level(state)) return;
    std::mt19937 random(3);
    std::uniform_int_distribution<int> error(-6, 6);
    std::vector<uint8_t> current(pool_size * 64), prediction(pool_size * 64);
    for (size_t i = 0; i < current.size(); ++i) {
        prediction[i] = static_cast<uint8_t>(random() % 200 + 28);
        current[i] = static_cast<uint8_t>(prediction[i] + error(random));
    }
    const zero_block_limits limits = zero_block_limits_for(non_intra_matrix(), 8);
    size_t i = 0;
    block values;
    for (auto _ : state) {
        const size_t at = 64 * (i++ % pool_size);
        benchmark::DoNotOptimize(
            difference_quantizes_to_zero(current.data() + at, 8, prediction.data() + at, 8, values, limits));
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

struct prediction_setup {
    std::vector<uint8_t> planes[3];
    std::vector<macroblock_references> references;
};

// Random reference planes and pool_size macroblocks with vectors up to 15 pels
// (every half-pel case), one direction or both.
prediction_setup make_prediction_setup()
{
    prediction_setup setup;
    std::mt19937 random(2);
    std::vector<uint8_t>* planes = setup.planes;  // moving the setup keeps their buffers
    for (int p = 0; p < 3; ++p) {
        planes[p].resize(p == 0 ? 64 * 64 : 32 * 32);
        for (auto& v : planes[p]) v = static_cast<uint8_t>(random() & 255);
    }
    std::vector<macroblock_references>& references = setup.references;
    references.resize(pool_size);
    std::uniform_int_distribution<int> component(-30, 30), mode(2, 4);
    for (auto& r : references) {
        for (int p = 0; p < 3; ++p) {
            const int stride = p == 0 ? 64 : 32, at = p == 0 ? 24 : 12;
            r.forward[p] = r.backward[p] = planes[p].data() + at * stride + at;
        }
        r.luminance_stride = 64;
        r.forward_mv = {static_cast<int16_t>(component(random) / 2), static_cast<int16_t>(component(random) / 2)};
        r.backward_mv = {static_cast<int16_t>(component(random) / 2), static_cast<int16_t>(component(random) / 2)};
        const int m = mode(random);
        r.use_forward = m != 3;
        r.use_backward = m != 2;
    }
    return setup;
}

// The prediction of a macroblock alone.
void macroblock_prediction(benchmark::State& state)
{
    const prediction_setup setup = make_prediction_setup();
    size_t i = 0;
    alignas(32) uint8_t prediction[macroblock_prediction_size];
    for (auto _ : state) {
        predict_macroblock(setup.references[i++ % pool_size], prediction);
        benchmark::DoNotOptimize(prediction);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// One macroblock's prediction built once, then each luminance block through the
// path of a predicted block: prediction subtracted, forward DCT, non-intra
// quantizer, inverse quantizer, inverse DCT, prediction added back.
void predicted_macroblock_round_trip(benchmark::State& state)
{
    const prediction_setup setup = make_prediction_setup();
    const std::vector<macroblock_references>& references = setup.references;
    const std::vector<block> pool = sample_blocks();
    if (!select_level(state)) return;
    size_t i = 0;
    alignas(32) uint8_t prediction[macroblock_prediction_size];
    for (auto _ : state) {
        predict_macroblock(references[i % pool_size], prediction);
        for (int b = 0; b < 4; ++b) {
            block values = pool[i++ % pool_size];
            const uint8_t* predicted = prediction + 8 * 16 * (b / 2) + 8 * (b % 2);
            for (int k = 0; k < 64; ++k) values[static_cast<size_t>(k)] = static_cast<int16_t>(values[static_cast<size_t>(k)] + 128 - predicted[16 * (k / 8) + k % 8]);
            forward_dct(values);
            quantize_non_intra(values, non_intra_matrix(), 4);
            dequantize_non_intra(values, non_intra_matrix(), 4);
            inverse_dct(values);
            for (int k = 0; k < 64; ++k) values[static_cast<size_t>(k)] = static_cast<int16_t>(values[static_cast<size_t>(k)] + predicted[16 * (k / 8) + k % 8]);
            benchmark::DoNotOptimize(values);
        }
    }
    state.SetItemsProcessed(state.iterations());
    set_simd_level(detected_simd_level());
}

void levels_dct(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(2); }

BENCHMARK(forward)->Apply(levels_dct);
BENCHMARK(forward_from_pels)->Apply(levels_dct);
BENCHMARK(quantized_from_pels)->Arg(0)->Arg(2)->Arg(3);
BENCHMARK(inverse)->Apply(levels_dct);
BENCHMARK(inverse_precise)->Apply(levels_dct);
BENCHMARK(pair)->Apply(levels_dct);
BENCHMARK(quantize_intra_block)->Apply(levels_dct);
BENCHMARK(quantize_non_intra_block)->Apply(levels_dct);
BENCHMARK(dequantize_intra_block)->Apply(levels_dct);
BENCHMARK(dequantize_non_intra_block)->Apply(levels_dct);
BENCHMARK(difference_transform_test)->Apply(levels_dct);
BENCHMARK(scan_nonzero_levels)->Arg(0)->Arg(1);
BENCHMARK(add_prediction)->Arg(0)->Arg(1);
BENCHMARK(macroblock_prediction);
BENCHMARK(predicted_macroblock_round_trip)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
