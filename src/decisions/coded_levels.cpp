// Trellis quantization of the blocks of block match type 2 and the choice of
// which of them to code.
#include "decisions/coded_levels.h"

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
    static const std::array<uint8_t, 64> pattern_bits = [] {
        std::array<uint8_t, 64> bits{};
        for (int pattern = 1; pattern < 64; ++pattern) {
            bits[static_cast<size_t>(pattern)] = static_cast<uint8_t>(bitstream::coded_block_pattern_bits(pattern));
        }
        return bits;
    }();
    int64_t none = -int64_t{lambda16} * extra_bits;
    for (const int64_t cost : uncoded) none += cost;
    pattern_choice best{0, none};
    // Every subset of the allowed blocks, smallest first (63 patterns at most),
    // so that a later one of the same cost wins; added[p]: what coding the
    // blocks of p adds to coding none, from the pattern with its lowest block
    // left out, which comes before it.
    std::array<int64_t, 64> added;
    added[0] = 0;
    const int64_t base = none + int64_t{lambda16} * extra_bits;
    for (int pattern = allowed & -allowed; pattern != 0; pattern = (pattern - allowed) & allowed) {
        const int lowest = std::countr_zero(static_cast<unsigned>(pattern));
        const size_t b = static_cast<size_t>(5 - lowest);
        const int64_t with = added[static_cast<size_t>(pattern & (pattern - 1))] + coded[b] - uncoded[b];
        added[static_cast<size_t>(pattern)] = with;
        const int64_t cost = base + with + int64_t{lambda16} * pattern_bits[static_cast<size_t>(pattern)];
        if (cost <= best.cost) best = {pattern, cost};
    }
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
