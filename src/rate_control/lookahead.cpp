// The lookahead's analysis of a picture; see lookahead.h.
#include "rate_control/lookahead.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace kavel::coder {

namespace {

constexpr int block_size = 8;  // half-size pels: a macroblock
constexpr int search_reach = 12;  // half-size pels from the block, either way

struct luma_picture {
    const uint8_t* pels;
    int width;
    int height;
    int stride;
};

// The picture at half size: the rounded mean of each 2 x 2 pels, the last
// line and column repeated where the size is odd; whole blocks, edges repeated.
void halve(const luma_picture& picture, int out_width, int out_height, std::vector<uint8_t>& out)
{
    const uint8_t* luminance = picture.pels;
    const int stride = picture.stride;
    out.assign(static_cast<size_t>(out_width) * static_cast<size_t>(out_height), 0);
    // the columns whose two pels are both inside, in a loop the compiler can vectorise
    const int inner = std::min(out_width, picture.width / 2);
    for (int y = 0; y < out_height; ++y) {
        const int y0 = std::min(2 * y, picture.height - 1), y1 = std::min(2 * y + 1, picture.height - 1);
        const uint8_t* line0 = luminance + static_cast<ptrdiff_t>(y0) * stride;
        const uint8_t* line1 = luminance + static_cast<ptrdiff_t>(y1) * stride;
        uint8_t* halved = out.data() + static_cast<size_t>(y) * static_cast<size_t>(out_width);
        for (int x = 0; x < inner; ++x) {
            halved[x] = static_cast<uint8_t>((line0[2 * x] + line0[2 * x + 1] + line1[2 * x] + line1[2 * x + 1] + 2) >> 2);
        }
        for (int x = inner; x < out_width; ++x) {
            const int x0 = std::min(2 * x, picture.width - 1), x1 = std::min(2 * x + 1, picture.width - 1);
            const int sum = luminance[y0 * stride + x0] + luminance[y0 * stride + x1] + luminance[y1 * stride + x0] +
                            luminance[y1 * stride + x1];
            out[static_cast<size_t>(y) * static_cast<size_t>(out_width) + static_cast<size_t>(x)] =
                static_cast<uint8_t>((sum + 2) / 4);
        }
    }
}

// Sum of absolute differences from the block's mean.
int64_t block_activity(const std::vector<uint8_t>& picture, int width, int bx, int by)
{
    int sum = 0;
    for (int y = 0; y < block_size; ++y) {
        for (int x = 0; x < block_size; ++x) sum += picture[static_cast<size_t>((by + y) * width + bx + x)];
    }
    const int mean = (sum + block_size * block_size / 2) / (block_size * block_size);
    int64_t activity = 0;
    for (int y = 0; y < block_size; ++y) {
        for (int x = 0; x < block_size; ++x) activity += std::abs(picture[static_cast<size_t>((by + y) * width + bx + x)] - mean);
    }
    return activity;
}

int64_t block_error(const lookahead& state, int bx, int by, int dx, int dy)
{
    int64_t error = 0;
    for (int y = 0; y < block_size; ++y) {
        const uint8_t* current = state.current.data() + static_cast<size_t>((by + y) * state.width + bx);
        const uint8_t* reference = state.previous.data() + static_cast<size_t>((by + y + dy) * state.width + bx + dx);
        for (int x = 0; x < block_size; ++x) error += std::abs(current[x] - reference[x]);
    }
    return error;
}

bool inside(const lookahead& state, int bx, int by, int dx, int dy)
{
    return std::abs(dx) <= search_reach && std::abs(dy) <= search_reach && bx + dx >= 0 && by + dy >= 0 &&
           bx + dx + block_size <= state.width && by + dy + block_size <= state.height;
}

// The least error of the block: the zero vector, the vectors of the blocks to
// the left and above and of the same block in the previous picture, then steps
// of one pel from the best while they lower it.
int64_t inter_error(lookahead& state, int column, int row)
{
    const int columns = state.width / block_size;
    const int bx = column * block_size, by = row * block_size;
    int best_dx = 0, best_dy = 0;
    int64_t best = block_error(state, bx, by, 0, 0);
    const auto consider = [&](int dx, int dy) {
        if (!inside(state, bx, by, dx, dy)) return false;
        const int64_t error = block_error(state, bx, by, dx, dy);
        if (error >= best) return false;
        best = error;
        best_dx = dx;
        best_dy = dy;
        return true;
    };
    const size_t at = static_cast<size_t>(row * columns + column);
    if (column > 0) consider(state.vectors[2 * (at - 1)], state.vectors[2 * (at - 1) + 1]);
    if (row > 0) consider(state.vectors[2 * (at - static_cast<size_t>(columns))], state.vectors[2 * (at - static_cast<size_t>(columns)) + 1]);
    if (!state.previous_vectors.empty()) consider(state.previous_vectors[2 * at], state.previous_vectors[2 * at + 1]);
    for (int step = 0; step < 2 * search_reach; ++step) {
        const int cx = best_dx, cy = best_dy;
        // Every neighbour is tried, left to right: the first of equal errors wins.
        bool moved = consider(cx - 1, cy);
        moved = consider(cx + 1, cy) || moved;
        moved = consider(cx, cy - 1) || moved;
        moved = consider(cx, cy + 1) || moved;
        if (!moved) break;
    }
    state.vectors[2 * at] = static_cast<int8_t>(best_dx);
    state.vectors[2 * at + 1] = static_cast<int8_t>(best_dy);
    return best;
}

}  // namespace

int64_t intra_cost(const uint8_t* luminance, int width, int height, int stride)
{
    const int columns = std::max(1, (width / 2 + block_size - 1) / block_size);
    const int rows = std::max(1, (height / 2 + block_size - 1) / block_size);
    std::vector<uint8_t> half;
    halve({luminance, width, height, stride}, columns * block_size, rows * block_size, half);
    int64_t cost = 0;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            cost += block_activity(half, columns * block_size, column * block_size, row * block_size) + 64;
        }
    }
    return cost;
}

picture_analysis analyse_picture(lookahead& state, const uint8_t* luminance, int width, int height, int stride)
{
    const int columns = std::max(1, (width / 2 + block_size - 1) / block_size);
    const int rows = std::max(1, (height / 2 + block_size - 1) / block_size);
    if (state.width != columns * block_size || state.height != rows * block_size) state.has_previous = false;
    state.width = columns * block_size;
    state.height = rows * block_size;
    halve({luminance, width, height, stride}, state.width, state.height, state.current);
    state.vectors.assign(static_cast<size_t>(2 * columns * rows), 0);

    picture_analysis analysis;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            // a constant for the block's DC and header, so that flat blocks count too
            const int64_t intra = block_activity(state.current, state.width, column * block_size, row * block_size) + 64;
            analysis.intra_cost += intra;
            analysis.inter_cost += state.has_previous ? std::min(intra, inter_error(state, column, row)) : intra;
        }
    }
    std::swap(state.previous, state.current);
    std::swap(state.previous_vectors, state.vectors);
    state.has_previous = true;
    return analysis;
}

bool is_scene_cut(const picture_analysis& analysis)
{
    return analysis.inter_cost * 4 > analysis.intra_cost * 3;
}

}  // namespace kavel::coder
