// Trellis quantization of the blocks of block match type 2 and the choice of
// which of them to code.
#include "decisions/coded_levels.h"

#include <algorithm>
#include <bit>

#include "bitstream/code_lengths.h"

namespace kavel::coder {

namespace {

kernels::trellis_request make_request(const quant_matrix& weights, int quant_scale, int lambda16, bool intra)
{
    kernels::trellis_request request;
    request.weights = &weights;
    request.codes = &bitstream::run_level_table();
    request.quant_scale = quant_scale;
    request.lambda16 = lambda16;
    request.intra = intra;
    return request;
}

}  // namespace

kernels::trellis_outcome trellis_block(block& levels, const block& coefficients, const quant_matrix& weights,
                                       int quant_scale, int lambda16, bool intra)
{
    return kernels::active().trellis_levels(levels, coefficients, make_request(weights, quant_scale, lambda16, intra));
}

kernels::trellis_outcome quantized_block(const block& levels, const block& coefficients, const quant_matrix& weights,
                                         int quant_scale, int lambda16, bool intra)
{
    return kernels::active().level_cost(levels, coefficients, make_request(weights, quant_scale, lambda16, intra));
}

pattern_choice cheapest_pattern(const std::array<int64_t, 6>& coded, const std::array<int64_t, 6>& uncoded, int allowed,
                                int lambda16, int extra_bits)
{
    struct code_table {
        std::array<uint8_t, 64> bits{};
        // the most a pattern's code grows and shrinks when a block joins it
        int growth = 0, shrinking = 0;
    };
    static const code_table codes = [] {
        code_table table;
        for (int pattern = 1; pattern < 64; ++pattern) {
            table.bits[static_cast<size_t>(pattern)] = static_cast<uint8_t>(bitstream::coded_block_pattern_bits(pattern));
        }
        for (int pattern = 1; pattern < 64; ++pattern) {
            for (int bit = 1; bit < 64; bit <<= 1) {
                if (pattern & bit) continue;
                const int change = table.bits[static_cast<size_t>(pattern | bit)] - table.bits[static_cast<size_t>(pattern)];
                table.growth = std::max(table.growth, change);
                table.shrinking = std::max(table.shrinking, -change);
            }
        }
        return table;
    }();
    const int64_t lambda = lambda16;
    int64_t none = -lambda * extra_bits;
    for (const int64_t cost : uncoded) none += cost;
    const int64_t base = none + lambda * extra_bits;
    // A block whose coding saves more than any change of the pattern's code
    // (and than the header bits pattern 0 saves, against it alone) is in
    // every cheapest pattern; one that costs more is in none: only the others
    // are tried both ways. The same patterns in the same order otherwise.
    int forced = 0, open = 0;
    int64_t forced_added = 0;
    for (int rest = allowed; rest != 0; rest &= rest - 1) {
        const int bit = rest & -rest;
        const size_t b = static_cast<size_t>(5 - std::countr_zero(static_cast<unsigned>(bit)));
        const int64_t change = coded[b] - uncoded[b];
        const int64_t alone = change + lambda * (extra_bits + codes.bits[static_cast<size_t>(bit)]);
        if (change + lambda * codes.growth < 0 && alone < 0) {
            forced |= bit;
            forced_added += change;
        } else if (!(change - lambda * codes.shrinking > 0 && alone > 0)) {
            open |= bit;
        }
    }
    // Every subset of the open blocks with the forced ones, smallest first (63
    // patterns at most), so that a later one of the same cost wins; added[s]:
    // what coding the blocks of forced | s adds to coding none, from s with
    // its lowest block left out, which comes before it.
    pattern_choice best{0, forced == 0 ? none : INT64_MAX};
    std::array<int64_t, 64> added;
    added[0] = forced_added;
    int subset = 0;
    do {
        if (subset != 0) {
            const size_t b = static_cast<size_t>(5 - std::countr_zero(static_cast<unsigned>(subset)));
            added[static_cast<size_t>(subset)] = added[static_cast<size_t>(subset & (subset - 1))] + coded[b] - uncoded[b];
        }
        const int pattern = forced | subset;
        if (pattern != 0) {
            const int64_t cost = base + added[static_cast<size_t>(subset)] + lambda * codes.bits[static_cast<size_t>(pattern)];
            if (cost <= best.cost) best = {pattern, cost};
        }
        subset = (subset - open) & open;
    } while (subset != 0);
    return best;
}

int choose_coded_levels(std::array<block, 6>& levels, const std::array<block, 6>& coefficients,
                        const level_costing& costs, int cbp, int extra_bits)
{
    const int lambda16 = costs.lambda16;
    std::array<int64_t, 6> coded{}, uncoded{};
    for (size_t b = 0; b < 6; ++b) {
        if ((cbp & (32 >> b)) == 0) continue;  // not coded either way: left at 0
        const kernels::trellis_outcome outcome =
            trellis_block(levels[b], coefficients[b], costs.weights, costs.quant_scale, lambda16, false);
        coded[b] = coded_cost(outcome, lambda16);
        uncoded[b] = uncoded_cost(outcome);
    }
    const int pattern = cheapest_pattern(coded, uncoded, cbp, lambda16, extra_bits).pattern;
    for (size_t b = 0; b < 6; ++b) {
        if ((cbp & (32 >> b)) && !(pattern & (32 >> b))) levels[b].fill(0);
    }
    return pattern;
}

}  // namespace kavel::coder
