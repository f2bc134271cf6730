// What the pictures ahead inherit from each macroblock; see propagation.h.
#include "rate_control/propagation.h"

#include <algorithm>
#include <cmath>

namespace kavel::coder {

int64_t integer_sqrt(int64_t value)
{
    auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(value)));
    while (root > 0 && root * root > value) --root;
    while ((root + 1) * (root + 1) <= value) ++root;
    return root;
}

namespace {

constexpr int block_size = 8;  // half-size pels: a macroblock

// Adds amount (at least 0) to the blocks of a picture that the area (x, y), a
// block in size, overlaps, each by its share of the area.
void spread(std::vector<int64_t>& target, int columns, int rows, int x, int y, uint64_t amount)
{
    const int column = x >= 0 ? x / block_size : -((block_size - 1 - x) / block_size);
    const int row = y >= 0 ? y / block_size : -((block_size - 1 - y) / block_size);
    const int fx = x - column * block_size, fy = y - row * block_size;
    const int shares[4] = {(block_size - fx) * (block_size - fy), fx * (block_size - fy), (block_size - fx) * fy,
                           fx * fy};
    for (int k = 0; k < 4; ++k) {
        const int c = column + (k & 1), r = row + (k >> 1);
        if (shares[k] == 0 || c < 0 || r < 0 || c >= columns || r >= rows) continue;
        target[static_cast<size_t>(r * columns + c)] +=
            static_cast<int64_t>(amount * static_cast<uint64_t>(shares[k]) / (block_size * block_size));
    }
}

}  // namespace

std::vector<std::vector<int64_t>> propagate(const std::deque<picture_dependence>& pictures, int64_t first,
                                            int64_t from, int64_t to)
{
    const int64_t end = std::min(to, first + static_cast<int64_t>(pictures.size()));
    std::vector<std::vector<int64_t>> propagated(static_cast<size_t>(std::max<int64_t>(0, end - from)));
    for (int64_t j = from; j < end; ++j) {
        propagated[static_cast<size_t>(j - from)].assign(pictures[static_cast<size_t>(j - first)].costs.intra.size(), 0);
    }
    // Dependents come after their references in coding order: each picture has
    // collected all it passes on when the walk back reaches it.
    for (int64_t j = end - 1; j > from; --j) {
        const picture_dependence& picture = pictures[static_cast<size_t>(j - first)];
        const macroblock_costs& costs = picture.costs;
        const std::vector<int64_t>& own = propagated[static_cast<size_t>(j - from)];
        // Where each reference's blocks collect (none outside the walk or of another size).
        std::vector<int64_t>* targets[2] = {nullptr, nullptr};
        for (int r = 0; r < 2; ++r) {
            const int64_t reference = picture.references[r];
            if (reference < from || reference >= j) continue;
            const macroblock_costs& target = pictures[static_cast<size_t>(reference - first)].costs;
            if (target.columns != costs.columns || target.rows != costs.rows) continue;
            targets[r] = &propagated[static_cast<size_t>(reference - from)];
        }
        for (int row = 0, b = 0; row < costs.rows; ++row) {
            for (int column = 0; column < costs.columns; ++column, ++b) {
                const int r = costs.reference[static_cast<size_t>(b)];
                if (r < 0 || !targets[r]) continue;
                // (the inter cost is at most the intra cost, which is at least 64)
                const auto intra = static_cast<uint64_t>(costs.intra[static_cast<size_t>(b)]);
                const uint64_t gain = intra - static_cast<uint64_t>(costs.inter[static_cast<size_t>(b)]);
                const uint64_t amount = (intra + static_cast<uint64_t>(own[static_cast<size_t>(b)])) * gain / intra;
                spread(*targets[r], costs.columns, costs.rows, column * block_size + costs.vectors[2 * static_cast<size_t>(b)],
                       row * block_size + costs.vectors[2 * static_cast<size_t>(b) + 1], amount);
            }
        }
    }
    return propagated;
}

int64_t propagation_ratio(const macroblock_costs& costs, const std::vector<int64_t>& propagated)
{
    int64_t intra = 0, inherited = 0;
    for (size_t b = 0; b < costs.intra.size(); ++b) {
        intra += costs.intra[b];
        if (b < propagated.size()) inherited += propagated[b];
    }
    if (intra <= 0) return 4096;
    return 4096 + static_cast<int64_t>(static_cast<__int128>(inherited) * 4096 / intra);
}

int64_t propagation_multiplier(int64_t ratio)
{
    return integer_sqrt((int64_t{1} << 36) / std::max<int64_t>(4096, ratio));
}

}  // namespace kavel::coder
