// Motion-compensated prediction: converts the vectors (halved for chrominance,
// split into whole-pel displacement and half-pel flags), locates the reference
// areas and hands them to one of the eight straight-line kernels of the kernel
// table, so that no per-pel decision remains.
#include "transform/prediction.h"

#include <algorithm>

#include "kernels/kernel_table.h"

namespace kavel::transform {

namespace {

using namespace kavel::kernels;  // the kernel shapes

// The reference area of one direction: 1, 2 or 4 positions, S first.
struct reference_area {
    const uint8_t* positions[4];
    int count = 0;
};

reference_area locate(const uint8_t* origin, motion_vector mv, int full_pel, bool chroma, int stride)
{
    int horizontal = mv.horizontal, vertical = mv.vertical;
    if (chroma) {
        // truncation towards zero: 3 -> 1, -3 -> -1, +-1 -> 0
        horizontal /= 2;
        vertical /= 2;
    }
    bool half_horizontal = false, half_vertical = false;
    if (!full_pel) {
        // displacement rounds towards minus infinity: -1 half pel is -1 plus a half
        half_horizontal = (horizontal & 1) != 0;
        half_vertical = (vertical & 1) != 0;
        horizontal >>= 1;
        vertical >>= 1;
    }
    const int32_t offset = vertical * stride + horizontal;
    const uint8_t* start = origin + offset;

    reference_area area;
    area.positions[0] = start;
    if (half_horizontal && half_vertical) {
        area.positions[1] = start + 1;
        area.positions[2] = start + stride;
        area.positions[3] = start + stride + 1;
        area.count = 4;
    } else if (half_horizontal || half_vertical) {
        area.positions[1] = half_horizontal ? start + 1 : start + stride;
        area.count = 2;
    } else {
        area.count = 1;
    }
    return area;
}

void predict(block& values, const prediction_source& source, bool subtract)
{
    const uint8_t* positions[8];
    kernel_shape shape;
    if (source.use_forward && source.use_backward) {
        const reference_area forward =
            locate(source.forward, source.forward_mv, source.full_pel_forward, source.chroma, source.stride);
        const reference_area backward =
            locate(source.backward, source.backward_mv, source.full_pel_backward, source.chroma, source.stride);
        // the direction with more positions goes first, forward on a tie
        const reference_area& first = forward.count >= backward.count ? forward : backward;
        const reference_area& second = forward.count >= backward.count ? backward : forward;
        std::copy(first.positions, first.positions + first.count, positions);
        std::copy(second.positions, second.positions + second.count, positions + first.count);
        if (first.count == 1) {
            shape = shape_2;
        } else if (first.count == 2) {
            shape = second.count == 1 ? shape_2_1 : shape_2_2;
        } else {
            shape = second.count == 1 ? shape_4_1 : second.count == 2 ? shape_4_2 : shape_4_4;
        }
    } else {
        const reference_area area =
            source.use_forward
                ? locate(source.forward, source.forward_mv, source.full_pel_forward, source.chroma, source.stride)
                : locate(source.backward, source.backward_mv, source.full_pel_backward, source.chroma, source.stride);
        std::copy(area.positions, area.positions + area.count, positions);
        shape = area.count == 1 ? shape_1 : area.count == 2 ? shape_2 : shape_4;
    }
    const kernels::kernel_table& table = kernels::active();
    (subtract ? table.predict_subtract : table.predict_add)[shape](values.data(), positions, source.stride);
}

}  // namespace

void subtract_prediction(block& values, const prediction_source& source) { predict(values, source, true); }

void add_prediction(block& values, const prediction_source& source) { predict(values, source, false); }

}  // namespace kavel::transform
