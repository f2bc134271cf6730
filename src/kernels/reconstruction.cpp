// The plain reconstruction kernel: a block of values added to its prediction.
#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

void add_prediction_plain(const block& __restrict values, const uint8_t* __restrict prediction, int prediction_stride,
                          uint8_t* __restrict out, int stride)
{
    for (int row = 0; row < 8; ++row, out += stride, prediction += prediction_stride) {
        for (int column = 0; column < 8; ++column) {
            const int pel = values[static_cast<size_t>(8 * row + column)] + prediction[column];
            out[column] = static_cast<uint8_t>(pel < 0 ? 0 : pel > 255 ? 255 : pel);
        }
    }
}

}  // namespace

void add_reconstruction_plain(kernel_table& table) { table.add_prediction = add_prediction_plain; }

}  // namespace kavel::kernels
