// The plain distortion kernels. One prediction formula serves every measure:
// the half-pel luminance prediction, sums of 9 and 10 bits rounded up.
#include <cstddef>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

inline int absolute_difference(int a, int b) { return a > b ? a - b : b - a; }

// The line is widened before the multiplication, so the product is formed in ptrdiff_t and not in
// int. Negative lines are allowed: the neighbour kernels step above their centre with them.
inline std::ptrdiff_t line_offset(int line, int stride) { return static_cast<std::ptrdiff_t>(line) * stride; }

// Prediction of the pel at a, with the half flags known at compile time.
template <int half_h, int half_v>
inline int predicted_pel(const uint8_t* a, int stride)
{
    // The four pels are summed and rounded once. Averaging two rounded pair averages would differ:
    // pels 1, 0, 0, 0 give (1 + 2) >> 2 = 0 here, but 1 if each pair were rounded up first.
    if constexpr (half_h && half_v) return (a[0] + a[1] + a[stride] + a[stride + 1] + 2) >> 2;
    if constexpr (half_h) return (a[0] + a[1] + 1) >> 1;
    if constexpr (half_v) return (a[0] + a[stride] + 1) >> 1;
    return a[0];
}

// The same with the flags of a reference block.
inline int predicted_pel(const reference_block& reference, int stride, std::ptrdiff_t offset)
{
    const uint8_t* a = reference.start + offset;
    // The case with both flags has to come first, as either single test below would also accept it
    // and drop one direction of the interpolation.
    if (reference.half_h && reference.half_v) return predicted_pel<1, 1>(a, stride);
    if (reference.half_h) return predicted_pel<1, 0>(a, stride);
    if (reference.half_v) return predicted_pel<0, 1>(a, stride);
    return predicted_pel<0, 0>(a, stride);
}

// Sum of absolute differences of a 16x16 block against one half-pel case. With half_h the
// reference is read one column beyond the block, with half_v one line below it, so those pels must
// be readable.
template <int half_h, int half_v>
uint32_t sad(const uint8_t* current, const uint8_t* reference, int stride)
{
    // 16 bits are enough: 256 pels of at most 255 give 65,280, so the narrowing cast in the loop
    // loses nothing.
    uint16_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        const uint8_t* a = reference + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            const int prediction = predicted_pel<half_h, half_v>(a + column, stride);
            sum = static_cast<uint16_t>(sum + absolute_difference(c[column], prediction));
        }
    }
    return sum;
}

// Whole-pel only: the reference is compared as it stands, without half flags. The sum is at most
// 64 x 255 = 16,320.
uint32_t sad_8x8(const uint8_t* current, const uint8_t* reference, int stride)
{
    uint32_t sum = 0;
    for (int line = 0; line < 8; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        const uint8_t* a = reference + line_offset(line, stride);
        for (int column = 0; column < 8; ++column) sum += static_cast<uint32_t>(absolute_difference(c[column], a[column]));
    }
    return sum;
}

// Sum of squared differences of a 16x16 block. The largest result, 256 x 255 x 255 = 16,646,400,
// fits easily in 32 bits. The half flags are tested anew for each pel, which gives the same
// predictions as the compile-time cases.
uint32_t ssd_block(const uint8_t* current, reference_block reference, int stride)
{
    uint32_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            const int32_t difference = c[column] - predicted_pel(reference, stride, line_offset(line, stride) + column);
            sum += static_cast<uint32_t>(difference * difference);
        }
    }
    return sum;
}

// Each direction is first rounded to a whole pel value, then the two are averaged, again rounding
// up: 10 and 11 give 11. Summing the unrounded pels of both directions would not always give the
// same result.
inline int interpolated_pel(const reference_block& forward, const reference_block& backward, int stride,
                            std::ptrdiff_t offset)
{
    return (predicted_pel(forward, stride, offset) + predicted_pel(backward, stride, offset) + 1) >> 1;
}

uint32_t sad_bidirectional(const uint8_t* current, reference_block forward, reference_block backward, int stride)
{
    uint32_t total = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        // A line adds at most 16 x 255 = 4,080, so its sum fits in 16 bits before it goes into the
        // 32-bit total.
        uint16_t line_sum = 0;
        for (int column = 0; column < 16; ++column) {
            const int prediction = interpolated_pel(forward, backward, stride, line_offset(line, stride) + column);
            line_sum = static_cast<uint16_t>(line_sum + absolute_difference(c[column], prediction));
        }
        total += line_sum;
    }
    return total;
}

uint32_t ssd_bidirectional(const uint8_t* current, reference_block forward, reference_block backward, int stride)
{
    uint32_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            const int32_t difference =
                c[column] - interpolated_pel(forward, backward, stride, line_offset(line, stride) + column);
            sum += static_cast<uint32_t>(difference * difference);
        }
    }
    return sum;
}

// Each output pel is the rounded mean of a 2x2 square, so count is the number of pels written, and
// 2 * count pels are read from both lines.
void halve_line(const uint8_t* upper, const uint8_t* lower, int count, uint8_t* out)
{
    for (int x = 0; x < count; ++x) {
        out[x] = static_cast<uint8_t>((upper[2 * x] + upper[2 * x + 1] + lower[2 * x] + lower[2 * x + 1] + 2) >> 2);
    }
}

uint32_t activity_8x8(const uint8_t* pels, int stride)
{
    uint32_t sum = 0;
    for (int line = 0; line < 8; ++line) {
        for (int column = 0; column < 8; ++column) sum += pels[line_offset(line, stride) + column];
    }
    // Adding half the divisor rounds the mean to the nearest value: a sum of 100 gives 132 / 64 =
    // 2, where plain division would give 1. variance_abs below truncates its mean instead, so the
    // two measures are not interchangeable.
    const int mean = static_cast<int>((sum + 32) / 64);
    uint32_t deviation = 0;
    for (int line = 0; line < 8; ++line) {
        for (int column = 0; column < 8; ++column) {
            deviation += static_cast<uint32_t>(absolute_difference(pels[line_offset(line, stride) + column], mean));
        }
    }
    return deviation;
}

// Sum of absolute deviations from the block's mean, in two passes because the mean must be known
// first. Both 16-bit sums are bounded by 256 x 255 = 65,280 and cannot wrap.
uint32_t variance_abs(const uint8_t* current, int stride)
{
    uint16_t s = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) s = static_cast<uint16_t>(s + c[column]);
    }
    // The mean of 256 pels is truncated: a sum of 511 gives 1. Rounding here would change the
    // deviations and so the result.
    const int mean = s >> 8;
    uint16_t deviation = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            deviation = static_cast<uint16_t>(deviation + absolute_difference(c[column], mean));
        }
    }
    return deviation;
}

// 256 times the variance, in one pass: the sum of squares less the squared sum over 256. With half
// the pels 0 and half 2, s is 256 and s2 is 512, so the result is 512 - 256 = 256. The square of s
// still fits in 32 unsigned bits, as 65,280 squared is 4,261,478,400.
uint32_t variance_sq(const uint8_t* current, int stride)
{
    uint32_t s = 0;
    uint32_t s2 = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            s += c[column];
            s2 += static_cast<uint32_t>(c[column]) * c[column];
        }
    }
    // s * s / 256 never exceeds s2 (Cauchy-Schwarz), so the difference cannot wrap.
    return s2 - ((s * s) >> 8);
}

// Each candidate on its own, stopping after the line that brings it to the limit.
void sad_candidate_row(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit,
                       uint32_t* errors)
{
    for (int i = 0; i < count; ++i) {
        uint32_t sum = 0;
        // An error below the limit is therefore exact, while one at or above it may cover just the
        // first lines and tells no more than that the limit was reached. A limit of 0 compares no
        // line and leaves the error 0.
        for (int line = 0; line < 16 && sum < limit; ++line) {
            const uint8_t* c = current + line_offset(line, stride);
            const uint8_t* a = reference + line_offset(line, stride) + i;
            for (int column = 0; column < 16; ++column) {
                sum += static_cast<uint32_t>(absolute_difference(c[column], a[column]));
            }
        }
        errors[i] = sum;
    }
}

window_choice sad_window_best(const uint8_t* current, const uint8_t* reference, int stride, int count, int lines,
                              const uint32_t* column_costs, const uint32_t* line_costs, uint32_t ceiling, int skip)
{
    window_choice best;
    // The ceiling is exclusive: a candidate has to cost less than it to be chosen.
    best.cost = ceiling;
    for (int line = 0; line < lines; ++line) {
        for (int i = 0; i < count; ++i) {
            // Positions are numbered with the fixed candidate_row_length, not with count, so an
            // index means the same place whatever the width of the window. The caller's skip uses
            // this numbering too, and a negative skip excludes nothing.
            const int index = line * candidate_row_length + i;
            if (index == skip) continue;
            const uint32_t error = sad<0, 0>(current, reference + line_offset(line, stride) + i, stride);
            // The error weighs 16 times against the two rates: an error of 100 with line cost 5
            // and column cost 3 costs 1,608.
            const uint32_t cost = 16 * error + line_costs[line] + column_costs[i];
            // The strict comparison keeps the first of equal costs in line order. The vector
            // kernel resolves ties the same way, so this must not become <=.
            if (cost < best.cost) best = {index, cost, error};
        }
    }
    // With no winner the ceiling must not be returned as if it were a cost. A cost of 0 then means
    // nothing by itself, so callers have to look at the sign of the index first.
    if (best.index < 0) best.cost = 0;
    return best;
}

// The squared counterpart of sad_candidate_row, with the same rule: below the limit an error is
// exact, otherwise it may be partial.
void ssd_candidate_row(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit,
                       uint32_t* errors)
{
    for (int i = 0; i < count; ++i) {
        uint32_t sum = 0;
        for (int line = 0; line < 16 && sum < limit; ++line) {
            const uint8_t* c = current + line_offset(line, stride);
            const uint8_t* a = reference + line_offset(line, stride) + i;
            for (int column = 0; column < 16; ++column) {
                const int32_t difference = c[column] - a[column];
                sum += static_cast<uint32_t>(difference * difference);
            }
        }
        errors[i] = sum;
    }
}

// The first smallest of eight errors, in the form of the neighbour kernels.
uint32_t first_smallest(const uint32_t* errors)
{
    int best = 0;
    for (int k = 1; k < neighbour_count; ++k) {
        // Strictly less, so the earlier of two equal errors wins.
        if (errors[k] < errors[best]) best = k;
    }
    return best_neighbour(errors[best], best);
}

// One candidate after the other, in the order of neighbour_count's comment,
// in full: exact whatever the limit.
uint32_t sad_neighbours(const uint8_t* current, const uint8_t* centre, int stride, int step, uint32_t)
{
    uint32_t errors[neighbour_count];
    int k = 0;
    for (int dv = -1; dv <= 1; ++dv) {
        for (int dh = -1; dh <= 1; ++dh) {
            // The centre takes no slot, since k advances just for the positions compared. The
            // slots run above left, above, above right, left, right, below left, below, below
            // right.
            if (dh == 0 && dv == 0) continue;
            // The step is in whole pels and applies to both directions: with step 2, the above
            // right candidate starts two lines up and two pels to the right of centre.
            errors[k++] = sad<0, 0>(current, centre + line_offset(dv * step, stride) + dh * step, stride);
        }
    }
    return first_smallest(errors);
}

// Half-pel vector component -1 starts one pel before centre with the half flag set, +1 at centre.
void sad_half_neighbour_errors(const uint8_t* current, const uint8_t* centre, int stride, uint32_t,
                               uint32_t* errors)
{
    using kernel = uint32_t (*)(const uint8_t*, const uint8_t*, int);
    // Indexed by the horizontal flag plus twice the vertical one, the same order as table.sad.
    static constexpr kernel by_half[4] = {sad<0, 0>, sad<1, 0>, sad<0, 1>, sad<1, 1>};
    int k = 0;
    for (int dv = -1; dv <= 1; ++dv) {
        for (int dh = -1; dh <= 1; ++dh) {
            if (dh == 0 && dv == 0) continue;
            const uint8_t* start = centre + line_offset(dv < 0 ? -1 : 0, stride) + (dh < 0 ? -1 : 0);
            // The & 1 turns both -1 and +1 into a set flag. For dh = -1, dv = 0 the index is 1 and
            // start is centre - 1, so each prediction averages a pel with its left neighbour.
            errors[k++] = by_half[(dh & 1) + 2 * (dv & 1)](current, start, stride);
        }
    }
}

uint32_t sad_half_neighbours(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit)
{
    uint32_t errors[neighbour_count];
    sad_half_neighbour_errors(current, centre, stride, limit, errors);
    return first_smallest(errors);
}

// Each candidate on its own, stopping after the line that brings it to the
// limit; the first smallest of them.
uint32_t sad_row_best(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit)
{
    // count must lie between 1 and candidate_row_length. The errors are written into this fixed
    // array, and a count of 0 would report candidate 0 with error 0.
    uint32_t errors[candidate_row_length] = {};
    sad_candidate_row(current, reference, stride, count, limit, errors);
    int best = 0;
    // If some candidate stays below the limit, the winner is exact, as stopped ones hold at least
    // the limit. If all reach it, partial sums are compared and the winner need not be the true
    // best.
    for (int i = 1; i < count; ++i) {
        if (errors[i] < errors[best]) best = i;
    }
    return best_neighbour(errors[best], best);
}

}  // namespace

// The AVX2 function replaces just some of these entries, so this one has to run before it; run
// afterwards, it would put the plain kernels back.
void add_distortion_plain(kernel_table& table)
{
    table.sad[0] = sad<0, 0>;
    table.sad[1] = sad<1, 0>;
    table.sad[2] = sad<0, 1>;
    table.sad[3] = sad<1, 1>;
    table.ssd_block = ssd_block;
    table.sad_bidirectional = sad_bidirectional;
    table.ssd_bidirectional = ssd_bidirectional;
    table.variance_abs = variance_abs;
    table.variance_sq = variance_sq;
    table.activity_8x8 = activity_8x8;
    table.halve_line = halve_line;
    table.sad_candidate_row = sad_candidate_row;
    table.sad_window_best = sad_window_best;
    table.ssd_candidate_row = ssd_candidate_row;
    table.sad_neighbours = sad_neighbours;
    table.sad_half_neighbours = sad_half_neighbours;
    table.sad_half_neighbour_errors = sad_half_neighbour_errors;
    table.sad_row_best = sad_row_best;
    table.sad_8x8 = sad_8x8;
}

}  // namespace kavel::kernels
