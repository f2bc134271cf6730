// Speed of the bit writer and the macroblock-layer coders on a memory writer:
// whole macroblocks with a realistic mix of codes, blocks of coefficients, and
// bare put_bits calls.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/macroblock_coding.h"
#include "bitstream/vlc_tables.h"

namespace {

using namespace kavel;
using namespace kavel::bitstream;

// Three benchmarks build their input from fixed seeds before the timed loop, so each run codes the
// same data and the loop holds little but the writing. Samples go from sample_block into whole
// macroblocks or plain block lists, then through the coders into one bit_writer that lives as long
// as the benchmark function. Once that writer holds more than restart_bits it is initialized again
// between passes, so output has to be counted as differences taken before that point.
struct macroblock_sample {
    bool intra = false;
    int increment = 1;
    std::array<int, 2> motion_delta{};
    // Bit 32 stands for block 0 and bit 1 for block 5; a block whose bit is clear still has levels
    // here, but they are not written.
    int cbp = 0;
    std::array<block, 6> levels{};
};

// Levels fall off along the scan as after a DCT and quantizer; a few need the escape.
block sample_block(std::mt19937& random, bool intra)
{
    block levels{};
    for (size_t position = intra ? 1 : 0; position < 64; ++position) {
        const unsigned pick = static_cast<unsigned>(random() % 1000);
        // The chance of a nonzero level falls along the scan: at position 1 the threshold is 557,
        // so 443 picks in 1000 give a level; at position 63 it is 991, which leaves 9.
        const unsigned threshold = 550 + 7 * static_cast<unsigned>(position);
        if (pick < threshold) continue;
        int magnitude = 1 + static_cast<int>(random() % (position < 6 ? 12 : 3));
        if (random() % 200 == 0) magnitude = 40 + static_cast<int>(random() % 150);
        levels[static_cast<size_t>(zigzag[position])] = static_cast<int16_t>(random() % 2 ? magnitude : -magnitude);
    }
    if (intra) levels[0] = static_cast<int16_t>(static_cast<int>(random() % 64) - 32);
    return levels;
}

std::vector<macroblock_sample> sample_macroblocks()
{
    std::mt19937 random(7);
    std::vector<macroblock_sample> samples(256);
    for (macroblock_sample& sample : samples) {
        sample.intra = random() % 8 == 0;
        sample.increment = random() % 4 == 0 ? 1 + static_cast<int>(random() % 8) : 1;
        sample.motion_delta = {static_cast<int>(random() % 15) - 7, static_cast<int>(random() % 9) - 4};
        // Never 0 for a non-intra sample, because write_macroblock announces coefficients for it;
        // 63 gets all six blocks of an intra one coded, though its pattern is not written.
        sample.cbp = sample.intra ? 63 : 1 + static_cast<int>(random() % 63);
        for (size_t b = 0; b < 6; ++b) {
            sample.levels[b] = sample_block(random, sample.intra);
            // A block the pattern marks as coded holds a level.
            if (!sample.intra && sample.levels[b][0] == 0) sample.levels[b][0] = 1;
        }
    }
    return samples;
}

void write_macroblock(bit_writer& writer, const macroblock_sample& sample, std::array<int16_t, 3>& dc_predictor)
{
    put_address_increment(writer, sample.increment);
    if (sample.intra) {
        put_bits(writer, 3, 5);  // macroblock_type intra in a P picture
    } else {
        put_bits(writer, 1, 1);  // forward motion compensation and coefficients
        put_motion_component(writer, sample.motion_delta[0], 1);
        put_motion_component(writer, sample.motion_delta[1], 1);
        put_coded_block_pattern(writer, sample.cbp);
        // A non-intra macroblock ends the run of DC prediction, so the next intra one starts from
        // 0 again; between adjacent intra macroblocks the caller's predictor carries over.
        dc_predictor = {0, 0, 0};
    }
    for (int b = 0; b < 6; ++b) {
        // With cbp 40, which is 32 + 8, blocks 0 and 2 are written.
        if (sample.cbp & (32 >> b)) {
            code_block(writer, sample.levels[static_cast<size_t>(b)], b, sample.intra, dc_predictor);
        }
    }
}

constexpr uint32_t restart_bits = 64u * 1024 * 1024;  // keeps the memory writer small

void macroblock_layer(benchmark::State& state)
{
    const std::vector<macroblock_sample> samples = sample_macroblocks();
    bit_writer writer;
    init_bit_writer(writer);
    std::array<int16_t, 3> dc_predictor{};
    size_t next = 0;
    uint64_t bits = 0;
    for (auto _ : state) {
        const uint32_t before = bit_count(writer);
        write_macroblock(writer, samples[next], dc_predictor);
        // Has to come before the restart below, or the difference would be taken against a fresh
        // count.
        bits += bit_count(writer) - before;
        next = (next + 1) % samples.size();
        if (bit_count(writer) > restart_bits) init_bit_writer(writer);
    }
    benchmark::DoNotOptimize(written_bytes(writer).size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bits / 8));
}
BENCHMARK(macroblock_layer);

// One block's coefficients and end_of_block, as the coder's workers write them:
// intra blocks (the DC difference apart), or non-intra ones.
void block_coefficients(benchmark::State& state)
{
    const bool intra = state.range(0) != 0;
    std::mt19937 random(11);
    std::vector<block> blocks(1024);
    int64_t levels = 0;
    for (block& levels_of_block : blocks) {
        levels_of_block = sample_block(random, intra);
        // Same rule as in sample_macroblocks, applied before the count so that the added level is
        // counted too.
        if (!intra && levels_of_block[0] == 0) levels_of_block[0] = 1;
        for (size_t i = intra ? 1 : 0; i < 64; ++i) levels += levels_of_block[i] != 0 ? 1 : 0;
    }
    bit_writer writer;
    init_bit_writer(writer);
    for (auto _ : state) {
        for (const block& levels_of_block : blocks) code_coefficients(writer, levels_of_block, intra);
        if (bit_count(writer) > restart_bits) init_bit_writer(writer);
    }
    benchmark::DoNotOptimize(written_bytes(writer).size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * levels);
    state.SetLabel(intra ? "intra, per level" : "non-intra, per level");
}
BENCHMARK(block_coefficients)->Arg(1)->Arg(0);

void put_bits_mixed_lengths(benchmark::State& state)
{
    std::mt19937 random(3);
    std::vector<std::pair<uint32_t, int>> values(4096);
    for (auto& [value, n] : values) {
        n = 1 + static_cast<int>(random() % 16);
        // All 32 random bits stay in value, so it usually has bits set above its n lowest.
        value = static_cast<uint32_t>(random());
    }
    bit_writer writer;
    init_bit_writer(writer);
    for (auto _ : state) {
        for (const auto& [value, n] : values) put_bits(writer, value, n);
        // A pass adds about 4096 x 8.5 = 34816 bits, so a restart comes roughly every 1928 passes
        // and hardly weighs on the rate.
        if (bit_count(writer) > restart_bits) init_bit_writer(writer);
    }
    benchmark::DoNotOptimize(written_bytes(writer).size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(put_bits_mixed_lengths);

}  // namespace

BENCHMARK_MAIN();
