// Logarithmic and full-search block matching. A candidate is evaluated only when
// every reference pel its prediction reads, the extra half-pel column and line
// included, lies inside the padded reference plane; vectors are never clamped.
// Candidates are visited row by row, left to right, and replace the best only
// when strictly better, so among equal errors the first visited (and the zero
// vector before all) wins.
#include "motion/motion_search.h"

#include <algorithm>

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
    const uint8_t* plane_end;

    bool admissible_h(int h) const { return h >= h_low && h <= h_high; }
    bool admissible_v(int v) const { return v >= v_low && v <= v_high; }

    // The half flags select a kernel by index and never pass through memory.
    uint32_t error(int h, int v) const
    {
        int h_integer = h, v_integer = v, half = 0;
        if (!full_pel) {
            h_integer = h >> 1;
            v_integer = v >> 1;
            half = (h & 1) | ((v & 1) << 1);
        }
        const uint8_t* start = reference_at_macroblock + static_cast<int32_t>(v_integer * stride + h_integer);
        if (error_criterion == squared_criterion) {
            return kernels->ssd_block(current, {start, half & 1, half >> 1}, stride);
        }
        return kernels->sad[half](current, start, stride);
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
            scale * (request.padded_height - 16 - request.y),
            request.reference + static_cast<int32_t>(request.padded_width * request.padded_height)};
}

// Only a strictly smaller error replaces the best, so the first of equals stays.
inline void consider(uint32_t error, int h, int v, search_result& result)
{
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
            consider(area.error(h, v), h, v, result);
        }
    }
}

// The eight neighbours of the best vector at `step`, as search_grid(area,
// step, step) visits them. When all eight are admissible (they are, but near
// the borders) and the criterion is absolute, one kernel call gives the first
// smallest of their errors, which replaces the best exactly when one after
// the other the first strictly better of them would have: the whole-pel ones,
// or in half pels at step 1 the half-pel ones around a whole-pel centre
// (every stage before leaves the vector even).
// Neighbour k of the kernels at (dh, dv) x step.
constexpr int neighbour_dh[kernels::neighbour_count] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int neighbour_dv[kernels::neighbour_count] = {-1, -1, -1, 0, 0, 1, 1, 1};

// The best so far while stages run, in whole ints: a stage reads the vector it
// wrote as one value each (two 16-bit halves written apart and read back as
// one 32-bit value would stall store forwarding).
struct stage_state {
    int h = 0, v = 0;
    uint32_t dmin = 0;
    int evaluations = 0;
};

[[gnu::always_inline]] inline void search_neighbours(const search_area& area, int step, stage_state& state)
{
    const int h = state.h, v = state.v;
    const bool inside = area.admissible_h(h - step) && area.admissible_h(h + step) && area.admissible_v(v - step) &&
                        area.admissible_v(v + step);
    if (!inside || area.error_criterion == squared_criterion || (!area.full_pel && ((h | v) & 1))) {
        search_result result;
        result.dmin = state.dmin;
        result.mv = {static_cast<int16_t>(h), static_cast<int16_t>(v)};
        search_grid(area, step, step, result);
        state.h = result.mv.horizontal;
        state.v = result.mv.vertical;
        state.dmin = result.dmin;
        state.evaluations += result.evaluations;
        return;
    }
    // In half pels the centre is even, so the shifts are exact divisions.
    const int shift = area.full_pel ? 0 : 1;
    const uint8_t* centre = area.reference_at_macroblock + static_cast<int32_t>((v >> shift) * area.stride + (h >> shift));
    const uint32_t best =
        step < (1 << shift)
            ? area.kernels->sad_half_neighbours(area.current, centre, area.stride, state.dmin)
            : area.kernels->sad_neighbours(area.current, centre, area.stride, step >> shift, state.dmin);
    state.evaluations += kernels::neighbour_count;
    const uint32_t error = best & 0xffff;
    if (error < state.dmin) {
        const int k = static_cast<int>(best >> 16);
        state.dmin = error;
        state.h = h + neighbour_dh[k] * step;
        state.v = v + neighbour_dv[k] * step;
    }
}

// The stages at step, step / 2, ... down to last_step after the result so far.
void run_stages(const search_area& area, int step, int last_step, search_result& result)
{
    stage_state state{result.mv.horizontal, result.mv.vertical, result.dmin, 0};
    for (; step >= last_step; step >>= 1) search_neighbours(area, step, state);
    result.mv = {static_cast<int16_t>(state.h), static_cast<int16_t>(state.v)};
    result.dmin = state.dmin;
    result.evaluations += state.evaluations;
}

// The whole-pel pass of full search: every displacement (dh, dv) pels with
// |dh|, |dv| <= reach around the zero vector, as vectors (scale dh, scale dv),
// in the order of search_grid.
//
// A row of up to sixteen candidates is evaluated at once by a kernel that may
// stop summing a candidate once its error reaches the limit, dmin before the
// row, and that returns the first smallest error of the row. One after the
// other, the candidates of the row would leave the best with that error and
// candidate exactly when it is below dmin: dmin only falls along the row, and
// only a strictly smaller error replaces it. A reported value at or above the
// limit replaces nothing. So the search keeps the vector, error and count of
// evaluating every candidate in full, one after the other.
void whole_pel_pass(const search_area& area, int reach, int scale, search_result& result)
{
    const kernels::kernel_table& plain = kernels::table_for(simd_level::scalar);
    // Admissible displacements: the vector rectangle divided by the scale (its bounds are multiples of it).
    const int first_h = std::max(-reach, area.h_low / scale), last_h = std::min(reach, area.h_high / scale);
    const int first_v = std::max(-reach, area.v_low / scale), last_v = std::min(reach, area.v_high / scale);
    constexpr int row = kernels::candidate_row_length;
    for (int dv = first_v; dv <= last_v; ++dv) {
        const uint8_t* line = area.reference_at_macroblock + static_cast<int32_t>(dv * area.stride);
        for (int dh = first_h; dh <= last_h; dh += row) {
            const int count = std::min(row, last_h - dh + 1);
            // On the plane's last lines the kernel's reads beyond the candidates could leave it.
            const uint8_t* last_read = line + dh + 15 * area.stride + count + 14 + kernels::candidate_row_overread;
            const auto kernel = last_read < area.plane_end ? area.kernels->sad_row_best : plain.sad_row_best;
            // The zero vector's error d0 is never below dmin; it is only not counted.
            const uint32_t best = kernel(area.current, line + dh, area.stride, count, result.dmin);
            result.evaluations += count - (dv == 0 && dh <= 0 && dh + count > 0);
            const uint32_t error = best & 0xffff;
            if (error < result.dmin) {
                result.dmin = error;
                result.mv = {static_cast<int16_t>(scale * (dh + static_cast<int>(best >> 16))),
                             static_cast<int16_t>(scale * dv)};
            }
        }
    }
}

// The short search of a seeded logarithmic search, beside result, the search
// from zero. The seeds come from the picture's and its reference's motion, so
// they are kept within the range of the vectors; half-pel ones are tried as
// they are, and the stages (whose kernels want a whole-pel centre in half
// pels) start from the nearest whole-pel vector towards minus infinity.
void search_from_seeds(const search_area& area, const search_request& request, search_result& result)
{
    const int limit = (16 << request.r_size) - 1;
    search_area ranged = area;
    ranged.h_low = std::max(ranged.h_low, -limit);
    ranged.h_high = std::min(ranged.h_high, limit);
    ranged.v_low = std::max(ranged.v_low, -limit);
    ranged.v_high = std::min(ranged.v_high, limit);
    search_result seeded;
    seeded.dmin = result.d0;
    for (int i = 0; i < request.seed_count; ++i) {
        const motion_vector seed = request.seeds[static_cast<size_t>(i)];
        if (!ranged.admissible_h(seed.horizontal) || !ranged.admissible_v(seed.vertical)) continue;
        bool repeated = false;
        for (int j = 0; j < i; ++j) repeated |= request.seeds[static_cast<size_t>(j)] == seed;
        if (repeated) continue;
        // the search from zero's own vector: its error is known
        const bool found = seed == result.mv;
        consider(found ? result.dmin : ranged.error(seed.horizontal, seed.vertical), seed.horizontal, seed.vertical,
                 seeded);
    }
    // The neighbourhood agrees with the search from zero: around its vector the
    // short search rarely finds better, and it is half the cost of the seeds.
    if (seeded.mv == result.mv) {
        result.evaluations += seeded.evaluations;
        return;
    }
    const int whole = request.full_pel ? ~0 : ~1;
    search_result around = seeded;
    around.evaluations = 0;
    const motion_vector centre{static_cast<int16_t>(seeded.mv.horizontal & whole),
                               static_cast<int16_t>(seeded.mv.vertical & whole)};
    if (!(centre == seeded.mv)) {
        around.mv = centre;
        around.dmin = ranged.error(centre.horizontal, centre.vertical);
        ++around.evaluations;
    }
    run_stages(ranged, request.full_pel ? 1 : 2, 1, around);
    result.evaluations += seeded.evaluations + around.evaluations;
    if (around.dmin < seeded.dmin) {
        seeded.dmin = around.dmin;
        seeded.mv = around.mv;
    }
    if (seeded.dmin < result.dmin) {
        result.dmin = seeded.dmin;
        result.mv = seeded.mv;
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
    run_stages(area, 8 << request.r_size, 1, result);
    if (request.seed_count > 0) search_from_seeds(area, request, result);
    return result;
}

search_result full_search(const search_request& request)
{
    const search_area area = make_area(request);
    search_result result = start_search(area);
    // Half pels: every even vector within 16f - 2, then the eight neighbours of
    // the best at 1 half pel. Whole pels: one pass within 16f - 1.
    if (request.error_criterion == squared_criterion) {
        // Squared errors have only a plain row kernel, which is slower than the
        // table's block kernel one candidate after the other.
        if (request.full_pel) {
            search_grid(area, (16 << request.r_size) - 1, 1, result);
        } else {
            search_grid(area, (16 << request.r_size) - 2, 2, result);
            search_grid(area, 1, 1, result);
        }
        return result;
    }
    if (request.full_pel) {
        whole_pel_pass(area, (16 << request.r_size) - 1, 1, result);
    } else {
        whole_pel_pass(area, (8 << request.r_size) - 1, 2, result);
        run_stages(area, 1, 1, result);
    }
    return result;
}

}  // namespace kavel::motion
