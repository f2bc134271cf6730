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
    const int value = intra ? (magnitude * step) >> 3 : ((2 * magnitude + 1) * step) >> 4;
    // without a branch: the parity is as good as random
    return value - (((value & 1) ^ 1) & static_cast<int>(value != 0));
}

int32_t squared(int32_t value) { return value * value; }

void errors_plain(const block& levels, const block& coefficients, const trellis_request& request,
                  trellis_errors& errors)
{
    uint64_t mask = 0;
    errors.zero_sum = 0;
    for (size_t scan = request.intra ? 1 : 0; scan < 64; ++scan) {
        const size_t raster = scan_order[scan];
        errors.zero_sum += squared(coefficients[raster]);
        mask |= static_cast<uint64_t>(levels[raster] != 0) << scan;
    }
    trellis_nodes(levels, coefficients, request, mask, errors);
}

template <bool pruned>
trellis_outcome search(block& levels, const trellis_errors& errors, const trellis_request& request)
{
    const int64_t lambda = request.lambda16;
    const auto& codes = request.codes->bits;
    trellis_outcome outcome;
    outcome.zero_error = errors.zero_sum;
    outcome.error = errors.zero_sum;
    // Costs are counted from the block without any level: a node adds the
    // change of its error and its code, so that the error of the positions
    // between nodes never needs adding up.
    const int count = errors.count;
    for (int k = 0; k < count; ++k) levels[scan_order[static_cast<size_t>(errors.scan[k])]] = 0;
    if (count == 0) {
        if (request.intra) outcome.bits = end_of_block_bits;
        return outcome;
    }
    // Node 0 is the block's start (just before its first position), node k + 1
    // the position of errors' node k. Left uninitialised: filled as the search
    // reaches each node.
    int64_t cost[65];
    int scan_of[65];
    int8_t from[65];
    int16_t magnitude[65];
    cost[0] = 0;
    scan_of[0] = request.intra ? 0 : -1;

    // Predecessors still worth trying, latest last.
    int8_t alive[65];
    int alive_count = 0;
    alive[alive_count++] = 0;
    for (int n = 1; n <= count; ++n) {
        const int k = n - 1;
        const int scan = errors.scan[k];
        scan_of[n] = scan;
        const int top = std::abs(errors.level[k]);
        const int lower_level = top > 1 ? top - 1 : top;
        const int64_t zero_error = 16 * int64_t{errors.zero[k]};
        const int64_t top_error = 16 * int64_t{errors.top[k]} - zero_error;
        // one step below only where there is one (else the same choice again, never strictly cheaper)
        const int64_t lower_error = top > 1 ? 16 * int64_t{errors.lower[k]} - zero_error : top_error;
        int64_t best = INT64_MAX;
        int8_t best_from = 0;
        int16_t best_magnitude = static_cast<int16_t>(top);
        if (scan == 0) {
            // the first position of a non-intra block: only the start before
            // it, and dct_coeff_first's 2 bits for a magnitude of 1
            const int top_bits = top == 1 ? 2 : codes[0][top];
            const int lower_bits = lower_level == 1 ? 2 : codes[0][lower_level];
            best = top_error + lambda * top_bits;
            const int64_t lower = lower_error + lambda * lower_bits;
            if (lower < best) {
                best = lower;
                best_magnitude = static_cast<int16_t>(lower_level);
            }
        } else if (pruned && top == 1) {
            // most levels: only kept or zeroed
            for (int a = alive_count - 1; a >= 0; --a) {
                const int j = alive[a];
                const int64_t keep = cost[j] + top_error + lambda * codes[scan - scan_of[j] - 1][1];
                const bool keep_better = keep < best;
                best_from = keep_better ? static_cast<int8_t>(j) : best_from;
                best = keep_better ? keep : best;
            }
        } else {
            for (int a = alive_count - 1; a >= 0; --a) {
                const int j = alive[a];
                const int run = scan - scan_of[j] - 1;
                const int64_t keep = cost[j] + top_error + lambda * codes[run][top];
                const int64_t lower = cost[j] + lower_error + lambda * codes[run][lower_level];
                const bool keep_better = keep < best;
                best_from = keep_better ? static_cast<int8_t>(j) : best_from;
                best_magnitude = keep_better ? static_cast<int16_t>(top) : best_magnitude;
                best = keep_better ? keep : best;
                const bool lower_better = lower < best;
                best_from = lower_better ? static_cast<int8_t>(j) : best_from;
                best_magnitude = lower_better ? static_cast<int16_t>(lower_level) : best_magnitude;
                best = lower_better ? lower : best;
            }
        }
        cost[n] = best;
        from[n] = best_from;
        magnitude[n] = best_magnitude;
        if (pruned) {
            // the survivors' costs rise with their position: drop the costliest
            while (alive_count > 0 && cost[alive[alive_count - 1]] >= best) --alive_count;
        }
        alive[alive_count++] = static_cast<int8_t>(n);
    }

    // The end, after the latest node first; an intra block may also end at its start.
    int64_t best = INT64_MAX;
    int last = 0;
    for (int a = alive_count - 1; a >= 0; --a) {
        const int j = alive[a];
        if (j == 0 && !request.intra) continue;
        if (cost[j] < best) {
            best = cost[j];
            last = j;
        }
    }
    outcome.bits = end_of_block_bits;
    for (int n = last; n > 0; n = from[n]) {
        const int k = n - 1;
        const int raster = scan_order[static_cast<size_t>(scan_of[n])];
        const int run = scan_of[n] - scan_of[from[n]] - 1;
        const int m = magnitude[n];
        outcome.bits += scan_of[n] == 0 && m == 1 ? 2 : codes[run][m];
        outcome.error += (m == std::abs(errors.level[k]) ? errors.top[k] : errors.lower[k]) - errors.zero[k];
        const int sign = errors.level[k] >> 15;  // 0 or -1, without a branch
        levels[raster] = static_cast<int16_t>((m ^ sign) - sign);
    }
    return outcome;
}

trellis_outcome trellis_plain(block& levels, const block& coefficients, const trellis_request& request)
{
    trellis_errors errors;
    errors_plain(levels, coefficients, request, errors);
    return trellis_search_all(levels, errors, request);
}

trellis_outcome level_cost_plain(const block& levels, const block& coefficients, const trellis_request& request)
{
    trellis_errors errors;
    errors_plain(levels, coefficients, request, errors);
    return levels_as_they_are(errors, request);
}

}  // namespace

void trellis_nodes(const block& levels, const block& coefficients, const trellis_request& request, uint64_t mask,
                   trellis_errors& errors)
{
    const quant_matrix& weights = *request.weights;
    int count = 0;
    for (; mask != 0; mask &= mask - 1) {
        const int scan = std::countr_zero(mask);
        const size_t raster = scan_order[static_cast<size_t>(scan)];
        const int coefficient = std::abs(coefficients[raster]);
        const int magnitude = std::abs(levels[raster]);
        const int step = weights[raster] * request.quant_scale;
        errors.scan[count] = static_cast<int8_t>(scan);
        errors.level[count] = levels[raster];
        errors.zero[count] = squared(coefficient);
        errors.top[count] = squared(coefficient - reconstruction(magnitude, step, request.intra));
        errors.lower[count] =
            magnitude > 1 ? squared(coefficient - reconstruction(magnitude - 1, step, request.intra)) : 0;
        ++count;
    }
    errors.count = count;
}

trellis_outcome levels_as_they_are(const trellis_errors& errors, const trellis_request& request)
{
    trellis_outcome outcome;
    outcome.zero_error = errors.zero_sum;
    outcome.error = errors.zero_sum;
    if (errors.count == 0) {
        if (request.intra) outcome.bits = end_of_block_bits;
        return outcome;
    }
    const auto& codes = request.codes->bits;
    outcome.bits = end_of_block_bits;
    int previous_scan = request.intra ? 0 : -1;
    for (int k = 0; k < errors.count; ++k) {
        const int scan = errors.scan[k];
        const int magnitude = std::abs(errors.level[k]);
        const int run = scan - previous_scan - 1;
        outcome.bits += previous_scan < 0 && run == 0 && magnitude == 1 ? 2 : codes[run][magnitude];
        outcome.error += errors.top[k] - errors.zero[k];
        previous_scan = scan;
    }
    return outcome;
}

trellis_outcome trellis_search_all(block& levels, const trellis_errors& errors, const trellis_request& request)
{
    return search<false>(levels, errors, request);
}

trellis_outcome trellis_search_pruned(block& levels, const trellis_errors& errors, const trellis_request& request)
{
    return search<true>(levels, errors, request);
}

void add_trellis_plain(kernel_table& table)
{
    table.trellis_levels = trellis_plain;
    table.level_cost = level_cost_plain;
}

}  // namespace kavel::kernels
