// The search keeps one best vector by cost; the diamond moves while a neighbour
// is cheaper, a bounded number of times, so that the work per macroblock stays
// small and the same on every machine.
#include "motion/rate_aware_search.h"

#include <algorithm>

#include "motion/distortion.h"

namespace kavel::motion {

namespace {

constexpr int max_diamond_steps = 16;

struct cost_area {
    const kernels::kernel_table* kernels;
    const rate_aware_request* request;
    const uint8_t* reference_at_macroblock;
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
            s.reference + offset,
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
    const uint32_t error = block_error(*area.kernels, s.current, area.reference_at_macroblock, s.padded_width, h, v,
                                       s.full_pel, s.error_criterion);
    ++best.evaluations;
    const uint32_t cost = rate_cost(error, request.lambda16, request.rate.vector(mv, request.predictor));
    if (cost >= best.cost) return false;
    best.cost = cost;
    best.error = error;
    best.mv = mv;
    return true;
}

}  // namespace

rate_aware_result rate_aware_search(const rate_aware_request& request)
{
    const cost_area area = make_cost_area(request);
    const search_request& s = request.area;
    rate_aware_result best;
    best.zero_error = block_error(*area.kernels, s.current, area.reference_at_macroblock, s.padded_width, 0, 0,
                                  s.full_pel, s.error_criterion);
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

    if (request.wide) {
        for (int step = 8 << s.r_size; step >= (s.full_pel ? 1 : 2); step >>= 1) {
            const motion_vector centre = best.mv;
            for (int dv = -step; dv <= step; dv += step) {
                for (int dh = -step; dh <= step; dh += step) {
                    if (dh != 0 || dv != 0) consider(area, centre.horizontal + dh, centre.vertical + dv, best);
                }
            }
        }
    }

    // Whole-pel diamond: in half-pel units steps of 2, starting from the nearest
    // whole-pel position of the best candidate.
    const int step = s.full_pel ? 1 : 2;
    if (!s.full_pel && ((best.mv.horizontal | best.mv.vertical) & 1)) {
        consider(area, best.mv.horizontal & ~1, best.mv.vertical & ~1, best);
    }
    for (int n = 0; n < max_diamond_steps; ++n) {
        const motion_vector centre = best.mv;
        const int h = centre.horizontal, v = centre.vertical;
        consider(area, h - step, v, best);
        consider(area, h + step, v, best);
        consider(area, h, v - step, best);
        consider(area, h, v + step, best);
        if (best.mv == centre) break;
    }
    if (!s.full_pel) {
        const motion_vector centre = best.mv;
        for (int dv = -1; dv <= 1; ++dv) {
            for (int dh = -1; dh <= 1; ++dh) {
                if (dh != 0 || dv != 0) consider(area, centre.horizontal + dh, centre.vertical + dv, best);
            }
        }
    }
    return best;
}

}  // namespace kavel::motion
