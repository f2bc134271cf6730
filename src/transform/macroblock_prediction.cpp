// Macroblock prediction: one direction into the buffer, the second averaged in.
// The loops have one half-pel case each and fixed widths, so the compiler turns
// them into byte averages and 16-bit sums.
#include "transform/macroblock_prediction.h"

#include <cstddef>

namespace kavel::transform {

namespace {

// One half-pel case of one plane: size x size pels from a, line stride `size`.
// The output never overlaps the reference; saying so lets each line become a
// few vector operations instead of a loop that checks for overlap first.
template <int size, bool half_h, bool half_v>
void plane_case(const uint8_t* __restrict a, int stride, uint8_t* __restrict out)
{
    const std::ptrdiff_t below = stride;
    for (int row = 0; row < size; ++row, a += stride, out += size) {
        for (int c = 0; c < size; ++c) {
            if constexpr (half_h && half_v) {
                // (p + q + r + s + 2) >> 2 from byte averages, which vectorise at any width:
                // with x = (p + q + 1) >> 1 and y = (r + s + 1) >> 1, p + q + r + s =
                // 2 (x + y) - e, e the count of odd pair sums; (x + y + 1) >> 1 is one
                // too many exactly when x + y is odd and e is not 0.
                const int p = a[c], q = a[c + 1], r = a[below + c], t = a[below + c + 1];
                const int x = (p + q + 1) >> 1, y = (r + t + 1) >> 1;
                out[c] = static_cast<uint8_t>(((x + y + 1) >> 1) - ((x ^ y) & ((p ^ q) | (r ^ t)) & 1));
            } else if constexpr (half_h) {
                out[c] = static_cast<uint8_t>((a[c] + a[c + 1] + 1) >> 1);
            } else if constexpr (half_v) {
                out[c] = static_cast<uint8_t>((a[c] + a[below + c] + 1) >> 1);
            } else {
                out[c] = a[c];
            }
        }
    }
}

// One plane of one direction: size x size pels at origin displaced by the
// vector, written with line stride `size`. Chrominance vectors are halved
// towards zero first; the whole-pel part of a half-pel vector rounds towards
// minus infinity.
template <int size>
void direction(const uint8_t* origin, int stride, motion_vector mv, int full_pel, uint8_t* out)
{
    int horizontal = mv.horizontal, vertical = mv.vertical;
    if constexpr (size == 8) {
        horizontal /= 2;
        vertical /= 2;
    }
    int half = 0;
    if (!full_pel) {
        half = (horizontal & 1) | ((vertical & 1) << 1);
        horizontal >>= 1;
        vertical >>= 1;
    }
    const uint8_t* a = origin + static_cast<int32_t>(vertical * stride + horizontal);
    switch (half) {
    case 0: plane_case<size, false, false>(a, stride, out); break;
    case 1: plane_case<size, true, false>(a, stride, out); break;
    case 2: plane_case<size, false, true>(a, stride, out); break;
    default: plane_case<size, true, true>(a, stride, out); break;
    }
}

void one_direction(const uint8_t* const* planes, int stride, motion_vector mv, int full_pel, uint8_t* prediction)
{
    direction<16>(planes[0], stride, mv, full_pel, prediction);
    direction<8>(planes[1], stride / 2, mv, full_pel, prediction + prediction_cb_offset);
    direction<8>(planes[2], stride / 2, mv, full_pel, prediction + prediction_cr_offset);
}

}  // namespace

void predict_macroblock(const macroblock_references& references, uint8_t* prediction)
{
    const int stride = references.luminance_stride;
    if (!references.use_backward) {
        one_direction(references.forward, stride, references.forward_mv, references.full_pel_forward, prediction);
        return;
    }
    if (!references.use_forward) {
        one_direction(references.backward, stride, references.backward_mv, references.full_pel_backward, prediction);
        return;
    }
    one_direction(references.forward, stride, references.forward_mv, references.full_pel_forward, prediction);
    alignas(32) uint8_t backward[macroblock_prediction_size];
    one_direction(references.backward, stride, references.backward_mv, references.full_pel_backward, backward);
    // Each direction is rounded first, then the pair upwards.
    for (int i = 0; i < macroblock_prediction_size; ++i) {
        prediction[i] = static_cast<uint8_t>((prediction[i] + backward[i] + 1) >> 1);
    }
}

}  // namespace kavel::transform
