// Trellis quantization of one block: a shortest path along the zig-zag scan
// whose nodes are the positions kept non-zero. From the block without any
// level, reaching a position adds the change of its squared error at the
// level kept there and the bits of its run/level code; the block's end adds
// end_of_block. Since the code lengths never shrink as the run grows (the
// test checks the table), a node that costs at least as much as a later one
// can never be better than that later one: the pruned search drops it and
// finds the same path (ties go to the later node in both searches).
#include <bit>
#include <climits>
#include <cstdlib>

#include "kernels/kernel_sets.h"
#include "kernels/scan_order.h"

namespace kavel::kernels {

namespace {

// The reconstructed magnitude of a level magnitude, as the inverse quantizers make it.
int reconstruction(int magnitude, int step, bool intra)
{
    int value = intra ? (magnitude * step) >> 3 : ((2 * magnitude + 1) * step) >> 4;
    if ((value & 1) == 0 && value != 0) --value;
    return value;
}

int32_t squared(int32_t value) { return value * value; }

void errors_plain(const block& levels, const block& coefficients, const trellis_request& request,
                  trellis_errors& errors)
{
    const quant_matrix& weights = *request.weights;
    for (size_t i = 0; i < 64; ++i) {
        const int coefficient = std::abs(coefficients[i]);
        const int magnitude = std::abs(levels[i]);
        const int step = weights[i] * request.quant_scale;
        errors.zero[i] = squared(coefficient);
        errors.level[i] = levels[i];
        errors.top[i] = magnitude > 0 ? squared(coefficient - reconstruction(magnitude, step, request.intra)) : 0;
        errors.lower[i] =
            magnitude > 1 ? squared(coefficient - reconstruction(magnitude - 1, step, request.intra)) : 0;
    }
    errors.zero_sum = 0;
    errors.nodes = 0;
    for (size_t scan = request.intra ? 1 : 0; scan < 64; ++scan) {
        const size_t raster = scan_order[scan];
        errors.zero_sum += errors.zero[raster];
        errors.nodes |= static_cast<uint64_t>(levels[raster] != 0) << scan;
    }
}

// One node of the path: a position kept non-zero.
struct node {
    int64_t cost = 0;
    int8_t scan = 0;     // its scan position
    int8_t from = -1;    // the node before it (-1: the block's start)
    int16_t magnitude = 0;
};

template <bool pruned>
trellis_outcome search(block& levels, const trellis_errors& errors, const trellis_request& request)
{
    const int first = request.intra ? 1 : 0;
    const int64_t lambda = request.lambda16;
    const auto& codes = request.codes->bits;
    trellis_outcome outcome;
    outcome.zero_error = errors.zero_sum;
    outcome.error = errors.zero_sum;
    // Costs are counted from the block without any level: a node adds the
    // change of its error and its code, so that the error of the positions
    // between nodes never needs adding up.
    node nodes[64];
    int count = 0;
    for (uint64_t mask = errors.nodes; mask != 0; mask &= mask - 1) {
        const int scan = std::countr_zero(mask);
        nodes[count++].scan = static_cast<int8_t>(scan);
        levels[scan_order[static_cast<size_t>(scan)]] = 0;
    }
    if (count == 0) {
        if (request.intra) outcome.bits = end_of_block_bits;
        return outcome;
    }

    // Predecessors still worth trying, latest last; -1 is the start.
    int8_t alive[65];
    int alive_count = 0;
    alive[alive_count++] = -1;
    for (int k = 0; k < count; ++k) {
        node& current = nodes[k];
        const int raster = scan_order[static_cast<size_t>(current.scan)];
        const int top = std::abs(errors.level[raster]);
        const int64_t zero_error = 16 * int64_t{errors.zero[raster]};
        const int64_t top_error = 16 * int64_t{errors.top[raster]} - zero_error;
        const int64_t lower_error = 16 * int64_t{errors.lower[raster]} - zero_error;
        int64_t best = INT64_MAX;
        for (int a = alive_count - 1; a >= 0; --a) {
            const int j = alive[a];
            const int previous_scan = j < 0 ? first - 1 : nodes[j].scan;
            const int run = current.scan - previous_scan - 1;
            const int64_t base = j < 0 ? 0 : nodes[j].cost;
            int top_bits = codes[run][top];
            if (j < 0 && !request.intra && run == 0 && top == 1) top_bits = 2;
            const int64_t keep = base + top_error + lambda * top_bits;
            if (keep < best) {
                best = keep;
                current.from = static_cast<int8_t>(j);
                current.magnitude = static_cast<int16_t>(top);
            }
            if (top > 1) {
                int lower_bits = codes[run][top - 1];
                if (j < 0 && !request.intra && run == 0 && top == 2) lower_bits = 2;
                const int64_t lower = base + lower_error + lambda * lower_bits;
                if (lower < best) {
                    best = lower;
                    current.from = static_cast<int8_t>(j);
                    current.magnitude = static_cast<int16_t>(top - 1);
                }
            }
        }
        current.cost = best;
        if (pruned) {
            int kept = 0;
            for (int a = 0; a < alive_count; ++a) {
                const int j = alive[a];
                if ((j < 0 ? 0 : nodes[j].cost) < best) alive[kept++] = static_cast<int8_t>(j);
            }
            alive_count = kept;
        }
        alive[alive_count++] = static_cast<int8_t>(k);
    }

    // The end, after the latest node first; an intra block may also end at its start.
    int64_t best = INT64_MAX;
    int last = -2;
    for (int a = alive_count - 1; a >= 0; --a) {
        const int j = alive[a];
        if (j < 0 && !request.intra) continue;
        const int64_t cost = j < 0 ? 0 : nodes[j].cost;
        if (cost < best) {
            best = cost;
            last = j;
        }
    }
    outcome.bits = end_of_block_bits;
    for (int j = last; j >= 0; j = nodes[j].from) {
        const node& kept = nodes[j];
        const int raster = scan_order[static_cast<size_t>(kept.scan)];
        const int previous_scan = kept.from < 0 ? first - 1 : nodes[kept.from].scan;
        const int run = kept.scan - previous_scan - 1;
        int bits = codes[run][kept.magnitude];
        if (kept.from < 0 && !request.intra && run == 0 && kept.magnitude == 1) bits = 2;
        outcome.bits += bits;
        outcome.error += (kept.magnitude == std::abs(errors.level[raster]) ? errors.top[raster] : errors.lower[raster]) -
                         errors.zero[raster];
        levels[raster] = static_cast<int16_t>(errors.level[raster] < 0 ? -kept.magnitude : kept.magnitude);
    }
    return outcome;
}

trellis_outcome trellis_plain(block& levels, const block& coefficients, const trellis_request& request)
{
    trellis_errors errors;
    errors_plain(levels, coefficients, request, errors);
    return trellis_search_all(levels, errors, request);
}

}  // namespace

trellis_outcome trellis_search_all(block& levels, const trellis_errors& errors, const trellis_request& request)
{
    return search<false>(levels, errors, request);
}

trellis_outcome trellis_search_pruned(block& levels, const trellis_errors& errors, const trellis_request& request)
{
    return search<true>(levels, errors, request);
}

void add_trellis_plain(kernel_table& table) { table.trellis_levels = trellis_plain; }

}  // namespace kavel::kernels
