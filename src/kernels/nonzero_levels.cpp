// The plain mask of non-zero levels, which the block coder walks instead of
// testing all 64 positions.
#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

uint64_t nonzero_levels(const block& levels)
{
    uint64_t mask = 0;
    for (size_t i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(levels[i] != 0) << i;
    return mask;
}

}  // namespace

void add_nonzero_levels_plain(kernel_table& table) { table.nonzero_levels = nonzero_levels; }

}  // namespace kavel::kernels
