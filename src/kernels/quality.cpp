// The plain kernels of the quality measures.
#include "kernels/kernel_sets.h"

namespace kavel::kernels {

uint64_t line_squared_error_plain(const uint8_t* a, const uint8_t* b, int width)
{
    uint64_t sum = 0;
    for (int x = 0; x < width; ++x) {
        const int difference = a[x] - b[x];
        // A difference of -255 squares to 65025, so the product fits an int before it is widened.
        sum += static_cast<uint32_t>(difference * difference);
    }
    return sum;
}

void ssim_block_sums_plain(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int count, ssim_sums* sums)
{
    // Blocks adjoin without overlap: block 2 starts 8 pels in. A count of 0 writes nothing.
    for (int z = 0; z < count; ++z, a += 4, b += 4) {
        ssim_sums block;
        for (int row = 0; row < 4; ++row) {
            const uint8_t* pa = a + static_cast<ptrdiff_t>(row) * a_stride;
            const uint8_t* pb = b + static_cast<ptrdiff_t>(row) * b_stride;
            for (int column = 0; column < 4; ++column) {
                const int va = pa[column], vb = pb[column];
                block.a += va;
                block.b += vb;
                block.squares += va * va + vb * vb;
                block.products += va * vb;
            }
        }
        sums[z] = block;
    }
}

void add_quality_plain(kernel_table& table)
{
    table.line_squared_error = line_squared_error_plain;
    table.ssim_block_sums = ssim_block_sums_plain;
}

}  // namespace kavel::kernels
