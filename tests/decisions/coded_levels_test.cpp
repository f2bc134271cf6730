// The trellis with the real code lengths against an exhaustive search over
// every choice of every level, and the cheapest coded-block pattern against
// every pattern.
#include "decisions/coded_levels.h"

#include <gtest/gtest.h>

#include <random>

#include "bitstream/code_lengths.h"
#include "bitstream/vlc_tables.h"
#include "transform/quantizer.h"

namespace kavel::coder {
namespace {

// The real code lengths never shrink as the run grows, which the pruned
// trellis search relies on.
TEST(CodedLevels, CodeLengthsGrowWithTheRun)
{
    const kernels::run_level_bits& codes = bitstream::run_level_table();
    for (int level = 1; level < 256; ++level) {
        for (int run = 0; run < 63; ++run) {
            ASSERT_LE(codes.bits[run][level], codes.bits[run + 1][level]) << run << " " << level;
        }
    }
}

// Bits and squared error of a block as written and reconstructed, from the
// writer's code lengths and the inverse quantizer (intra: the AC part).
struct block_cost {
    int bits = 0;
    int64_t error = 0;
};

block_cost cost_as_written(const block& levels, const block& coefficients, const quant_matrix& weights,
                           int quant_scale, bool intra)
{
    block_cost cost;
    if (intra) {
        cost.bits = bitstream::end_of_block_vlc.length;
        int previous = 0;
        for (int scan = 1; scan < 64; ++scan) {
            const int level = levels[static_cast<size_t>(bitstream::zigzag[static_cast<size_t>(scan)])];
            if (level == 0) continue;
            cost.bits += bitstream::coefficient_bits(scan - previous - 1, level);
            previous = scan;
        }
    } else {
        bool any = false;
        for (const int16_t level : levels) any |= level != 0;
        cost.bits = any ? bitstream::non_intra_block_bits(levels) : 0;
    }
    block reconstructed = levels;
    if (intra) {
        transform::dequantize_intra(reconstructed, weights, quant_scale);
    } else {
        transform::dequantize_non_intra(reconstructed, weights, quant_scale);
    }
    for (size_t i = intra ? 1 : 0; i < 64; ++i) {
        const int64_t d = coefficients[i] - reconstructed[i];
        cost.error += d * d;
    }
    return cost;
}

// Blocks of up to eight non-zero levels at random places (some far down the
// scan, some above the table's levels), intra and non-intra, flat and steep
// matrices, small to large lambdas: every combination of each level kept, one
// smaller or zero, against the trellis. Its levels cost what it says, and no
// combination costs less.
TEST(CodedLevels, TrellisFindsTheCheapestLevels)
{
    std::mt19937 random(5);
    for (int trial = 0; trial < 600; ++trial) {
        const bool intra = trial % 2 == 1;
        quant_matrix weights;
        for (size_t i = 0; i < 64; ++i) weights[i] = static_cast<int16_t>(trial % 4 < 2 ? 16 : 8 + (i * 5) % 40);
        weights[0] = intra ? 8 : weights[0];
        const int quant_scale = 1 + static_cast<int>(random() % 12);
        block coefficients{};
        const int count = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < count; ++k) {
            const size_t at = random() % 64;
            const int limit = random() % 4 == 0 ? 1500 : 120;
            coefficients[at] = static_cast<int16_t>(static_cast<int>(random() % (2 * limit + 1)) - limit);
        }
        block levels = coefficients;
        if (intra) {
            transform::quantize_intra(levels, weights, quant_scale);
        } else {
            transform::quantize_non_intra(levels, weights, quant_scale);
        }
        const int lambda16 = static_cast<int>(random() % 3 == 0 ? random() % 200 : random() % 40000);

        std::vector<size_t> places;
        for (size_t i = intra ? 1 : 0; i < 64; ++i) {
            if (levels[i] != 0) places.push_back(i);
        }
        int64_t cheapest = INT64_MAX;
        int combinations = 1;
        for (size_t k = 0; k < places.size(); ++k) combinations *= 3;
        for (int choice = 0; choice < combinations; ++choice) {
            block candidate = levels;
            bool valid = true, any = false;
            for (int k = 0, c = choice; k < static_cast<int>(places.size()); ++k, c /= 3) {
                int16_t& level = candidate[places[static_cast<size_t>(k)]];
                const int magnitude = c % 3 == 2 ? 0 : std::abs(level) - c % 3;
                if (c % 3 == 1 && magnitude == 0) valid = false;  // one smaller is zero: the same as dropping
                level = static_cast<int16_t>(level < 0 ? -std::max(magnitude, 0) : std::max(magnitude, 0));
                any |= level != 0;
            }
            if (!valid || (!intra && !any && !places.empty())) continue;
            const block_cost cost = cost_as_written(candidate, coefficients, weights, quant_scale, intra);
            cheapest = std::min(cheapest, 16 * cost.error + int64_t{lambda16} * cost.bits);
        }

        block chosen = levels;
        const kernels::trellis_outcome outcome =
            trellis_block(chosen, coefficients, weights, quant_scale, lambda16, intra);
        const block_cost written = cost_as_written(chosen, coefficients, weights, quant_scale, intra);
        ASSERT_EQ(chosen[0], intra ? levels[0] : chosen[0]) << trial;
        ASSERT_EQ(outcome.bits, written.bits) << trial;
        ASSERT_EQ(outcome.error, written.error) << trial;
        ASSERT_EQ(coded_cost(outcome, lambda16), cheapest) << trial;
        int64_t zero_error = 0;
        for (size_t i = intra ? 1 : 0; i < 64; ++i) zero_error += int64_t{coefficients[i]} * coefficients[i];
        ASSERT_EQ(outcome.zero_error, zero_error) << trial;
    }
}

// Random block costs: the choice is the cheapest of all 64 patterns within
// the allowed blocks, with its code, and pattern 0 with the header bits it saves.
TEST(CodedLevels, CheapestPatternIsTheCheapestOfAll)
{
    std::mt19937 random(9);
    for (int trial = 0; trial < 30000; ++trial) {
        std::array<int64_t, 6> coded, uncoded;
        const int lambda16 = 1 + static_cast<int>(random() % 300);
        // a third with costs of a few lambdas only: many patterns tie; a third
        // with savings of whole lambdas up to 15 and one more or less, where a
        // block is or is not worth coding whatever the pattern's code
        const bool ties = trial % 3 == 0, edges = trial % 3 == 1;
        for (size_t b = 0; b < 6; ++b) {
            uncoded[b] = ties ? lambda16 * static_cast<int64_t>(random() % 3) : static_cast<int64_t>(random() % 5000);
            const int64_t change = ties    ? lambda16 * (static_cast<int64_t>(random() % 5) - 2)
                                   : edges ? lambda16 * (static_cast<int64_t>(random() % 31) - 15) +
                                                 static_cast<int64_t>(random() % 3) - 1
                                           : static_cast<int64_t>(random() % 3000) - 1500;
            coded[b] = uncoded[b] + change;
        }
        const int allowed = static_cast<int>(random() % 64);
        const int extra_bits = static_cast<int>(random() % 12) - 2;
        const pattern_choice choice = cheapest_pattern(coded, uncoded, allowed, lambda16, extra_bits);
        int64_t best = INT64_MAX;
        int best_pattern = -1;
        for (int pattern = 0; pattern < 64; ++pattern) {
            if ((pattern & ~allowed) != 0) continue;
            int64_t cost = pattern == 0 ? -int64_t{lambda16} * extra_bits
                                        : int64_t{lambda16} * bitstream::coded_block_pattern_bits(pattern);
            for (size_t b = 0; b < 6; ++b) cost += (pattern & (32 >> b)) ? coded[b] : uncoded[b];
            if (cost <= best) {  // ties to the larger pattern
                best = cost;
                best_pattern = pattern;
            }
        }
        ASSERT_EQ(choice.cost, best) << trial;
        ASSERT_EQ(choice.pattern, best_pattern) << trial;
    }
}

}  // namespace
}  // namespace kavel::coder
