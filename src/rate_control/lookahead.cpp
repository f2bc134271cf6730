// The lookahead's analysis of a picture; see lookahead.h.
#include "rate_control/lookahead.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernels/kernel_table.h"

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
    // the columns whose two pels are both inside, by the kernel
    const int inner = std::min(out_width, picture.width / 2);
    const kernels::kernel_table& kernels = kernels::active();
    for (int y = 0; y < out_height; ++y) {
        const int y0 = std::min(2 * y, picture.height - 1), y1 = std::min(2 * y + 1, picture.height - 1);
        const uint8_t* line0 = luminance + static_cast<ptrdiff_t>(y0) * stride;
        const uint8_t* line1 = luminance + static_cast<ptrdiff_t>(y1) * stride;
        uint8_t* halved = out.data() + static_cast<size_t>(y) * static_cast<size_t>(out_width);
        kernels.halve_line(line0, line1, inner, halved);
        for (int x = inner; x < out_width; ++x) {
            const int x0 = std::min(2 * x, picture.width - 1), x1 = std::min(2 * x + 1, picture.width - 1);
            const int sum = luminance[y0 * stride + x0] + luminance[y0 * stride + x1] + luminance[y1 * stride + x0] +
                            luminance[y1 * stride + x1];
            out[static_cast<size_t>(y) * static_cast<size_t>(out_width) + static_cast<size_t>(x)] =
                static_cast<uint8_t>((sum + 2) / 4);
        }
    }
}

// Sum of absolute differences from the block's mean (rounded).
int64_t block_activity(const std::vector<uint8_t>& picture, int width, int bx, int by)
{
    return kernels::active().activity_8x8(picture.data() + static_cast<size_t>(by * width + bx), width);
}

// One picture's blocks searched in another (both half size, width x height).
struct block_search {
    const uint8_t* current;
    const uint8_t* reference;
    int width;
    int height;
    std::vector<int8_t>& vectors;                 // of the current picture's blocks, filled in
    const std::vector<int8_t>& previous_vectors;  // seeds: the same blocks' in the search before (or none)
    int reach = search_reach;                     // half-size pels from the block, either way
    // After the steps, rings of 4 and then 2 pels round the best seed (round
    // the best of the first ring once it beats the steps), and the steps again
    // from a better one: a P picture's reference, pictures away, moved further
    // than the seeds say, and the steps alone stop in the first dip (the
    // propagation then took too little of an animation's anchors to live on).
    // B pictures, nearer their references, do without (as well, and cheaper).
    bool rings = false;
};

// The block at (bx, by) and its errors: the vectors within the reach whose
// block lies inside the reference, the kernel and the pels taken once.
struct block_errors {
    int low_dx, high_dx, low_dy, high_dy;
    uint32_t (*sad)(const uint8_t*, const uint8_t*, int);
    const uint8_t* current;
    const uint8_t* reference;
    int width;

    block_errors(const block_search& search, int bx, int by)
        : low_dx(std::max(-search.reach, -bx)), high_dx(std::min(search.reach, search.width - block_size - bx)),
          low_dy(std::max(-search.reach, -by)), high_dy(std::min(search.reach, search.height - block_size - by)),
          sad(kernels::active().sad_8x8), current(search.current + static_cast<size_t>(by * search.width + bx)),
          reference(search.reference + static_cast<size_t>(by * search.width + bx)), width(search.width)
    {
    }
    bool inside(int dx, int dy) const { return dx >= low_dx && dx <= high_dx && dy >= low_dy && dy <= high_dy; }
    int64_t at(int dx, int dy) const { return sad(current, reference + static_cast<ptrdiff_t>(dy * width + dx), width); }
};

// The least error of the block: the zero vector, the vectors of the blocks to
// the left and above and of the same block in the search before, then steps
// of one pel from the best while they lower it.
int64_t inter_error(block_search& search, int column, int row)
{
    const int columns = search.width / block_size;
    const int bx = column * block_size, by = row * block_size;
    int best_dx = 0, best_dy = 0;
    const block_errors errors(search, bx, by);
    int64_t best = errors.at(0, 0);
    const auto consider = [&](int dx, int dy) {
        if (!errors.inside(dx, dy)) return false;
        const int64_t error = errors.at(dx, dy);
        if (error >= best) return false;
        best = error;
        best_dx = dx;
        best_dy = dy;
        return true;
    };
    const size_t at = static_cast<size_t>(row * columns + column);
    const std::vector<int8_t>& vectors = search.vectors;
    // The seeds; one tried before (the zero vector too) cannot lower the best again.
    int seeds[4][2] = {{0, 0}};
    int seed_count = 1;
    const auto consider_seed = [&](int dx, int dy) {
        for (int i = 0; i < seed_count; ++i) {
            if (seeds[i][0] == dx && seeds[i][1] == dy) return;
        }
        seeds[seed_count][0] = dx;
        seeds[seed_count][1] = dy;
        ++seed_count;
        consider(dx, dy);
    };
    if (column > 0) consider_seed(vectors[2 * (at - 1)], vectors[2 * (at - 1) + 1]);
    if (row > 0) consider_seed(vectors[2 * (at - static_cast<size_t>(columns))], vectors[2 * (at - static_cast<size_t>(columns)) + 1]);
    if (!search.previous_vectors.empty()) consider_seed(search.previous_vectors[2 * at], search.previous_vectors[2 * at + 1]);
    const auto descend = [&] {
        // the centre of the step before, whose error is above the best (none at first)
        int from_dx = search_reach + 2, from_dy = 0;
        const auto next_to = [&](int dx, int dy) { return !(dx == from_dx && dy == from_dy) && consider(dx, dy); };
        for (int step = 0; step < 2 * search_reach; ++step) {
            const int cx = best_dx, cy = best_dy;
            // Every neighbour is tried, left to right: the first of equal errors wins.
            bool moved = next_to(cx - 1, cy);
            moved = next_to(cx + 1, cy) || moved;
            moved = next_to(cx, cy - 1) || moved;
            moved = next_to(cx, cy + 1) || moved;
            if (!moved) break;
            from_dx = cx;
            from_dy = cy;
        }
    };
    const int seed_dx = best_dx, seed_dy = best_dy;
    descend();
    if (search.rings) {
        bool moved = false;
        for (int ring = 4; ring >= 2; ring /= 2) {
            const int cx = moved ? best_dx : seed_dx, cy = moved ? best_dy : seed_dy;
            for (int dy = -ring; dy <= ring; dy += ring) {
                for (int dx = -ring; dx <= ring; dx += ring) {
                    if (dx != 0 || dy != 0) moved = consider(cx + dx, cy + dy) || moved;
                }
            }
        }
        if (moved) descend();
    }
    search.vectors[2 * at] = static_cast<int8_t>(best_dx);
    search.vectors[2 * at + 1] = static_cast<int8_t>(best_dy);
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
    block_search search{state.current.data(), state.previous.data(), state.width, state.height, state.vectors,
                        state.previous_vectors};
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            // a constant for the block's DC and header, so that flat blocks count too
            const int64_t intra = block_activity(state.current, state.width, column * block_size, row * block_size) + 64;
            analysis.intra_cost += intra;
            analysis.inter_cost += state.has_previous ? std::min(intra, inter_error(search, column, row)) : intra;
        }
    }
    std::swap(state.previous, state.current);
    std::swap(state.previous_vectors, state.vectors);
    state.has_previous = true;
    return analysis;
}

half_picture halve_picture(const uint8_t* luminance, int width, int height, int stride)
{
    half_picture half;
    half.columns = std::max(1, (width / 2 + block_size - 1) / block_size);
    half.rows = std::max(1, (height / 2 + block_size - 1) / block_size);
    halve({luminance, width, height, stride}, half.columns * block_size, half.rows * block_size, half.pels);
    return half;
}

macroblock_costs analyse_macroblocks(const half_picture& picture, const half_picture* forward,
                                     const half_picture* backward, const int reach[2])
{
    macroblock_costs costs;
    costs.columns = picture.columns;
    costs.rows = picture.rows;
    const size_t blocks = static_cast<size_t>(picture.columns) * static_cast<size_t>(picture.rows);
    const int width = picture.columns * block_size;
    costs.intra.resize(blocks);
    for (int row = 0; row < picture.rows; ++row) {
        for (int column = 0; column < picture.columns; ++column) {
            costs.intra[static_cast<size_t>(row * picture.columns + column)] = static_cast<int32_t>(
                block_activity(picture.pels, width, column * block_size, row * block_size) + 64);
        }
    }
    costs.inter = costs.intra;
    costs.reference.assign(blocks, -1);
    costs.vectors.assign(2 * blocks, 0);
    const half_picture* references[2] = {forward, backward};
    std::vector<int8_t> vectors(2 * blocks, 0);
    const std::vector<int8_t> no_seeds;
    for (int r = 0; r < 2; ++r) {
        const half_picture* reference = references[r];
        if (!reference || reference->columns != picture.columns || reference->rows != picture.rows) continue;
        std::fill(vectors.begin(), vectors.end(), int8_t{0});
        block_search search{picture.pels.data(), reference->pels.data(), width, picture.rows * block_size, vectors,
                            no_seeds, std::clamp(reach[r], 1, search_reach), backward == nullptr};
        for (int row = 0; row < picture.rows; ++row) {
            for (int column = 0; column < picture.columns; ++column) {
                const size_t at = static_cast<size_t>(row * picture.columns + column);
                const int64_t error = inter_error(search, column, row);
                if (error >= costs.inter[at]) continue;
                costs.inter[at] = static_cast<int32_t>(error);
                costs.reference[at] = static_cast<int8_t>(r);
                costs.vectors[2 * at] = vectors[2 * at];
                costs.vectors[2 * at + 1] = vectors[2 * at + 1];
            }
        }
    }
    return costs;
}

int32_t noise_floor(const uint8_t* luminance, const uint8_t* reference, int width, int height,
                    const macroblock_costs& costs)
{
    const auto sad = kernels::active().sad[0];
    std::vector<uint32_t> errors;
    for (int y = 0; y + 16 <= height; y += 16) {
        for (int x = 0; x + 16 <= width; x += 16) {
            const size_t at = static_cast<size_t>((y / 16) * costs.columns + x / 16);
            const bool searched = y / 16 < costs.rows && x / 16 < costs.columns && costs.reference[at] == 0;
            const int vx = searched ? 2 * costs.vectors[2 * at] : 0, vy = searched ? 2 * costs.vectors[2 * at + 1] : 0;
            const uint8_t* current = luminance + static_cast<ptrdiff_t>(y) * width + x;
            uint32_t best = UINT32_MAX;
            for (int dy = vy - 1; dy <= vy + 1; ++dy) {
                for (int dx = vx - 1; dx <= vx + 1; ++dx) {
                    if (x + dx < 0 || y + dy < 0 || x + dx + 16 > width || y + dy + 16 > height) continue;
                    best = std::min(best, sad(current, reference + static_cast<ptrdiff_t>(y + dy) * width + x + dx, width));
                }
            }
            if (best != UINT32_MAX) errors.push_back(best);
        }
    }
    if (errors.empty()) return -1;
    const auto tenth = errors.begin() + static_cast<ptrdiff_t>(errors.size() / 10);
    std::nth_element(errors.begin(), tenth, errors.end());
    return static_cast<int32_t>(*tenth);
}

bool is_scene_cut(const picture_analysis& analysis)
{
    return analysis.inter_cost * 4 > analysis.intra_cost * 3;
}

}  // namespace kavel::coder
