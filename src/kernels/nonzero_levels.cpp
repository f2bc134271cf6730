// The plain mask of non-zero levels in scan order, which the block coder walks
// instead of testing all 64 positions.
#include "kernels/kernel_sets.h"
#include "kernels/scan_order.h"

namespace kavel::kernels {

namespace {

uint64_t scan_nonzero_levels(const block& levels)
{
    uint64_t mask = 0;
    for (size_t i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(levels[scan_order[i]] != 0) << i;
    return mask;
}

}  // namespace

void add_nonzero_levels_plain(kernel_table& table) { table.scan_nonzero_levels = scan_nonzero_levels; }

}  // namespace kavel::kernels
