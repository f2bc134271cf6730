// The whole sequence's plan of -p2; see two_pass_plan.h.
#include "rate_control/two_pass_plan.h"

#include <algorithm>

#include "rate_control/rate_control.h"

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

// 2^(y / 256) within 1 and 2^60.
int64_t power_of_two(int64_t y)
{
    return y < 0 ? 1 : exp2_256(std::min<int64_t>(y, int64_t{60} << 8));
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

// Each picture's quality in the plan (1/256 of a quant_scale): the first
// pass's, coarser for the I picture of a short cycle.
std::vector<int64_t> planned_qualities(const std::vector<first_pass_picture>& pictures)
{
    const std::vector<int> coarseness = cycle_coarseness(pictures);
    std::vector<int64_t> qualities(pictures.size());
    for (size_t j = 0; j < pictures.size(); ++j) {
        qualities[j] = coarseness[j] * std::max<int64_t>(16, pictures[j].quality256);
    }
    return qualities;
}

// Each picture at the one quality that spends the whole budget (the buffer
// aside), and its bits there as the model says: where the plan's straight
// lines are exact; near it they take bits as 1/scale.
struct operating_point {
    int64_t scale16 = 0;
    int64_t bits = 0;
};

std::vector<operating_point> operating_points(const std::vector<first_pass_picture>& pictures, const rate_model& model,
                                              const buffer_budget& budget)
{
    const std::vector<int64_t> qualities = planned_qualities(pictures);
    const int64_t lowest = log2_256(scale16_min), highest = log2_256(scale16_max);
    int64_t others = 0;
    for (const first_pass_picture& picture : pictures) others += picture.other_bits;
    const int64_t slice_total = std::max<int64_t>(1, budget.total_bits - others);
    // the scale of picture j at the quality 2^(level / 256) times its own
    const auto scale_log = [&](size_t j, int64_t level) {
        return std::clamp(log2_256(qualities[j]) - log2_256(16) + level, lowest, highest);
    };
    const auto bits_at = [&](size_t j, int64_t level) {
        const int64_t from = log2_256(std::max(pictures[j].scale16, scale16_min));
        const int32_t exponent16 = model.exponent16[picture_kind(pictures, j)];
        return power_of_two(log2_256(pictures[j].slice_bits) + (from - scale_log(j, level)) * exponent16 / 16);
    };
    // the coarsest level that still spends the total (bits fall as it rises)
    int64_t low = -(int64_t{24} << 8), high = int64_t{24} << 8;
    while (high - low > 1) {
        const int64_t middle = low + (high - low) / 2;
        __int128 total = 0;
        for (size_t j = 0; j < pictures.size(); ++j) total += bits_at(j, middle);
        (total >= slice_total ? low : high) = middle;
    }
    std::vector<operating_point> points(pictures.size());
    for (size_t j = 0; j < pictures.size(); ++j) {
        points[j].scale16 = std::clamp<int64_t>(power_of_two(scale_log(j, low)), scale16_min, scale16_max);
        points[j].bits = bits_at_scale(pictures[j].slice_bits, std::max(pictures[j].scale16, scale16_min),
                                       points[j].scale16, model.exponent16[picture_kind(pictures, j)]);
    }
    return points;
}

std::vector<corridor_point> corridor(const std::vector<first_pass_picture>& pictures,
                                     const std::vector<int64_t>& complexities, const buffer_budget& budget)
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
    const std::vector<int64_t> qualities = planned_qualities(pictures);
    for (int64_t i = 1; i <= count; ++i) {
        const first_pass_picture& picture = pictures[static_cast<size_t>(i - 1)];
        const int64_t quality256 = qualities[static_cast<size_t>(i - 1)];
        const int64_t weight = std::max<int64_t>(1, complexities[static_cast<size_t>(i - 1)] * 4096 / quality256);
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

int picture_kind(const std::vector<first_pass_picture>& pictures, size_t j)
{
    const int type = pictures[j].picture_type;
    if (type == picture_type_i) return 0;
    if (type != picture_type_b) return 1;
    return j > 0 && pictures[j - 1].picture_type == picture_type_b ? 3 : 2;
}

rate_model fit_rate_model(const std::vector<first_pass_picture>& pictures, int32_t row_steepness256)
{
    rate_model model;
    // the last P picture's logs, the sums of the changes' products and squares
    int64_t last_bits = 0, last_scale = -1;
    __int128 products = 0, squares = 0, bit_squares = 0;
    for (size_t j = 0; j < pictures.size(); ++j) {
        if (picture_kind(pictures, j) != 1) continue;
        const int64_t bits = log2_256(pictures[j].slice_bits);
        const int64_t scale = log2_256(std::max(pictures[j].scale16, scale16_min));
        if (last_scale >= 0) {
            const int64_t change = scale - last_scale, bits_change = bits - last_bits;
            products += static_cast<__int128>(bits_change) * change;
            squares += static_cast<__int128>(change) * change;
            bit_squares += static_cast<__int128>(bits_change) * bits_change;
        }
        last_bits = bits;
        last_scale = scale;
    }
    // Too little change to say anything (less than a quarter of a doubling,
    // all changes together), or bits that change for other reasons than the
    // scale (content: the scale explains less than half of their changes'
    // variance): as 1/scale.
    if (squares < (256 / 4) * (256 / 4) || 2 * products * products < squares * bit_squares) return model;
    const __int128 most = std::clamp<int32_t>(row_steepness256 / 16, 16, 64);
    model.exponent16[1] = static_cast<int32_t>(std::clamp<__int128>(-16 * products / squares, 16, most));
    return model;
}

int64_t bits_at_scale(int64_t bits, int64_t from_scale16, int64_t to_scale16, int32_t exponent16)
{
    if (exponent16 == 16) {
        return std::max<int64_t>(1, static_cast<int64_t>(static_cast<__int128>(bits) * from_scale16 /
                                                         std::max<int64_t>(1, to_scale16)));
    }
    const int64_t change = (log2_256(from_scale16) - log2_256(to_scale16)) * exponent16 / 16;
    return change == 0 ? std::max<int64_t>(1, bits) : power_of_two(log2_256(bits) + change);
}

int64_t scale_for_bits(int64_t scale16, int64_t from_bits, int64_t to_bits, int32_t exponent16)
{
    if (exponent16 == 16) {
        return static_cast<int64_t>(static_cast<__int128>(scale16) * from_bits / std::max<int64_t>(1, to_bits));
    }
    const int64_t change = (log2_256(from_bits) - log2_256(to_bits)) * 16 / std::max(exponent16, 1);
    return change == 0 ? std::max<int64_t>(1, scale16) : power_of_two(log2_256(scale16) + change);
}

std::vector<picture_target> plan_two_pass(const std::vector<first_pass_picture>& pictures,
                                          const buffer_budget& budget)
{
    return plan_two_pass(pictures, budget, fit_rate_model(pictures));
}

std::vector<picture_target> plan_two_pass(const std::vector<first_pass_picture>& pictures,
                                          const buffer_budget& budget, const rate_model& model)
{
    if (pictures.empty()) return {};
    const std::vector<operating_point> points_at_one_quality = operating_points(pictures, model, budget);
    std::vector<int64_t> complexities(pictures.size());
    for (size_t j = 0; j < pictures.size(); ++j) {
        // (as 1/scale every point gives the first pass's own bits times scale)
        const bool inverse = model.exponent16[picture_kind(pictures, j)] == 16;
        complexities[j] = inverse ? pass_complexity(pictures[j])
                                  : std::max<int64_t>(16, points_at_one_quality[j].bits * points_at_one_quality[j].scale16);
    }
    const std::vector<corridor_point> points = corridor(pictures, complexities, budget);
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
        const operating_point& point = points_at_one_quality[static_cast<size_t>(j)];
        target.complexity = complexities[static_cast<size_t>(j)];
        target.exponent16 = model.exponent16[picture_kind(pictures, static_cast<size_t>(j))];
        const int64_t scale16 = target.exponent16 == 16
                                    ? target.complexity / target.slice_bits
                                    : scale_for_bits(point.scale16, point.bits, target.slice_bits, target.exponent16);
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
