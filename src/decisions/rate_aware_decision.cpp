// The rate-aware path of block match type 2: candidate costs and the mode of
// each predicted macroblock.
#include "decisions/rate_aware_decision.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <optional>
#include <utility>

#include "bitstream/code_lengths.h"
#include "bitstream/vlc_tables.h"
#include "decisions/macroblock_cost.h"
#include "decisions/predicted_macroblock.h"
#include "job/encoder_state.h"
#include "kernels/kernel_table.h"
#include "motion/distortion.h"
#include "motion/rate_aware_search.h"

namespace kavel::coder {

namespace {

// lambda16 per quant_scale, for I and P pictures: 0.7 q for absolute
// differences, 1.75 q^2 for squared ones (the step of the non-intra levels is
// 2q). B pictures, which nothing predicts from, take 1.5 times as much; intra
// levels 0.4 times as much. Found on the BD-rate of the test sequences, and
// measured again with the trellis and the macroblock costs on video-like ones
// (moving objects, noise, cuts): 0.5 to 2 times the squared lambda of I and P
// and 0.3 to 0.8 for intra levels moved BD-rate by less than 1 %. The B
// share matters on noisy detail: at 2.9 times, fine quantizers dropped
// nearly all of a B picture's residual (6 dB below its references, 4 % of
// their bits) while the references coded their noise; 1.5 times gained 13 %
// there and lost 0.4 % on the clean camera sequence (1 to 2.9 times tried).
// At quant_scale 1 and 2, where the noise is coarser than the step, B
// pictures take 1.25 times: 0.9 % more on the noisy zoom, 0.1 % less on the
// camera sequence (1 and 1.25 below 3 or below 2 tried).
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
constexpr int b_picture_percent = 150;
constexpr int fine_b_picture_percent = 125;
constexpr int finest_quant_scales = 2;
// Under -b the rate control sets the quantizers, and the control file's coarser
// B quant_scale already raises their lambda by q^2: there every picture type
// takes 0.4 times the table's (about 0.7 q^2 for squared errors), which gave
// 0.4 to 1.6 dB more luma PSNR at the same rate than the fixed quantizers'
// lambdas on each of eight test sequences (natural and animation, 352x288 at
// 1150 kbit/s, 768x576 and 720x528 at 4000 kbit/s).
constexpr int constant_rate_percent = 40;
// Noise takes more (up to 0.6 times the table's as noise256 rises): on the
// noisy zoom at 0.4 the levels kept much of the noise (at fixed quantizers
// with -b's coder the best mix of them gained 0.1 dB at 0.7). 0.7 gained as
// much at some rates but lost 0.35 dB at others (the plan settled at
// quant_scale 2 with the buffer full); on the animation and the camera
// sequences, which the gate leaves out, 0.7 lost up to 0.7 and 0.1 dB.
constexpr int noisy_constant_rate_percent = 60;
constexpr int intra_level_percent = 40;
// I pictures at quant_scale 1 and 2 weigh their levels at the full lambda:
// there the levels they keep below the share are mostly noise, which the
// pictures predicted from them cannot use (0.5 to 0.8 % fewer bits on the
// noisy zoom, 0.3 % on the camera sequence, level at 352x288 and on the
// animation). Up to quant_scale 3 the noisy zoom gained 1.4 % but the camera
// sequence at 352x288 lost 0.5 % (1.8 % by SSIM); 0.7 or 1.5 times gave less.
constexpr int fine_intra_picture_percent = 100;
constexpr int finest_intra_picture_scales = 2;

// Every whole-pel vector this near the diamond's end is tried (the diamond
// stops 3 to 4 pels from the cheapest vector on repeating artwork). BD-rate
// against ffmpeg's best on video-like sequences, against no window: 4 pels
// -4.7 % (camera), -28 % (animation), -0.2 % (noisy zoom); 6 pels 1.1 and 1.8
// % more than 4 for 11 to 21 % more time; 7 pels 0.2 and 1.2 % more again for
// 5 to 10 % more time.
constexpr int search_window_pels = 6;
// The window is left out where the diamond ends below 5/4 of the error the
// macroblock to the left came to and the window did not move that one's
// vector: there it would have moved 1 to 3 % of the vectors on the camera and
// noisy sequences (19 to 29 % on the animation, by little). 81 to 91 % of
// the windows are left out there (76 % on the animation), for 0.3 % (camera)
// and 0.9 % (animation) more bits at the same PSNR and a quarter to a third
// less time; at 3/2 the camera sequence lost 0.5 %, at 1 0.1 % with half of
// the windows left out.
constexpr int skip_window_percent = 125;
// Nor is there a window where the diamond ends below one level per pel (an
// error of 256, absolute or squared): on the animation sequence half of the
// windows still run there, on flat artwork, for 1 % of what all windows
// gained in cost; BD-rate unchanged on the three sequences (the camera and
// noisy ones have almost no such blocks), 5 to 7 % less time on the
// animation.
constexpr uint32_t flat_error = 256;

// Bits of the DC codes of six blocks and of macroblock_type, about.
constexpr int intra_bits = 24;
// macroblock_type lengths of B macroblocks: forward, backward, interpolated.
constexpr int forward_type_bits = 4;
constexpr int backward_type_bits = 3;
constexpr int interpolated_type_bits = 2;

// r_size runs from 0 to 6 (f_code 1 to 7).
constexpr int r_size_count = 7;

// Built once for every r_size: each row's decider took its picture's tables
// again, about 1.5 % of -m2's work.
const uint8_t* component_bit_table(int r_size)
{
    static const std::array<std::vector<uint8_t>, r_size_count> tables = [] {
        std::array<std::vector<uint8_t>, r_size_count> built;
        for (int r = 0; r < r_size_count; ++r) {
            const int reach = 32 << r;
            std::vector<uint8_t>& bits = built[static_cast<size_t>(r)];
            bits.resize(static_cast<size_t>(2 * reach + 1));
            for (int delta = -reach; delta <= reach; ++delta) {
                bits[static_cast<size_t>(delta + reach)] = static_cast<uint8_t>(bitstream::motion_component_bits(delta, r));
            }
        }
        return built;
    }();
    return tables.at(static_cast<size_t>(r_size)).data();
}

// The two directions of prediction, each with its reference picture, r_size,
// full-pel flag, predictor, bit table and the searched vector to the left.
enum class direction : int8_t { forward, backward };

// The search of one direction for the macroblock at (x, y): its area and
// predictor, and as candidates the vector to the left and those of the field.
motion::rate_aware_request make_request(const encoder_state& state, int x, int y, direction d,
                                        const candidate_source& source, int lambda16)
{
    const bool forward = d == direction::forward;
    const picture_params& picture = state.picture;
    const rate_aware_state& rate = state.rate_aware;
    motion::rate_aware_request request;
    motion::search_request& area = request.area;
    area.current = state.row_strip->luminance.data() + x;
    area.reference = (forward ? state.row_references.older : state.row_references.newer)->luminance.data();
    area.padded_width = state.padded_width;
    area.padded_height = state.padded_height;
    area.x = x;
    area.y = y;
    area.r_size = forward ? picture.forward_r_size : picture.backward_r_size;
    area.full_pel = forward ? picture.full_pel_forward_vector : picture.full_pel_backward_vector;
    area.error_criterion = state.mode.error_criterion;
    request.predictor = forward ? state.forward_mv_pred : state.backward_mv_pred;
    request.lambda16 = lambda16;
    request.window = search_window_pels;
    request.skip_window_below = forward ? window_skip_bound(rate.row.left_forward_error, rate.row.left_forward_moved)
                                        : window_skip_bound(rate.row.left_backward_error, rate.row.left_backward_moved);
    request.rate = {forward ? rate.forward_bits : rate.backward_bits, area.r_size};
    request.candidates[static_cast<size_t>(request.candidate_count++)] =
        forward ? rate.row.left_forward : rate.row.left_backward;
    request.candidate_count += field_candidates(source, place_of(state.padded_width, state.padded_height, x, y),
                                                area.full_pel, request.candidates.data() + request.candidate_count);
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
    const motion::reference_area reference{plane + offset, state.padded_width, full_pel};
    return motion::block_error(state.row_strip->luminance.data() + x, reference, mv.horizontal, mv.vertical,
                               state.mode.error_criterion);
}

uint32_t pair_error(const encoder_state& state, int x, int y, motion_vector forward, motion_vector backward)
{
    const int32_t offset = static_cast<int32_t>(y) * state.padded_width + x;
    const motion::reference_area older{state.row_references.older->luminance.data() + offset, state.padded_width,
                                       state.picture.full_pel_forward_vector};
    const motion::reference_area newer{state.row_references.newer->luminance.data() + offset, state.padded_width,
                                       state.picture.full_pel_backward_vector};
    return motion::bidirectional_error(state.row_strip->luminance.data() + x, older, forward, newer, backward,
                                       state.mode.error_criterion);
}

motion_vector in_half_pels(motion_vector mv, int full_pel)
{
    if (!full_pel) return mv;
    return {static_cast<int16_t>(2 * mv.horizontal), static_cast<int16_t>(2 * mv.vertical)};
}

// The candidates of a macroblock in the order that wins ties, with the cost the
// search estimated for each (error of the luminance prediction and the bits of
// the vectors and macroblock_type).
struct candidate_list {
    std::array<macroblock_candidate, 5> candidates;
    std::array<uint32_t, 5> estimates{};
    int count = 0;

    void add(const macroblock_candidate& candidate, uint32_t estimate)
    {
        candidates[static_cast<size_t>(count)] = candidate;
        estimates[static_cast<size_t>(count++)] = estimate;
    }
};

void choose_p(encoder_state& state, int x, int y, int lambda16, uint32_t intra, candidate_list& list)
{
    rate_aware_state& rate = state.rate_aware;

    motion::rate_aware_request request = make_request(state, x, y, direction::forward,
                                                      p_source(*rate.older_field, rate.frame_number), lambda16);
    const motion::rate_aware_result searched = motion::rate_aware_search(request);
    rate.row.left_forward = searched.mv;
    rate.row.left_forward_error = searched.error;
    rate.row.left_forward_moved = searched.window_moved;

    // Without coefficients the zero vector is a skip: weighed at one bit.
    const uint32_t zero_cost = motion::rate_cost(searched.zero_error, lambda16, 1);
    const uint32_t searched_cost = searched.cost + static_cast<uint32_t>(lambda16);
    list.add({macroblock_mode::forward, {}, {}}, zero_cost);
    if (searched.mv != motion_vector{}) list.add({macroblock_mode::forward, searched.mv, {}}, searched_cost);
    list.add({}, intra);
}

// The cost of skipping a B macroblock: the previous macroblock's mode with the
// predictors; none where it cannot be skipped (the slice's first macroblock,
// after an intra one, or a predictor leaving the plane).
std::optional<uint32_t> skip_cost(const encoder_state& state, int x, int y, int lambda16,
                                  macroblock_mode previous_mode)
{
    const picture_params& picture = state.picture;
    const int full_f = picture.full_pel_forward_vector, full_b = picture.full_pel_backward_vector;
    if (x == 0 || previous_mode == macroblock_mode::intra) return std::nullopt;
    const bool uses_f = previous_mode != macroblock_mode::backward;
    const bool uses_b = previous_mode != macroblock_mode::forward;
    if ((uses_f && !admissible(state, state.forward_mv_pred, x, y, full_f)) ||
        (uses_b && !admissible(state, state.backward_mv_pred, x, y, full_b))) {
        return std::nullopt;
    }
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
    const bool written = x + 16 >= state.padded_width || skip_reuses_full_pel_vector(picture, previous_mode);
    return motion::rate_cost(error, lambda16, written ? type_bits : 0);
}

// The interpolated pair from the two searches; refined only where it already
// competes with a single direction, which keeps the cost of the refinement small.
motion::pair_result interpolated_pair(const encoder_state& state, const motion::rate_aware_request& forward_request,
                                      const motion::rate_aware_request& backward_request,
                                      const motion::rate_aware_result& forward,
                                      const motion::rate_aware_result& backward, uint32_t best_single)
{
    motion::pair_request pair;
    pair.forward_area = forward_request.area;
    pair.backward_area = backward_request.area;
    pair.forward_predictor = state.forward_mv_pred;
    pair.backward_predictor = state.backward_mv_pred;
    pair.forward_rate = forward_request.rate;
    pair.backward_rate = backward_request.rate;
    pair.lambda16 = forward_request.lambda16;
    pair.rounds = 0;
    motion::pair_result interpolated = motion::refine_pair(pair, forward.mv, backward.mv);
    if (interpolated.cost <= best_single) {
        pair.rounds = 1;
        interpolated = motion::refine_pair(pair, interpolated);
    }
    // Each search alone can end far from a pair that only predicts as an
    // average: the still one is tried as well.
    pair.rounds = 0;
    const motion::pair_result still = motion::refine_pair(pair, {}, {});
    return still.cost < interpolated.cost ? still : interpolated;
}

void choose_b(encoder_state& state, const macroblock_at& at, int lambda16, uint32_t intra, candidate_list& list)
{
    const int x = at.x, y = at.y;
    const macroblock_mode previous_mode = at.previous_mode;
    rate_aware_state& rate = state.rate_aware;
    const std::optional<uint32_t> skip = skip_cost(state, x, y, lambda16, previous_mode);

    candidate_source forward_source, backward_source;
    b_sources(*rate.newer_field, *rate.older_field, rate.frame_number, forward_source, backward_source);
    const motion::rate_aware_request forward_request =
        make_request(state, x, y, direction::forward, forward_source, lambda16);
    const motion::rate_aware_result forward = motion::rate_aware_search(forward_request);
    const motion::rate_aware_request backward_request =
        make_request(state, x, y, direction::backward, backward_source, lambda16);
    const motion::rate_aware_result backward = motion::rate_aware_search(backward_request);
    rate.row.left_forward = forward.mv;
    rate.row.left_backward = backward.mv;
    rate.row.left_forward_error = forward.error;
    rate.row.left_forward_moved = forward.window_moved;
    rate.row.left_backward_error = backward.error;
    rate.row.left_backward_moved = backward.window_moved;

    const uint32_t forward_cost = forward.cost + static_cast<uint32_t>(lambda16 * forward_type_bits);
    const uint32_t backward_cost = backward.cost + static_cast<uint32_t>(lambda16 * backward_type_bits);
    const motion::pair_result interpolated = interpolated_pair(state, forward_request, backward_request, forward,
                                                               backward, std::min(forward_cost, backward_cost));
    if (skip) list.add({previous_mode, state.forward_mv_pred, state.backward_mv_pred}, *skip);
    list.add({macroblock_mode::forward, forward.mv, state.backward_mv_pred}, forward_cost);
    list.add({macroblock_mode::backward, state.forward_mv_pred, backward.mv}, backward_cost);
    list.add({macroblock_mode::interpolated, interpolated.forward_mv, interpolated.backward_mv},
             interpolated.cost + static_cast<uint32_t>(lambda16 * interpolated_type_bits));
    list.add({}, intra);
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
    const bool fine_i_picture = state.picture.picture_type == picture_type_i && !state.mode.constant_rate &&
                                state.picture.quant_scale <= finest_intra_picture_scales;
    return picture_lambda(state, true) * (fine_i_picture ? fine_intra_picture_percent : intra_level_percent) / 100;
}

int picture_lambda(const encoder_state& state, bool squared)
{
    const int quant_scale = state.picture.quant_scale;
    const int lambda16 = squared ? lambda_squared(quant_scale) : lambda_absolute(quant_scale);
    if (state.mode.constant_rate) {
        const int noise256 = state.row_references.noise256;
        const int percent = constant_rate_percent +
                            (noisy_constant_rate_percent - constant_rate_percent) * noise256 / 256;
        return lambda16 * percent / 100;
    }
    if (state.picture.picture_type != picture_type_b) return lambda16;
    return lambda16 * (quant_scale <= finest_quant_scales ? fine_b_picture_percent : b_picture_percent) / 100;
}

uint32_t window_skip_bound(uint32_t left_error, bool left_moved)
{
    if (left_moved) return flat_error;
    const uint64_t near_the_left = uint64_t{left_error} * skip_window_percent / 100 + 1;
    return static_cast<uint32_t>(std::clamp<uint64_t>(near_the_left, flat_error, UINT32_MAX));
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

int field_candidates(const candidate_source& source, const macroblock_place& place, int full_pel, motion_vector* out)
{
    if (!source.field || source.field->vectors.empty()) return 0;
    int count = 0;
    const int offsets[4][2] = {{0, 0}, {0, -1}, {1, -1}, {0, 1}};
    for (const auto& offset : offsets) {
        const int c = place.column + offset[0], r = place.row + offset[1];
        if (c < 0 || c >= place.columns || r < 0 || r >= place.rows) continue;
        motion_vector mv = scale_vector(source.field->vectors[static_cast<size_t>(r * place.columns + c)], source.distance,
                                        source.span);
        if (full_pel) mv = {static_cast<int16_t>(mv.horizontal / 2), static_cast<int16_t>(mv.vertical / 2)};
        out[count++] = mv;
    }
    return count;
}

void start_vector_field(vector_field& field, const coding_mode& mode, size_t macroblocks, int picture_type,
                        int32_t frame_number, const vector_field& older_field)
{
    if (!mode.vector_fields) return;
    field.vectors.assign(macroblocks, motion_vector{});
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

namespace {

// The candidate the search thinks best as it would be written, with the
// trellis; in P pictures the next one too when the search rates it within
// 30 % of the best (beyond that it won too seldom to pay its 11 % of the
// time), with the quantizer's levels, which the trellis makes cheaper still
// (inter ones): when that is cheaper it gets the trellis as well. The first
// of the cheapest wins. (Weighing all P candidates so, or two in B
// pictures, gave at most 0.5 % fewer bits on the test sequences for 15 to
// 50 % more time.) Returns the index of the chosen candidate's trial.
int weigh_candidates(encoder_state& state, const macroblock_at& at, const candidate_list& list, bool p,
                     candidate_trials& trials)
{
    const int squared_lambda16 = picture_lambda(state, true);
    const int intra_lambda16 = intra_lambda(state);
    const int kept_by_search = p ? 2 : 1;
    // By estimate, equal ones in list order: an insertion sort of at most
    // five, which std::stable_sort's buffer made cost 1.4 % of -m2's work.
    std::array<int, 5> order{};
    for (int i = 0; i < list.count; ++i) {
        int j = i;
        while (j > 0 && list.estimates[static_cast<size_t>(order[static_cast<size_t>(j - 1)])] >
                            list.estimates[static_cast<size_t>(i)]) {
            order[static_cast<size_t>(j)] = order[static_cast<size_t>(j - 1)];
            --j;
        }
        order[static_cast<size_t>(j)] = i;
    }
    const auto far_behind = [&](int k) {
        return uint64_t{list.estimates[static_cast<size_t>(order[static_cast<size_t>(k)])]} * 10 >
               uint64_t{list.estimates[static_cast<size_t>(order[0])]} * 13;
    };
    // whether two candidates' costs will be weighed against each other
    const bool compared = kept_by_search > 1 && list.count > 1 && !far_behind(1);
    int chosen_index = -1;
    for (int k = 0; k < std::min(kept_by_search, list.count); ++k) {
        const int i = order[static_cast<size_t>(k)];
        if (k > 0 && far_behind(k)) break;  // by the search's estimate
        const macroblock_candidate& candidate = list.candidates[static_cast<size_t>(i)];
        costed_macroblock& trial = trials[static_cast<size_t>(i)];
        const costing weights{squared_lambda16, intra_lambda16, k == 0, compared};
        if (candidate.mode == macroblock_mode::intra) {
            cost_intra(state, at, weights, trial);
        } else {
            cost_inter(state, at, weights, candidate, trial);
        }
        if (k > 0) {
            const costed_macroblock& leader = trials[static_cast<size_t>(chosen_index)];
            if (trial.cost > leader.cost || (trial.cost == leader.cost && i > chosen_index)) continue;
            trellis_macroblock(state, squared_lambda16, intra_lambda16, trial);
        }
        if (chosen_index < 0 || trial.cost < trials[static_cast<size_t>(chosen_index)].cost ||
            (trial.cost == trials[static_cast<size_t>(chosen_index)].cost && i < chosen_index)) {
            chosen_index = i;
        }
    }
    return chosen_index;
}

// The decider takes the chosen macroblock: its mode and vectors, the row's
// skip run and DC predictors, and a P picture's vector field.
void take_choice(encoder_state& state, const macroblock_at& at, bool p, const costed_macroblock& best)
{
    rate_aware_state& rate = state.rate_aware;
    const macroblock_candidate& chosen = best.candidate;
    state.mb_mode = chosen.mode;
    state.forward_mv = chosen.forward_mv;
    state.backward_mv = chosen.backward_mv;
    rate.row.skipped_run =
        decide_macroblock_header(state, at.x, at.y, best.cbp, at.previous_mode).skipped ? rate.row.skipped_run + 1 : 0;
    if (chosen.mode == macroblock_mode::intra) rate.row.dc_predictor = {best.levels[3][0], best.levels[4][0], best.levels[5][0]};
    if (p && !rate.newer_field->vectors.empty()) {
        const int columns = state.padded_width / 16;
        rate.newer_field->vectors[static_cast<size_t>((at.y / 16) * columns + at.x / 16)] =
            chosen.mode == macroblock_mode::intra ? motion_vector{}
                                                  : in_half_pels(chosen.forward_mv, state.picture.full_pel_forward_vector);
    }
}

}  // namespace

costed_macroblock& choose_rate_aware_mode(encoder_state& state, int x, int y, macroblock_mode previous_mode,
                                          candidate_trials& trials)
{
    const int lambda16 = picture_lambda(state, state.mode.error_criterion == motion::squared_criterion);
    const uint32_t var =
        motion::macroblock_variance(state.row_strip->luminance.data() + x, state.padded_width, state.mode.error_criterion);
    const uint32_t intra = intra_cost(var, lambda16);
    candidate_list list;
    const bool p = state.picture.picture_type == picture_type_p;
    const macroblock_at at{x, y, previous_mode};
    if (p) {
        choose_p(state, x, y, lambda16, intra, list);
    } else {
        choose_b(state, at, lambda16, intra, list);
    }
    costed_macroblock& best = trials[static_cast<size_t>(weigh_candidates(state, at, list, p, trials))];
    take_choice(state, at, p, best);
    return best;
}

namespace {

// The luminance error of a P or B macroblock's prediction and the bits of its
// macroblock_type and vector differences, when it has no coefficients and is written.
struct written_prediction {
    uint32_t error = 0;
    int bits = 0;
};

written_prediction prediction_without_coefficients(const encoder_state& state, int x, int y)
{
    const rate_aware_state& rate = state.rate_aware;
    const picture_params& picture = state.picture;
    const int full_f = picture.full_pel_forward_vector, full_b = picture.full_pel_backward_vector;
    const motion::vector_rate forward_rate{rate.forward_bits, picture.forward_r_size};
    written_prediction out;
    if (picture.picture_type == picture_type_p) {
        out.error = single_error(state, state.row_references.older->luminance.data(), x, y, state.forward_mv, full_f);
        out.bits = 3 + forward_rate.vector(state.forward_mv, state.forward_mv_pred);  // 001: forward, not coded
        return out;
    }
    const motion::vector_rate backward_rate{rate.backward_bits, picture.backward_r_size};
    switch (state.mb_mode) {
        case macroblock_mode::forward:
            out.error = single_error(state, state.row_references.older->luminance.data(), x, y, state.forward_mv, full_f);
            out.bits = forward_type_bits + forward_rate.vector(state.forward_mv, state.forward_mv_pred);
            break;
        case macroblock_mode::backward:
            out.error = single_error(state, state.row_references.newer->luminance.data(), x, y, state.backward_mv, full_b);
            out.bits = backward_type_bits + backward_rate.vector(state.backward_mv, state.backward_mv_pred);
            break;
        default:
            out.error = pair_error(state, x, y, state.forward_mv, state.backward_mv);
            out.bits = interpolated_type_bits + forward_rate.vector(state.forward_mv, state.forward_mv_pred) +
                       backward_rate.vector(state.backward_mv, state.backward_mv_pred);
            break;
    }
    return out;
}

}  // namespace

bool choose_budget_skip(encoder_state& state, int x, int y, macroblock_mode previous_mode)
{
    const picture_params& picture = state.picture;
    if (state.mb_mode == macroblock_mode::intra || decide_macroblock_header(state, x, y, 0, previous_mode).skipped) {
        return false;
    }
    const int lambda16 = picture_lambda(state, state.params->error_criterion == motion::squared_criterion);
    const auto cost = [&] {
        const written_prediction written = prediction_without_coefficients(state, x, y);
        const bool skipped = decide_macroblock_header(state, x, y, 0, previous_mode).skipped;
        return motion::rate_cost(written.error, lambda16, skipped ? 0 : written.bits);
    };
    struct candidate {
        macroblock_mode mode;
        motion_vector forward, backward;
    };
    const candidate searched{state.mb_mode, state.forward_mv, state.backward_mv};
    candidate best = searched;
    uint32_t best_cost = cost();
    const auto consider = [&](const candidate& c) {
        if (c.mode == macroblock_mode::intra) return;
        const bool uses_f = c.mode != macroblock_mode::backward;
        const bool uses_b = picture.picture_type == picture_type_b && c.mode != macroblock_mode::forward;
        if ((uses_f && !admissible(state, c.forward, x, y, picture.full_pel_forward_vector)) ||
            (uses_b && !admissible(state, c.backward, x, y, picture.full_pel_backward_vector))) {
            return;
        }
        state.mb_mode = c.mode;
        state.forward_mv = c.forward;
        state.backward_mv = c.backward;
        const uint32_t c_cost = cost();
        if (c_cost <= best_cost) {
            best = c;
            best_cost = c_cost;
        }
    };
    // The searched mode with the predictors (the shortest vector codes), and the
    // skip: in a P picture the zero vector, in a B picture the previous mode with them.
    if (picture.picture_type == picture_type_p) {
        consider({macroblock_mode::forward, state.forward_mv_pred, {}});
        consider({macroblock_mode::forward, {}, {}});
    } else {
        consider({searched.mode, state.forward_mv_pred, state.backward_mv_pred});
        if (x > 0) consider({previous_mode, state.forward_mv_pred, state.backward_mv_pred});
    }
    state.mb_mode = best.mode;
    state.forward_mv = best.forward;
    state.backward_mv = best.backward;
    return best.mode != searched.mode || best.forward != searched.forward || best.backward != searched.backward;
}

}  // namespace kavel::coder
