// The rate-aware path of block match type 2: candidate costs, the mode of
// each predicted macroblock and the pruning of its levels.
#include "decisions/rate_aware_decision.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

#include "bitstream/code_lengths.h"
#include "bitstream/vlc_tables.h"
#include "decisions/predicted_macroblock.h"
#include "job/encoder_state.h"
#include "kernels/kernel_table.h"
#include "motion/distortion.h"
#include "motion/rate_aware_search.h"

namespace kavel::coder {

namespace {

// lambda16 per quant_scale, for I and P pictures: 0.7 q for absolute
// differences, 1.75 q^2 for squared ones (the step of the non-intra levels is
// 2q). B pictures, which nothing predicts from, take 2.9 times as much; intra
// levels 0.4 times as much. Found on the BD-rate of the test sequences.
constexpr std::array<int16_t, 32> absolute_lambdas = [] {
    std::array<int16_t, 32> table{};
    for (int q = 1; q < 32; ++q) table[static_cast<size_t>(q)] = static_cast<int16_t>(11 * q);
    return table;
}();
constexpr std::array<int32_t, 32> squared_lambdas = [] {
    std::array<int32_t, 32> table{};
    for (int q = 1; q < 32; ++q) table[static_cast<size_t>(q)] = 28 * q * q;
    return table;
}();
constexpr int b_picture_percent = 286;
// Under -b the rate control sets the quantizers, and the control file's coarser
// B quant_scale already raises their lambda by q^2: there every picture type
// takes 0.4 times the table's (about 0.7 q^2 for squared errors), which gave
// 0.4 to 1.6 dB more luma PSNR at the same rate than the fixed quantizers'
// lambdas on each of eight test sequences (natural and animation, 352x288 at
// 1150 kbit/s, 768x576 and 720x528 at 4000 kbit/s).
constexpr int constant_rate_percent = 40;
constexpr int intra_level_percent = 40;

// Bits of the DC codes of six blocks and of macroblock_type, about.
constexpr int intra_bits = 24;
// macroblock_type lengths of B macroblocks: forward, backward, interpolated.
constexpr int forward_type_bits = 4;
constexpr int backward_type_bits = 3;
constexpr int interpolated_type_bits = 2;

std::vector<uint8_t> component_bit_table(int r_size)
{
    const int reach = 32 << r_size;
    std::vector<uint8_t> bits(static_cast<size_t>(2 * reach + 1));
    for (int delta = -reach; delta <= reach; ++delta) {
        bits[static_cast<size_t>(delta + reach)] = static_cast<uint8_t>(bitstream::motion_component_bits(delta, r_size));
    }
    return bits;
}

void add_candidates(motion::rate_aware_request& request, motion_vector left, const candidate_source& source,
                    int columns, int rows, int column, int row, int full_pel)
{
    request.candidates[static_cast<size_t>(request.candidate_count++)] = left;
    request.candidate_count += field_candidates(source, columns, rows, column, row, full_pel,
                                                request.candidates.data() + request.candidate_count);
}

motion::rate_aware_request make_request(const encoder_state& state, const uint8_t* reference, int x, int y,
                                        int r_size, int full_pel, motion_vector predictor,
                                        const std::vector<uint8_t>& bits, int lambda16)
{
    motion::rate_aware_request request;
    motion::search_request& area = request.area;
    area.current = state.row_strip->luminance.data() + x;
    area.reference = reference;
    area.padded_width = state.padded_width;
    area.padded_height = state.padded_height;
    area.x = x;
    area.y = y;
    area.r_size = r_size;
    area.full_pel = full_pel;
    area.error_criterion = state.mode.error_criterion;
    request.predictor = predictor;
    request.lambda16 = lambda16;
    request.rate = {bits.data(), r_size};
    return request;
}

// Whether a vector (the predictor of a skipped B macroblock) keeps the prediction inside the plane.
bool admissible(const encoder_state& state, motion_vector mv, int x, int y, int full_pel)
{
    const int scale = full_pel ? 1 : 2;
    return mv.horizontal >= -scale * x && mv.horizontal <= scale * (state.padded_width - 16 - x) &&
           mv.vertical >= -scale * y && mv.vertical <= scale * (state.padded_height - 16 - y);
}

uint32_t single_error(const encoder_state& state, const uint8_t* plane, int x, int y, motion_vector mv, int full_pel)
{
    const int32_t offset = static_cast<int32_t>(y) * state.padded_width + x;
    return motion::block_error(state.row_strip->luminance.data() + x, plane + offset, state.padded_width, mv.horizontal,
                               mv.vertical, full_pel, state.mode.error_criterion);
}

uint32_t pair_error(const encoder_state& state, int x, int y, motion_vector forward, motion_vector backward)
{
    const int32_t offset = static_cast<int32_t>(y) * state.padded_width + x;
    return motion::bidirectional_error(state.row_strip->luminance.data() + x, state.row_references.older->luminance.data() + offset,
                                       state.row_references.newer->luminance.data() + offset, state.padded_width, forward,
                                       state.picture.full_pel_forward_vector, backward,
                                       state.picture.full_pel_backward_vector, state.mode.error_criterion);
}

motion_vector in_half_pels(motion_vector mv, int full_pel)
{
    if (!full_pel) return mv;
    return {static_cast<int16_t>(2 * mv.horizontal), static_cast<int16_t>(2 * mv.vertical)};
}

void choose_p(encoder_state& state, int x, int y, int lambda16, uint32_t intra)
{
    rate_aware_state& rate = state.rate_aware;
    const picture_params& picture = state.picture;
    const int columns = state.padded_width / 16, rows = state.padded_height / 16;
    const int column = x / 16, row = y / 16;

    motion::rate_aware_request request =
        make_request(state, state.row_references.older->luminance.data(), x, y, picture.forward_r_size,
                     picture.full_pel_forward_vector, state.forward_mv_pred, rate.forward_bits, lambda16);
    const candidate_source source = p_source(*rate.older_field, rate.frame_number);
    add_candidates(request, rate.row.left_forward, source, columns, rows, column, row, picture.full_pel_forward_vector);
    request.wide = true;
    const motion::rate_aware_result searched = motion::rate_aware_search(request);
    rate.row.left_forward = searched.mv;

    // Without coefficients the zero vector is a skip: weighed at one bit.
    const uint32_t zero_cost = motion::rate_cost(searched.zero_error, lambda16, 1);
    const uint32_t searched_cost = searched.cost + static_cast<uint32_t>(lambda16);
    const p_choice choice = decide_rate_aware_p(zero_cost, searched_cost, intra);
    state.mb_mode = choice == p_choice::intra ? macroblock_mode::intra : macroblock_mode::forward;
    state.forward_mv = choice == p_choice::searched ? searched.mv : motion_vector{};
    if (!rate.newer_field->vectors.empty()) {
        rate.newer_field->vectors[static_cast<size_t>(row * columns + column)] =
            in_half_pels(state.forward_mv, picture.full_pel_forward_vector);
    }
}

void choose_b(encoder_state& state, int x, int y, int lambda16, uint32_t intra, macroblock_mode previous_mode)
{
    rate_aware_state& rate = state.rate_aware;
    const picture_params& picture = state.picture;
    const int columns = state.padded_width / 16, rows = state.padded_height / 16;
    const int column = x / 16, row = y / 16;
    const int full_f = picture.full_pel_forward_vector, full_b = picture.full_pel_backward_vector;

    // The skip candidate: the previous macroblock's mode with the predictors.
    std::array<uint32_t, 5> costs{};
    const bool last = x + 16 >= state.padded_width;
    bool skip_allowed = x > 0 && previous_mode != macroblock_mode::intra;
    if (skip_allowed) {
        const bool uses_f = previous_mode != macroblock_mode::backward;
        const bool uses_b = previous_mode != macroblock_mode::forward;
        skip_allowed = (!uses_f || admissible(state, state.forward_mv_pred, x, y, full_f)) &&
                       (!uses_b || admissible(state, state.backward_mv_pred, x, y, full_b));
        if (skip_allowed) {
            uint32_t error = 0;
            int type_bits = interpolated_type_bits + 4;
            if (previous_mode == macroblock_mode::forward) {
                error = single_error(state, state.row_references.older->luminance.data(), x, y, state.forward_mv_pred, full_f);
                type_bits = forward_type_bits + 2;
            } else if (previous_mode == macroblock_mode::backward) {
                error = single_error(state, state.row_references.newer->luminance.data(), x, y, state.backward_mv_pred, full_b);
                type_bits = backward_type_bits + 2;
            } else {
                error = pair_error(state, x, y, state.forward_mv_pred, state.backward_mv_pred);
            }
            // The last macroblock of a slice is always written, and so are those
            // that would reuse a whole-pel vector.
            const bool written = last || skip_reuses_full_pel_vector(picture, previous_mode);
            costs[static_cast<size_t>(b_choice::skip)] = motion::rate_cost(error, lambda16, written ? type_bits : 0);
        }
    }

    candidate_source forward_source, backward_source;
    b_sources(*rate.newer_field, *rate.older_field, rate.frame_number, forward_source, backward_source);
    motion::rate_aware_request forward_request =
        make_request(state, state.row_references.older->luminance.data(), x, y, picture.forward_r_size, full_f,
                     state.forward_mv_pred, rate.forward_bits, lambda16);
    add_candidates(forward_request, rate.row.left_forward, forward_source, columns, rows, column, row, full_f);
    const motion::rate_aware_result forward = motion::rate_aware_search(forward_request);
    motion::rate_aware_request backward_request =
        make_request(state, state.row_references.newer->luminance.data(), x, y, picture.backward_r_size, full_b,
                     state.backward_mv_pred, rate.backward_bits, lambda16);
    add_candidates(backward_request, rate.row.left_backward, backward_source, columns, rows, column, row, full_b);
    const motion::rate_aware_result backward = motion::rate_aware_search(backward_request);
    rate.row.left_forward = forward.mv;
    rate.row.left_backward = backward.mv;

    const int lambda = lambda16;
    costs[static_cast<size_t>(b_choice::forward)] = forward.cost + static_cast<uint32_t>(lambda * forward_type_bits);
    costs[static_cast<size_t>(b_choice::backward)] = backward.cost + static_cast<uint32_t>(lambda * backward_type_bits);
    motion::pair_request pair;
    pair.forward_area = forward_request.area;
    pair.backward_area = backward_request.area;
    pair.forward_predictor = state.forward_mv_pred;
    pair.backward_predictor = state.backward_mv_pred;
    pair.forward_rate = forward_request.rate;
    pair.backward_rate = backward_request.rate;
    pair.lambda16 = lambda;
    // The pair of the two searches; refined only where it already competes with
    // a single direction, which keeps the cost of the refinement small.
    pair.rounds = 0;
    motion::pair_result interpolated = motion::refine_pair(pair, forward.mv, backward.mv);
    if (interpolated.cost <= std::min(costs[static_cast<size_t>(b_choice::forward)],
                                      costs[static_cast<size_t>(b_choice::backward)])) {
        pair.rounds = 1;
        interpolated = motion::refine_pair(pair, forward.mv, backward.mv);
    }
    costs[static_cast<size_t>(b_choice::interpolated)] =
        interpolated.cost + static_cast<uint32_t>(lambda * interpolated_type_bits);
    costs[static_cast<size_t>(b_choice::intra)] = intra;

    state.forward_mv = state.forward_mv_pred;
    state.backward_mv = state.backward_mv_pred;
    switch (decide_rate_aware_b(costs, skip_allowed)) {
        case b_choice::skip:
            state.mb_mode = previous_mode;
            break;
        case b_choice::forward:
            state.mb_mode = macroblock_mode::forward;
            state.forward_mv = forward.mv;
            break;
        case b_choice::backward:
            state.mb_mode = macroblock_mode::backward;
            state.backward_mv = backward.mv;
            break;
        case b_choice::interpolated:
            state.mb_mode = macroblock_mode::interpolated;
            state.forward_mv = interpolated.forward_mv;
            state.backward_mv = interpolated.backward_mv;
            break;
        case b_choice::intra:
            state.mb_mode = macroblock_mode::intra;
            break;
    }
}

// The squared reconstruction error of a coefficient at one level.
int64_t level_error(int coefficient, int level, int weight, int quant_scale)
{
    if (level == 0) return int64_t{coefficient} * coefficient;
    int magnitude = ((2 * std::abs(level) + 1) * weight * quant_scale) >> 4;
    if ((magnitude & 1) == 0 && magnitude != 0) --magnitude;
    const int64_t difference = std::abs(coefficient) - magnitude;
    return difference * difference;
}

// The same for an intra AC level.
int64_t intra_level_error(int coefficient, int level, int weight, int quant_scale)
{
    if (level == 0) return int64_t{coefficient} * coefficient;
    int magnitude = (std::abs(level) * weight * quant_scale) >> 3;
    if ((magnitude & 1) == 0 && magnitude != 0) --magnitude;
    const int64_t difference = std::abs(coefficient) - magnitude;
    return difference * difference;
}

}  // namespace

int lambda_absolute(int quant_scale)
{
    return absolute_lambdas[static_cast<size_t>(quant_scale)];
}

int lambda_squared(int quant_scale)
{
    return squared_lambdas[static_cast<size_t>(quant_scale)];
}

int intra_lambda(const encoder_state& state)
{
    return picture_lambda(state, true) * intra_level_percent / 100;
}

int picture_lambda(const encoder_state& state, bool squared)
{
    const int quant_scale = state.picture.quant_scale;
    const int lambda16 = squared ? lambda_squared(quant_scale) : lambda_absolute(quant_scale);
    if (state.mode.constant_rate) return lambda16 * constant_rate_percent / 100;
    return state.picture.picture_type == picture_type_b ? lambda16 * b_picture_percent / 100 : lambda16;
}

p_choice decide_rate_aware_p(uint32_t zero_cost, uint32_t searched_cost, uint32_t intra_cost)
{
    if (zero_cost <= searched_cost && zero_cost <= intra_cost) return p_choice::zero;
    return searched_cost <= intra_cost ? p_choice::searched : p_choice::intra;
}

b_choice decide_rate_aware_b(const std::array<uint32_t, 5>& costs, bool skip_allowed)
{
    size_t best = skip_allowed ? 0 : 1;
    for (size_t i = best + 1; i < costs.size(); ++i) {
        if (costs[i] < costs[best]) best = i;
    }
    return static_cast<b_choice>(best);
}

uint32_t intra_cost(uint32_t var, int lambda16)
{
    return motion::rate_cost(2 * var, lambda16, intra_bits);
}

motion_vector scale_vector(motion_vector mv, int distance, int span)
{
    const auto scale = [&](int value) {
        const int product = value * distance;
        const int magnitude = (2 * std::abs(product) + span) / (2 * span);
        return static_cast<int16_t>(product < 0 ? -magnitude : magnitude);
    };
    return {scale(mv.horizontal), scale(mv.vertical)};
}

candidate_source p_source(const vector_field& older_field, int32_t frame_number)
{
    const vector_field& field = older_field;  // of the picture's reference
    if (field.reference_frame < 0 || field.frame <= field.reference_frame) return {};
    return {&field, frame_number - field.frame, field.frame - field.reference_frame};
}

void b_sources(const vector_field& newer_field, const vector_field& older_field, int32_t frame_number,
               candidate_source& forward, candidate_source& backward)
{
    const vector_field& field = newer_field;
    forward = {};
    backward = {};
    if (field.reference_frame < 0 || field.reference_frame != older_field.frame ||
        field.frame <= field.reference_frame) {
        return;
    }
    const int span = field.frame - field.reference_frame;
    forward = {&field, frame_number - field.reference_frame, span};
    backward = {&field, frame_number - field.frame, span};
}

int field_candidates(const candidate_source& source, int columns, int rows, int column, int row, int full_pel,
                     motion_vector* out)
{
    if (!source.field || source.field->vectors.empty()) return 0;
    int count = 0;
    const int places[4][2] = {{0, 0}, {0, -1}, {1, -1}, {0, 1}};
    for (const auto& place : places) {
        const int c = column + place[0], r = row + place[1];
        if (c < 0 || c >= columns || r < 0 || r >= rows) continue;
        motion_vector mv = scale_vector(source.field->vectors[static_cast<size_t>(r * columns + c)], source.distance,
                                        source.span);
        if (full_pel) mv = {static_cast<int16_t>(mv.horizontal / 2), static_cast<int16_t>(mv.vertical / 2)};
        out[count++] = mv;
    }
    return count;
}

void start_vector_field(vector_field& field, const coding_mode& mode, int padded_width, int padded_height,
                        int picture_type, int32_t frame_number, const vector_field& older_field)
{
    if (!mode.vector_fields) return;
    const size_t count = static_cast<size_t>(padded_width / 16) * static_cast<size_t>(padded_height / 16);
    field.vectors.assign(count, motion_vector{});
    field.frame = frame_number;
    field.reference_frame = picture_type == picture_type_p ? older_field.frame : -1;
}

void start_rate_aware_picture(encoder_state& state)
{
    rate_aware_state& rate = state.rate_aware;
    const int type = state.picture.picture_type;
    if (type != picture_type_i) rate.forward_bits = component_bit_table(state.picture.forward_r_size);
    if (type == picture_type_b) rate.backward_bits = component_bit_table(state.picture.backward_r_size);
    rate.row = {};
}

void start_rate_aware_row(encoder_state& state)
{
    state.rate_aware.row = {};
}

void choose_rate_aware_mode(encoder_state& state, int x, int y, macroblock_mode previous_mode)
{
    const int lambda16 = picture_lambda(state, state.mode.error_criterion == motion::squared_criterion);
    const uint32_t var =
        motion::macroblock_variance(state.row_strip->luminance.data() + x, state.padded_width, state.mode.error_criterion);
    const uint32_t intra = intra_cost(var, lambda16);
    if (state.picture.picture_type == picture_type_p) {
        choose_p(state, x, y, lambda16, intra);
    } else {
        choose_b(state, x, y, lambda16, intra, previous_mode);
    }
}

namespace {

// What is left of a block: the bits of its coefficients and end_of_block (0
// when none is left; the DC of an intra block not counted), and the squared
// error they save against none.
struct block_outcome {
    int bits = 0;
    int64_t saved = 0;
};

// Level thresholding for both kinds of block: intra blocks keep their DC and
// have no dct_coeff_first, and their levels reconstruct without the half step.
block_outcome threshold(block& levels, const block& coefficients, const quant_matrix& weights, int quant_scale,
                        int lambda16, bool intra)
{
    uint64_t scan_mask = kernels::active().scan_nonzero_levels(levels);
    if (intra) scan_mask &= ~uint64_t{1};
    std::array<uint8_t, 64> scan_of;
    std::array<uint8_t, 64> raster_of;
    int count = 0;
    for (; scan_mask != 0; scan_mask &= scan_mask - 1) {
        const int scan = std::countr_zero(scan_mask);
        scan_of[static_cast<size_t>(count)] = static_cast<uint8_t>(scan);
        raster_of[static_cast<size_t>(count++)] = static_cast<uint8_t>(bitstream::zigzag[static_cast<size_t>(scan)]);
    }
    if (count == 0) return {};
    const auto bits_of = [&](int k, int level, int previous_scan) {
        const int run = scan_of[static_cast<size_t>(k)] - previous_scan - 1;
        return previous_scan < 0 ? bitstream::first_coefficient_bits(run, level)
                                 : bitstream::coefficient_bits(run, level);
    };
    const auto error_of = [&](size_t raster, int level) {
        return intra ? intra_level_error(coefficients[raster], level, weights[raster], quant_scale)
                     : level_error(coefficients[raster], level, weights[raster], quant_scale);
    };
    const int start = intra ? 0 : -1;  // scan position before the first level
    // Levels above 1 one step down where the shorter code pays for the error;
    // the runs stay as they are.
    for (int k = 0; k < count; ++k) {
        const size_t raster = raster_of[static_cast<size_t>(k)];
        const int level = levels[raster];
        if (level > -2 && level < 2) continue;
        const int previous_scan = k > 0 ? scan_of[static_cast<size_t>(k - 1)] : start;
        const int lower = level > 0 ? level - 1 : level + 1;
        const int saved_bits = bits_of(k, level, previous_scan) - bits_of(k, lower, previous_scan);
        if (saved_bits <= 0) continue;
        const int64_t added_error = error_of(raster, lower) - error_of(raster, level);
        if (16 * added_error < int64_t{lambda16} * saved_bits) levels[raster] = static_cast<int16_t>(lower);
    }
    // From the last level back, each level 1 against the bits it costs, given
    // the levels kept after it.
    int next = -1;  // index of the nearest kept level after k
    for (int k = count - 1; k >= 0; --k) {
        const size_t raster = raster_of[static_cast<size_t>(k)];
        const int level = levels[raster];
        if (level != 1 && level != -1) {
            next = k;
            continue;
        }
        const int previous_scan = k > 0 ? scan_of[static_cast<size_t>(k - 1)] : start;
        int saved_bits = bits_of(k, level, previous_scan);
        if (next >= 0) {
            const int next_level = levels[raster_of[static_cast<size_t>(next)]];
            saved_bits += bits_of(next, next_level, scan_of[static_cast<size_t>(k)]) -
                          bits_of(next, next_level, previous_scan);
        }
        const int64_t added_error = error_of(raster, 0) - error_of(raster, level);
        if (16 * added_error < int64_t{lambda16} * saved_bits) {
            levels[raster] = 0;
        } else {
            next = k;
        }
    }
    // What is left.
    block_outcome outcome;
    int previous_scan = start;
    for (int k = 0; k < count; ++k) {
        const size_t raster = raster_of[static_cast<size_t>(k)];
        const int level = levels[raster];
        if (level == 0) continue;
        outcome.bits += bits_of(k, level, previous_scan);
        outcome.saved += error_of(raster, 0) - error_of(raster, level);
        previous_scan = scan_of[static_cast<size_t>(k)];
    }
    if (previous_scan != start) outcome.bits += bitstream::end_of_block_vlc.length;
    return outcome;
}

}  // namespace

int threshold_levels(block& levels, const block& coefficients, const quant_matrix& weights, int quant_scale,
                     int lambda16)
{
    return threshold(levels, coefficients, weights, quant_scale, lambda16, false).bits;
}

void threshold_intra_levels(block& levels, const block& coefficients, const quant_matrix& weights, int quant_scale,
                            int lambda16)
{
    threshold(levels, coefficients, weights, quant_scale, lambda16, true);
}

int64_t error_saved(const block& levels, const block& coefficients, const quant_matrix& weights, int quant_scale)
{
    int64_t saved = 0;
    for (size_t i = 0; i < 64; ++i) {
        if (levels[i] == 0) continue;
        saved += level_error(coefficients[i], 0, weights[i], quant_scale) -
                 level_error(coefficients[i], levels[i], weights[i], quant_scale);
    }
    return saved;
}

int prune_levels(std::array<block, 6>& levels, const std::array<block, 6>& coefficients, const quant_matrix& weights,
                 int quant_scale, int lambda16, int cbp, int extra_bits)
{
    int64_t total_saved = 0;
    int total_bits = 0;
    for (size_t b = 0; b < 6; ++b) {
        const int bit = 1 << (5 - b);
        if (!(cbp & bit)) continue;
        const block_outcome left = threshold(levels[b], coefficients[b], weights, quant_scale, lambda16, false);
        const int bits = left.bits;
        const int64_t saved = left.saved;
        // A block pays when its error saving outweighs its bits and about one bit of the pattern.
        if (bits == 0 || 16 * saved < int64_t{lambda16} * (bits + 1)) {
            levels[b].fill(0);
            cbp &= ~bit;
            continue;
        }
        total_saved += saved;
        total_bits += bits;
    }
    if (cbp != 0) {
        const int bits = total_bits + bitstream::coded_block_pattern_bits(cbp) + extra_bits;
        if (16 * total_saved < int64_t{lambda16} * bits) {
            for (block& values : levels) values.fill(0);
            cbp = 0;
        }
    }
    return cbp;
}

}  // namespace kavel::coder
