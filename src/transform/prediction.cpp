// Motion-compensated prediction: converts the vectors (halved for chrominance,
// split into whole-pel displacement and half-pel flags), locates the reference
// areas and hands them to one of eight straight-line kernels, so that no
// per-pel decision remains.
#include "transform/prediction.h"

#include <algorithm>

#include "transform/kernels_x86.h"

namespace kavel::transform {

namespace {

// Value of one direction: a plain pel, or the average of 2 or 4 rounded upwards.
// Sums are at most 1020, formed in int.
template <int count>
inline int direction_value(const uint8_t* const* p, int c)
{
    if constexpr (count == 1) {
        return p[0][c];
    } else if constexpr (count == 2) {
        return (p[0][c] + p[1][c] + 1) >> 1;
    } else {
        return (p[0][c] + p[1][c] + p[2][c] + p[3][c] + 2) >> 2;
    }
}

// The plain kernel of every shape: 16-bit block values, prediction 0..255,
// stored block value -/+ (prediction - 128) truncated to 16 bits.
template <int first, int second, bool subtract>
void predict_scalar(int16_t* values, const uint8_t* const* positions, int stride)
{
    const uint8_t* p[first + second];
    std::copy(positions, positions + first + second, p);
    for (int row = 0; row < 8; ++row) {
        int16_t* out = values + 8 * row;
        for (int c = 0; c < 8; ++c) {
            int prediction = direction_value<first>(p, c);
            if constexpr (second != 0) prediction = (prediction + direction_value<second>(p + first, c) + 1) >> 1;
            out[c] = static_cast<int16_t>(subtract ? out[c] - (prediction - 128) : out[c] + prediction - 128);
        }
        for (const uint8_t*& position : p) position += stride;
    }
}

constexpr prediction_kernels scalar_kernels = {
    {predict_scalar<1, 0, true>, predict_scalar<2, 0, true>, predict_scalar<4, 0, true>, predict_scalar<2, 1, true>,
     predict_scalar<2, 2, true>, predict_scalar<4, 1, true>, predict_scalar<4, 2, true>, predict_scalar<4, 4, true>},
    {predict_scalar<1, 0, false>, predict_scalar<2, 0, false>, predict_scalar<4, 0, false>,
     predict_scalar<2, 1, false>, predict_scalar<2, 2, false>, predict_scalar<4, 1, false>,
     predict_scalar<4, 2, false>, predict_scalar<4, 4, false>},
};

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
    const prediction_kernels& kernels = prediction_kernels_for(active_simd_level());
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
    (subtract ? kernels.subtract : kernels.add)[shape](values.data(), positions, source.stride);
}

// The named kernels: the positions as a list, then the kernel of the active level.
template <typename... pointers>
inline void run(kernel_shape shape, bool subtract, block& values, int stride, pointers... p)
{
    const uint8_t* const list[] = {p...};
    const prediction_kernels& kernels = prediction_kernels_for(active_simd_level());
    (subtract ? kernels.subtract : kernels.add)[shape](values.data(), list, stride);
}

}  // namespace

const prediction_kernels& prediction_kernels_for(simd_level level)
{
#ifdef KAVEL_TRANSFORM_X86
    level = std::min(level, detected_simd_level());
    if (level >= simd_level::avx2) return x86::prediction_kernels_avx2;
    if (level >= simd_level::sse41) return x86::prediction_kernels_sse41;
#else
    (void)level;
#endif
    return scalar_kernels;
}

void subtract_prediction(block& values, const prediction_source& source) { predict(values, source, true); }

void add_prediction(block& values, const prediction_source& source) { predict(values, source, false); }

void pred_subtract_1(block& values, const uint8_t* a, int stride) { run(shape_1, true, values, stride, a); }
void pred_add_1(block& values, const uint8_t* a, int stride) { run(shape_1, false, values, stride, a); }

void pred_subtract_2(block& values, const uint8_t* a, const uint8_t* b, int stride)
{
    run(shape_2, true, values, stride, a, b);
}
void pred_add_2(block& values, const uint8_t* a, const uint8_t* b, int stride)
{
    run(shape_2, false, values, stride, a, b);
}

void pred_subtract_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, int stride)
{
    run(shape_4, true, values, stride, a, b, c, d);
}
void pred_add_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, int stride)
{
    run(shape_4, false, values, stride, a, b, c, d);
}

void pred_subtract_2_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, int stride)
{
    run(shape_2_1, true, values, stride, a, b, e);
}
void pred_add_2_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, int stride)
{
    run(shape_2_1, false, values, stride, a, b, e);
}

void pred_subtract_2_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, const uint8_t* g,
                       int stride)
{
    run(shape_2_2, true, values, stride, a, b, e, g);
}
void pred_add_2_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* e, const uint8_t* g, int stride)
{
    run(shape_2_2, false, values, stride, a, b, e, g);
}

void pred_subtract_4_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                       const uint8_t* e, int stride)
{
    run(shape_4_1, true, values, stride, a, b, c, d, e);
}
void pred_add_4_1(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                  const uint8_t* e, int stride)
{
    run(shape_4_1, false, values, stride, a, b, c, d, e);
}

void pred_subtract_4_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                       const uint8_t* e, const uint8_t* g, int stride)
{
    run(shape_4_2, true, values, stride, a, b, c, d, e, g);
}
void pred_add_4_2(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                  const uint8_t* e, const uint8_t* g, int stride)
{
    run(shape_4_2, false, values, stride, a, b, c, d, e, g);
}

void pred_subtract_4_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                       const uint8_t* e, const uint8_t* g, const uint8_t* h, const uint8_t* k, int stride)
{
    run(shape_4_4, true, values, stride, a, b, c, d, e, g, h, k);
}
void pred_add_4_4(block& values, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                  const uint8_t* e, const uint8_t* g, const uint8_t* h, const uint8_t* k, int stride)
{
    run(shape_4_4, false, values, stride, a, b, c, d, e, g, h, k);
}

}  // namespace kavel::transform
