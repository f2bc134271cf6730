// Logarithmic and full-search block matching. A candidate is evaluated only when
// every reference pel its prediction reads, the extra half-pel column and line
// included, lies inside the padded reference plane; vectors are never clamped.
// Candidates are visited row by row, left to right, and replace the best only
// when strictly better, so among equal errors the first visited (and the zero
// vector before all) wins.
#include "motion/motion_search.h"

#include "motion/distortion.h"

namespace kavel::motion {

namespace {

// What every candidate of one search shares. The admissible vectors form a
// rectangle: in half pels x + (h >> 1) >= 0 and x + ((h + 1) >> 1) <= padded_width - 16
// come to -2x <= h <= 2 (padded_width - 16 - x), in whole pels to
// -x <= h <= padded_width - 16 - x; likewise for v.
struct search_area {
    const kernels::kernel_table* kernels;
    const uint8_t* current;
    const uint8_t* reference_at_macroblock;
    int stride;
    int full_pel;
    int error_criterion;
    int h_low, h_high;
    int v_low, v_high;

    bool admissible_h(int h) const { return h >= h_low && h <= h_high; }
    bool admissible_v(int v) const { return v >= v_low && v <= v_high; }

    uint32_t error(int h, int v) const
    {
        return block_error(*kernels, current, reference_at_macroblock, stride, h, v, full_pel, error_criterion);
    }
};

search_area make_area(const search_request& request)
{
    const int scale = request.full_pel ? 1 : 2;
    const int32_t offset = static_cast<int32_t>(request.y) * request.padded_width + request.x;
    return {&kernels::active(),
            request.current,
            request.reference + offset,
            request.padded_width,
            request.full_pel,
            request.error_criterion,
            -scale * request.x,
            scale * (request.padded_width - 16 - request.x),
            -scale * request.y,
            scale * (request.padded_height - 16 - request.y)};
}

// Only a strictly smaller error replaces the best, so the first of equals stays.
inline void consider(const search_area& area, int h, int v, search_result& result)
{
    const uint32_t error = area.error(h, v);
    ++result.evaluations;
    if (error < result.dmin) {
        result.dmin = error;
        result.mv = {static_cast<int16_t>(h), static_cast<int16_t>(v)};
    }
}

// The zero vector is always admissible; its error starts the search.
search_result start_search(const search_area& area)
{
    search_result result;
    result.d0 = area.error(0, 0);
    result.dmin = result.d0;
    return result;
}

// One pass or stage: the grid centre + (dh, dv), dh and dv from -range to +range
// in steps of `step`, without the centre, whose error is already dmin.
void search_grid(const search_area& area, int range, int step, search_result& result)
{
    const motion_vector centre = result.mv;
    for (int dv = -range; dv <= range; dv += step) {
        const int v = centre.vertical + dv;
        if (!area.admissible_v(v)) continue;
        for (int dh = -range; dh <= range; dh += step) {
            if (dh == 0 && dv == 0) continue;
            const int h = centre.horizontal + dh;
            if (!area.admissible_h(h)) continue;
            consider(area, h, v, result);
        }
    }
}

}  // namespace

search_result motion_search(const search_request& request)
{
    if (request.block_match == full_search_block_match) return full_search(request);
    return logarithmic_search(request);
}

search_result logarithmic_search(const search_request& request)
{
    const search_area area = make_area(request);
    search_result result = start_search(area);
    // Steps 8f down to 1 reach 16f - 1; in half pels the last stage is the
    // half-pel refinement.
    for (int step = 8 << request.r_size; step > 0; step >>= 1) search_grid(area, step, step, result);
    return result;
}

search_result full_search(const search_request& request)
{
    const search_area area = make_area(request);
    search_result result = start_search(area);
    const bool half_pels = !request.full_pel;
    // Half pels: every even vector within 16f - 2, then the eight neighbours of
    // the best at 1 half pel. Whole pels: one pass within 16f - 1.
    int range = (16 << request.r_size) - (half_pels ? 2 : 1);
    while (range > 0) {
        const int step = (half_pels && range > 1) ? 2 : 1;
        search_grid(area, range, step, result);
        range = (half_pels && range > 1) ? 1 : 0;
    }
    return result;
}

}  // namespace kavel::motion
