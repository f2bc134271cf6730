// The whole sequence's plan of -p2; see two_pass_plan.h.
#include "rate_control/two_pass_plan.h"

#include <algorithm>

namespace kavel::coder {

namespace {

constexpr int32_t scale16_min = 16;
constexpr int32_t scale16_max = 31 * 16;

// The plan in the plane of the running sums: x the pictures' weights (complexity
// over quality), y their slices' bits. After picture i - 1 the sum of bits must
// lie within [low, high], or the buffer empties (high) or overflows (low).
struct corridor_point {
    int64_t x = 0;
    int64_t low = 0;
    int64_t high = 0;
};

// Whether (a_num / a_den) < (b_num / b_den), the denominators positive.
bool slope_below(int64_t a_num, int64_t a_den, int64_t b_num, int64_t b_den)
{
    return static_cast<__int128>(a_num) * b_den < static_cast<__int128>(b_num) * a_den;
}

// The I picture of a cycle (to the next I picture in coding order) shorter
// than half the cycle before serves few pictures: three times the scale.
std::vector<int> cycle_coarseness(const std::vector<first_pass_picture>& pictures)
{
    std::vector<int> coarseness(pictures.size(), 1);
    int64_t previous_start = -1, start = -1;
    const auto count = static_cast<int64_t>(pictures.size());
    for (int64_t j = 0; j <= count; ++j) {
        if (j < count && pictures[static_cast<size_t>(j)].picture_type != picture_type_i) continue;
        if (previous_start >= 0 && 2 * (j - start) < start - previous_start) {
            coarseness[static_cast<size_t>(start)] = 3;
        }
        previous_start = start;
        start = j;
    }
    return coarseness;
}

std::vector<corridor_point> corridor(const std::vector<first_pass_picture>& pictures, const buffer_budget& budget)
{
    const auto count = static_cast<int64_t>(pictures.size());
    // The margins leave at least one picture period between the bounds.
    int64_t under = std::max<int64_t>(0, budget.underflow_margin);
    int64_t over = std::max<int64_t>(0, budget.overflow_margin);
    const int64_t room = std::max<int64_t>(0, budget.buffer_bits - budget.picture_bits);
    if (under + over > room) {
        under = room * under / std::max<int64_t>(1, under + over);
        over = room - under;
    }
    std::vector<corridor_point> points(pictures.size() + 1);
    int64_t others = 0;
    const std::vector<int> coarseness = cycle_coarseness(pictures);
    for (int64_t i = 1; i <= count; ++i) {
        const first_pass_picture& picture = pictures[static_cast<size_t>(i - 1)];
        const int64_t quality256 = coarseness[static_cast<size_t>(i - 1)] * std::max<int64_t>(16, picture.quality256);
        const int64_t weight = std::max<int64_t>(1, pass_complexity(picture) * 4096 / quality256);
        others += picture.other_bits;
        corridor_point& point = points[static_cast<size_t>(i)];
        point.x = points[static_cast<size_t>(i - 1)].x + weight;
        point.high = budget.start_bits + (i - 1) * budget.picture_bits - under - others;
        point.low = budget.start_bits + i * budget.picture_bits - budget.buffer_bits + over - others;
    }
    // The end: the total, as far as the buffer allows it.
    corridor_point& end = points.back();
    const int64_t total = std::min(budget.total_bits - others, end.high);
    end.low = end.high = std::max(total, std::min(end.low, end.high));
    return points;
}

}  // namespace

int64_t pass_complexity(const first_pass_picture& picture)
{
    return std::max<int64_t>(16, picture.slice_bits * std::max(picture.scale16, scale16_min));
}

std::vector<picture_target> plan_two_pass(const std::vector<first_pass_picture>& pictures,
                                          const buffer_budget& budget)
{
    if (pictures.empty()) return {};
    const std::vector<corridor_point> points = corridor(pictures, budget);
    const auto count = static_cast<int64_t>(pictures.size());
    // The running sum of bits after each picture: the shortest path through the
    // corridor, straight (one quality) from one bound it touches to the next.
    std::vector<int64_t> sums(points.size(), 0);
    for (int64_t start = 0; start < count;) {
        const corridor_point& from = points[static_cast<size_t>(start)];
        const int64_t y = sums[static_cast<size_t>(start)];
        int64_t upper = -1, lower = -1;  // where the funnel's upper and lower sides are tightest
        int64_t end = count, end_y = points.back().high;
        for (int64_t i = start + 1; i <= count; ++i) {
            const corridor_point& point = points[static_cast<size_t>(i)];
            const int64_t dx = point.x - from.x;
            const corridor_point* up = upper >= 0 ? &points[static_cast<size_t>(upper)] : nullptr;
            const corridor_point* down = lower >= 0 ? &points[static_cast<size_t>(lower)] : nullptr;
            if (up && slope_below(up->high - y, up->x - from.x, point.low - y, dx)) {
                end = upper;
                end_y = up->high;
                break;
            }
            if (down && slope_below(point.high - y, dx, down->low - y, down->x - from.x)) {
                end = lower;
                end_y = down->low;
                break;
            }
            if (!up || slope_below(point.high - y, dx, up->high - y, up->x - from.x)) upper = i;
            if (!down || slope_below(down->low - y, down->x - from.x, point.low - y, dx)) lower = i;
        }
        const int64_t span = points[static_cast<size_t>(end)].x - from.x;
        for (int64_t j = start + 1; j < end; ++j) {
            const __int128 along = static_cast<__int128>(points[static_cast<size_t>(j)].x - from.x) * (end_y - y);
            sums[static_cast<size_t>(j)] = y + static_cast<int64_t>(along / span);
        }
        sums[static_cast<size_t>(end)] = end_y;
        start = end;
    }
    std::vector<picture_target> targets(pictures.size());
    for (int64_t j = 0; j < count; ++j) {
        picture_target& target = targets[static_cast<size_t>(j)];
        target.slice_bits = std::max<int64_t>(1, sums[static_cast<size_t>(j + 1)] - sums[static_cast<size_t>(j)]);
        const int64_t scale16 = pass_complexity(pictures[static_cast<size_t>(j)]) / target.slice_bits;
        target.scale16 = static_cast<int32_t>(std::clamp<int64_t>(scale16, scale16_min, scale16_max));
    }
    return targets;
}

int64_t corrected_target_bits(const std::vector<picture_target>& targets, int64_t n, int64_t drift_bits,
                              int64_t window_bits)
{
    const auto count = static_cast<int64_t>(targets.size());
    int64_t window = 0;
    for (int64_t j = n; j < count && (j == n || window < window_bits); ++j) {
        window += targets[static_cast<size_t>(j)].slice_bits;
    }
    // (near the end the window still counts as a whole one: after the last
    // picture nothing needs the buffer)
    window = std::max<int64_t>({1, window, window_bits});
    // Within half and twice the plan: a picture does not pay for all at once.
    const int64_t left = std::clamp(window - drift_bits, window / 2, window * 2);
    const int64_t bits = targets[static_cast<size_t>(n)].slice_bits;
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<__int128>(bits) * left / window));
}

buffer_extremes simulate_buffer(const std::vector<first_pass_picture>& pictures,
                                const std::vector<picture_target>& targets, const buffer_budget& budget)
{
    buffer_extremes extremes{budget.start_bits, budget.start_bits};
    int64_t fullness = budget.start_bits;
    for (size_t j = 0; j < pictures.size() && j < targets.size(); ++j) {
        fullness -= pictures[j].other_bits + targets[j].slice_bits;
        extremes.lowest = std::min(extremes.lowest, fullness);
        fullness += budget.picture_bits;
        if (j + 1 < pictures.size()) extremes.highest = std::max(extremes.highest, fullness);
        fullness = std::min(fullness, budget.buffer_bits);  // stuffing
    }
    return extremes;
}

}  // namespace kavel::coder
