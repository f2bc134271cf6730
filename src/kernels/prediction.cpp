// The plain prediction kernels: one template for every shape, so that no
// per-pel decision remains.
#include <algorithm>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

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

// 16-bit block values, prediction 0..255, stored block value -/+ (prediction - 128)
// truncated to 16 bits.
template <int first, int second, bool subtract>
struct predict {
    static void run(int16_t* values, const uint8_t* const* positions, int stride);
};

template <int first, int second, bool subtract>
void predict<first, second, subtract>::run(int16_t* values, const uint8_t* const* positions, int stride)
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

}  // namespace

void add_prediction_plain(kernel_table& table) { put_prediction_kernels<predict>(table); }

}  // namespace kavel::kernels
