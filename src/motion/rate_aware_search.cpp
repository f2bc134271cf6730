// The search keeps one best vector by cost; the diamond moves while a neighbour
// is cheaper, a bounded number of times, so that the work per macroblock stays
// small and the same on every machine.
#include "motion/rate_aware_search.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "motion/distortion.h"

namespace kavel::motion {

namespace {

// Searches for the vector, or pair of vectors, with the lowest cost, where rate_cost joins the
// prediction error with the rate of coding the vector against its predictor. A single-direction
// search starts from the zero vector, tries the predictor and the candidates, optionally runs wide
// stages, then walks a whole-pel diamond and ends with the half-pel neighbours. Every trial goes
// through consider, which updates one shared best, so each stage starts from what the previous one
// left. Pair refinement instead moves one vector at a time while the other stays fixed.
constexpr int max_diamond_steps = 16;

struct cost_area {
    const kernels::kernel_table* kernels;
    const rate_aware_request* request;
    reference_area reference;
    int h_low, h_high, v_low, v_high;

    bool admissible(int h, int v) const { return h >= h_low && h <= h_high && v >= v_low && v <= v_high; }
};

cost_area make_cost_area(const rate_aware_request& request)
{
    const search_request& s = request.area;
    const int scale = s.full_pel ? 1 : 2;
    const int limit = (16 << s.r_size) - 1;
    const int32_t offset = static_cast<int32_t>(s.y) * s.padded_width + s.x;
    return {&kernels::active(),
            &request,
            {s.reference + offset, s.padded_width, s.full_pel},
            std::max(-limit, -scale * s.x),
            std::min(limit, scale * (s.padded_width - 16 - s.x)),
            std::max(-limit, -scale * s.y),
            std::min(limit, scale * (s.padded_height - 16 - s.y))};
}

// Tries (h, v); true when it became the best.
bool consider(const cost_area& area, int h, int v, rate_aware_result& best)
{
    if (!area.admissible(h, v)) return false;
    const rate_aware_request& request = *area.request;
    const search_request& s = request.area;
    const motion_vector mv{static_cast<int16_t>(h), static_cast<int16_t>(v)};
    const uint32_t error = block_error(*area.kernels, s.current, area.reference, h, v, s.error_criterion);
    ++best.evaluations;
    const uint32_t cost = rate_cost(error, request.lambda16, request.rate.vector(mv, request.predictor));
    if (cost >= best.cost) return false;
    best.cost = cost;
    best.error = error;
    best.mv = mv;
    return true;
}

// The window around centre: every vector centre + (dh, dv), dh and dv from
// -reach to reach in steps of step (one pel), line by line, weighed as
// consider weighs them. Where every vector of a line is a whole-pel one whose
// line the kernels may read, their errors come from the candidate kernels, two
// lines at a time where both can and the error is the absolute one: an error
// at or above the limit, which a kernel may leave inexact, costs at least the
// best's cost (the limit is taken before the lines are weighed; the best only
// gets cheaper). Elsewhere the vectors are tried one by one.
struct window_lines {
    const cost_area* area;
    motion_vector centre;
    int reach, step;
    int first = 0, count = 0;  // the admissible columns: first + i * step
    bool by_kernel = false;    // the columns may go through the kernels
    int horizontal_bits[kernels::candidate_row_length]{};  // of each column's vector component
    int centre_column = -1;

    window_lines(const cost_area& a, motion_vector c, int window, int s) : area(&a), centre(c), reach(window * s), step(s)
    {
        const search_request& request = a.request->area;
        const int scale = request.full_pel ? 1 : 2;
        first = centre.horizontal - reach;
        if (first < a.h_low) first += (a.h_low - first + step - 1) / step * step;
        const int last = std::min(centre.horizontal + reach, a.h_high);
        count = first <= last ? (last - first) / step + 1 : 0;
        const bool whole_pel = request.full_pel || ((centre.horizontal | centre.vertical) & 1) == 0;
        const bool readable = request.x + last / scale + 16 + kernels::candidate_row_overread <= request.padded_width;
        by_kernel = whole_pel && readable && count > 0 && count <= kernels::candidate_row_length;
        if (!by_kernel) return;
        const rate_aware_request& r = *a.request;
        for (int i = 0; i < count; ++i) {
            horizontal_bits[i] = r.rate.component(first + i * step - r.predictor.horizontal);
            if (first + i * step == centre.horizontal) centre_column = i;
        }
    }

    // The admissible lines of the window in one call of the window kernel,
    // with each vector's bits as its cost beside the error: the first of the
    // cheapest below the best's cost is what weighing them in turn finds.
    // False (nothing done) for more lines than the kernel takes.
    bool whole_window(rate_aware_result& best) const
    {
        const rate_aware_request& request = *area->request;
        const search_request& s = request.area;
        int first_dv = -reach, last_dv = reach;
        while (first_dv <= reach && !measured(first_dv)) first_dv += step;
        while (last_dv >= first_dv && !measured(last_dv)) last_dv -= step;
        const int line_count = first_dv <= last_dv ? (last_dv - first_dv) / step + 1 : 0;
        if (line_count > 16) return false;
        if (line_count == 0) return true;  // none admissible: consider would try none
        uint32_t column_costs[kernels::candidate_row_length], line_costs[16];
        for (int i = 0; i < count; ++i) column_costs[i] = static_cast<uint32_t>(request.lambda16 * horizontal_bits[i]);
        for (int l = 0; l < line_count; ++l) {
            const int v = centre.vertical + first_dv + l * step;
            line_costs[l] = static_cast<uint32_t>(request.lambda16 * request.rate.component(v - request.predictor.vertical));
        }
        const bool centre_inside = centre_column >= 0 && first_dv <= 0 && last_dv >= 0;
        const int skip = centre_inside ? (-first_dv / step) * kernels::candidate_row_length + centre_column : -1;
        const kernels::window_choice choice =
            area->kernels->sad_window_best(s.current, start(first_dv), s.padded_width, count, line_count, column_costs,
                                           line_costs, best.cost, skip);
        best.evaluations += count * line_count - (centre_inside ? 1 : 0);
        if (choice.index < 0) return true;
        const int line = choice.index / kernels::candidate_row_length, column = choice.index % kernels::candidate_row_length;
        best.cost = choice.cost;
        best.error = choice.error;
        best.mv = {static_cast<int16_t>(first + column * step), static_cast<int16_t>(centre.vertical + first_dv + line * step)};
        return true;
    }

    bool measured(int dv) const
    {
        const int v = centre.vertical + dv;
        return by_kernel && v >= area->v_low && v <= area->v_high;
    }

    const uint8_t* start(int dv) const
    {
        const search_request& request = area->request->area;
        return split_vector(area->reference.at_macroblock, area->reference.stride, first, centre.vertical + dv,
                            request.full_pel)
            .start;
    }

    void one_by_one(int dv, rate_aware_result& best) const
    {
        for (int dh = -reach; dh <= reach; dh += step) {
            if (dh != 0 || dv != 0) consider(*area, centre.horizontal + dh, centre.vertical + dv, best);
        }
    }

    // The first of the cheapest below the best's cost becomes the best, as
    // weighing them in turn would make it: all costs first, then one choice.
    void weigh(int dv, const uint32_t* errors, uint32_t limit, rate_aware_result& best) const
    {
        best.evaluations += count - (dv == 0 && centre_column >= 0 ? 1 : 0);
        // mostly none is below the limit (where the kernel stopped early)
        bool any_below = false;
        for (int i = 0; i < count; ++i) any_below |= errors[i] < limit;
        if (!any_below) return;
        const rate_aware_request& request = *area->request;
        const int v = centre.vertical + dv;
        const int vertical_bits = request.rate.component(v - request.predictor.vertical);
        uint32_t costs[kernels::candidate_row_length];
        for (int i = 0; i < count; ++i) {
            const uint32_t cost = rate_cost(errors[i], request.lambda16, horizontal_bits[i] + vertical_bits);
            costs[i] = errors[i] >= limit ? UINT32_MAX : cost;
        }
        if (dv == 0 && centre_column >= 0) costs[centre_column] = UINT32_MAX;  // the centre is not part of the window
        int chosen = -1;
        uint32_t least = best.cost;
        for (int i = 0; i < count; ++i) {
            const bool cheaper = costs[i] < least;
            chosen = cheaper ? i : chosen;
            least = cheaper ? costs[i] : least;
        }
        if (chosen < 0) return;
        best.cost = least;
        best.error = errors[chosen];
        best.mv = {static_cast<int16_t>(first + chosen * step), static_cast<int16_t>(v)};
    }
};

// The eight half-pel neighbours of the best, in turn as consider tries them:
// around a whole-pel best with all eight admissible, their absolute errors
// from one kernel call (exact below the limit, as in the window).
void search_half_pel_neighbours(const cost_area& area, rate_aware_result& best)
{
    const rate_aware_request& request = *area.request;
    const search_request& s = request.area;
    const motion_vector centre = best.mv;
    const int h = centre.horizontal, v = centre.vertical;
    const bool whole_pel = ((h | v) & 1) == 0;
    if (!whole_pel || s.error_criterion == squared_criterion || !area.admissible(h - 1, v - 1) ||
        !area.admissible(h + 1, v + 1)) {
        for (int dv = -1; dv <= 1; ++dv) {
            for (int dh = -1; dh <= 1; ++dh) {
                if (dh != 0 || dv != 0) consider(area, h + dh, v + dv, best);
            }
        }
        return;
    }
    const uint32_t limit = best.cost / 16 + (best.cost % 16 != 0);
    uint32_t errors[kernels::neighbour_count];
    const uint8_t* at = split_vector(area.reference.at_macroblock, area.reference.stride, h, v, 0).start;
    area.kernels->sad_half_neighbour_errors(s.current, at, s.padded_width, limit, errors);
    int k = 0;
    for (int dv = -1; dv <= 1; ++dv) {
        for (int dh = -1; dh <= 1; ++dh) {
            if (dh == 0 && dv == 0) continue;
            const uint32_t error = errors[k++];
            ++best.evaluations;
            if (error >= limit) continue;
            const motion_vector mv{static_cast<int16_t>(h + dh), static_cast<int16_t>(v + dv)};
            const uint32_t cost = rate_cost(error, request.lambda16, request.rate.vector(mv, request.predictor));
            if (cost >= best.cost) continue;
            best.cost = cost;
            best.error = error;
            best.mv = mv;
        }
    }
}

void search_window(const cost_area& area, int window, int step, rate_aware_result& best)
{
    // Around the whole-pel vector nearest the best towards minus infinity: all
    // of the window then comes from the kernel, and whole-pel vectors around a
    // half-pel best were 2 % cheaper on the animation sequence than half-pel ones.
    const motion_vector centre{static_cast<int16_t>(best.mv.horizontal & ~(step - 1)),
                               static_cast<int16_t>(best.mv.vertical & ~(step - 1))};
    if (centre != best.mv) consider(area, centre.horizontal, centre.vertical, best);
    const window_lines lines(area, centre, window, step);
    const search_request& s = area.request->area;
    const bool absolute = s.error_criterion != squared_criterion;
    const kernels::candidate_row_kernel line_errors =
        absolute ? area.kernels->sad_candidate_row : area.kernels->ssd_candidate_row;
    const int stride = s.padded_width;
    if (absolute && lines.by_kernel && lines.whole_window(best)) return;
    for (int dv = -lines.reach; dv <= lines.reach; dv += step) {
        if (!lines.measured(dv)) {
            lines.one_by_one(dv, best);
            continue;
        }
        const uint32_t limit = best.cost / 16 + (best.cost % 16 != 0);
        uint32_t errors[kernels::candidate_row_length];
        line_errors(s.current, lines.start(dv), stride, lines.count, limit, errors);
        lines.weigh(dv, errors, limit, best);
    }
}

// The admissible rectangle of one direction (in its units), as make_cost_area.
struct vector_bounds {
    int h_low, h_high, v_low, v_high;
    bool admits(motion_vector mv) const
    {
        return mv.horizontal >= h_low && mv.horizontal <= h_high && mv.vertical >= v_low && mv.vertical <= v_high;
    }
};

// Computed per direction because the two may differ in r_size and full_pel.
vector_bounds bounds_of(const search_request& s)
{
    const int scale = s.full_pel ? 1 : 2;
    const int limit = (16 << s.r_size) - 1;
    return {std::max(-limit, -scale * s.x), std::min(limit, scale * (s.padded_width - 16 - s.x)),
            std::max(-limit, -scale * s.y), std::min(limit, scale * (s.padded_height - 16 - s.y))};
}

}  // namespace

pair_result refine_pair(const pair_request& request, motion_vector forward_mv, motion_vector backward_mv)
{
    pair_result first;
    first.forward_mv = forward_mv;
    first.backward_mv = backward_mv;
    const search_request& f = request.forward_area;
    const search_request& b = request.backward_area;
    const int32_t offset = static_cast<int32_t>(f.y) * f.padded_width + f.x;
    const reference_block forward =
        split_vector(f.reference + offset, f.padded_width, forward_mv.horizontal, forward_mv.vertical, f.full_pel);
    const reference_block backward =
        split_vector(b.reference + offset, b.padded_width, backward_mv.horizontal, backward_mv.vertical, b.full_pel);
    const kernels::kernel_table& table = kernels::active();
    first.error = f.error_criterion == squared_criterion ? table.ssd_bidirectional(f.current, forward, backward, f.padded_width)
                                                         : table.sad_bidirectional(f.current, forward, backward, f.padded_width);
    first.cost = rate_cost(first.error, request.lambda16,
                           request.forward_rate.vector(forward_mv, request.forward_predictor) +
                               request.backward_rate.vector(backward_mv, request.backward_predictor));
    return refine_pair(request, first);
}

// Each direction's four neighbours against the other direction's block and
// bits, which stay while that direction moves. (The four diagonal ones as well
// made -m2 about a tenth slower on the animation sequence and gained nothing:
// BD-rate the same to 0.1 % on the three test sequences.)
pair_result refine_pair(const pair_request& request, const pair_result& start)
{
    const kernels::kernel_table& table = kernels::active();
    const search_request& f = request.forward_area;
    const search_request& b = request.backward_area;
    const int32_t offset = static_cast<int32_t>(f.y) * f.padded_width + f.x;
    const vector_bounds forward_bounds = bounds_of(f), backward_bounds = bounds_of(b);
    const bool squared = f.error_criterion == squared_criterion;
    pair_result best = start;
    for (int round = 0; round < request.rounds; ++round) {
        bool moved = false;
        for (int direction = 0; direction < 2; ++direction) {
            const bool forward = direction == 0;
            const search_request& moving = forward ? f : b;
            const vector_bounds& bounds = forward ? forward_bounds : backward_bounds;
            const vector_rate& moving_rate = forward ? request.forward_rate : request.backward_rate;
            const motion_vector moving_predictor = forward ? request.forward_predictor : request.backward_predictor;
            const motion_vector centre = forward ? best.forward_mv : best.backward_mv;
            const motion_vector fixed_mv = forward ? best.backward_mv : best.forward_mv;
            const search_request& fixed_area = forward ? b : f;
            const reference_block fixed = split_vector(fixed_area.reference + offset, fixed_area.padded_width,
                                                       fixed_mv.horizontal, fixed_mv.vertical, fixed_area.full_pel);
            const int fixed_bits = forward ? request.backward_rate.vector(fixed_mv, request.backward_predictor)
                                           : request.forward_rate.vector(fixed_mv, request.forward_predictor);
            constexpr int neighbours[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
            for (const auto& neighbour : neighbours) {
                const motion_vector mv{static_cast<int16_t>(centre.horizontal + neighbour[0]),
                                       static_cast<int16_t>(centre.vertical + neighbour[1])};
                if (!bounds.admits(mv)) continue;
                const reference_block block = split_vector(moving.reference + offset, moving.padded_width,
                                                           mv.horizontal, mv.vertical, moving.full_pel);
                const reference_block& forward_block = forward ? block : fixed;
                const reference_block& backward_block = forward ? fixed : block;
                const uint32_t error =
                    squared ? table.ssd_bidirectional(f.current, forward_block, backward_block, f.padded_width)
                            : table.sad_bidirectional(f.current, forward_block, backward_block, f.padded_width);
                const uint32_t cost =
                    rate_cost(error, request.lambda16, moving_rate.vector(mv, moving_predictor) + fixed_bits);
                if (cost < best.cost) {
                    best = forward ? pair_result{mv, fixed_mv, error, cost} : pair_result{fixed_mv, mv, error, cost};
                    moved = true;
                }
            }
        }
        if (!moved) break;
    }
    return best;
}

rate_aware_result rate_aware_search(const rate_aware_request& request)
{
    const cost_area area = make_cost_area(request);
    const search_request& s = request.area;
    rate_aware_result best;
    best.zero_error = block_error(*area.kernels, s.current, area.reference, 0, 0, s.error_criterion);
    best.error = best.zero_error;
    best.cost = rate_cost(best.zero_error, request.lambda16, request.rate.vector({}, request.predictor));

    consider(area, request.predictor.horizontal, request.predictor.vertical, best);
    for (int i = 0; i < request.candidate_count; ++i) {
        const motion_vector c = request.candidates[static_cast<size_t>(i)];
        if (c == motion_vector{} || c == request.predictor) continue;
        bool seen = false;
        for (int j = 0; j < i; ++j) seen |= request.candidates[static_cast<size_t>(j)] == c;
        if (!seen) consider(area, c.horizontal, c.vertical, best);
    }

    // Whole-pel diamond: in half-pel units steps of 2, starting from the nearest
    // whole-pel position of the best candidate.
    const int step = s.full_pel ? 1 : 2;
    if (!s.full_pel && ((best.mv.horizontal | best.mv.vertical) & 1)) {
        consider(area, best.mv.horizontal & ~1, best.mv.vertical & ~1, best);
    }
    // The diamond's previous centre is not tried again from the new one: it
    // could not become the best once it no longer is.
    int came_from = -1;  // the neighbour that is the previous centre
    for (int n = 0; n < max_diamond_steps; ++n) {
        const motion_vector centre = best.mv;
        const int h = centre.horizontal, v = centre.vertical;
        const int neighbours[4][2] = {{h - step, v}, {h + step, v}, {h, v - step}, {h, v + step}};
        int moved_to = -1;
        for (int i = 0; i < 4; ++i) {
            if (i == came_from) continue;
            if (consider(area, neighbours[i][0], neighbours[i][1], best)) moved_to = i;
        }
        if (moved_to < 0) break;
        came_from = moved_to ^ 1;
    }
    if (request.window > 0 && best.error >= request.skip_window_below) {
        const motion_vector diamond_end = best.mv;
        search_window(area, request.window, step, best);
        best.window_moved = best.mv != diamond_end;
    }
    if (!s.full_pel) search_half_pel_neighbours(area, best);
    return best;
}

}  // namespace kavel::motion
