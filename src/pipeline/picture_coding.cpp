// Coding of one picture: mode choice, transform, quantization, writing and
// reconstruction of each macroblock, and the per-macroblock console lines.
#include "pipeline/picture_coding.h"

#include <algorithm>
#include <cstdio>

#include "bitstream/macroblock_coding.h"
#include "bitstream/stream_headers.h"
#include "decisions/coded_levels.h"
#include "decisions/predicted_macroblock.h"
#include "decisions/rate_aware_decision.h"
#include "input/strip_loader.h"
#include "motion/mode_decision.h"
#include "motion/rate_aware_search.h"
#include "transform/forward_dct.h"
#include "transform/inverse_dct.h"
#include "transform/macroblock_prediction.h"
#include "transform/quantizer.h"
#include "transform/zero_blocks.h"

namespace kavel::coder {

namespace {

// Where block b of a macroblock lies, and the line stride there.
struct strip_area {
    uint8_t* start;
    int stride;
};

// Blocks 0..3 are the luminance quarters in raster order, 4 Cb, 5 Cr; the
// chrominance lines are half as long as the luminance ones.
strip_area block_area(uint8_t* luminance, uint8_t* cb, uint8_t* cr, int luminance_stride, int b)
{
    if (b < 4) return {luminance + 8 * (b / 2) * luminance_stride + 8 * (b % 2), luminance_stride};
    return {b == 4 ? cb : cr, luminance_stride / 2};
}

// Block b of the macroblock at column x of the strip.
strip_area block_in_strip(strip_buffers& strip, int padded_width, int b, int x)
{
    return block_area(strip.luminance.data() + x, strip.cb.data() + x / 2, strip.cr.data() + x / 2, padded_width, b);
}

// Block b of the macroblock at (x, y) of a picture store (its lines are as long as the strip's).
strip_area block_in_store(frame_store& store, int padded_width, int b, int x, int y)
{
    const ptrdiff_t luminance = static_cast<ptrdiff_t>(y) * padded_width + x;
    const ptrdiff_t chroma = static_cast<ptrdiff_t>(padded_width) * y / 4 + x / 2;
    return block_area(store.luminance.data() + luminance, store.cb.data() + chroma, store.cr.data() + chroma,
                      padded_width, b);
}

// A macroblock's mode and the vectors its prediction uses.
struct macroblock_prediction {
    macroblock_mode mode = macroblock_mode::intra;
    motion_vector forward_mv, backward_mv;
};

// Block b's part of the macroblock prediction: 16 x 16 luminance, then 8 x 8 Cb and Cr.
strip_area block_in_prediction(uint8_t* prediction, int b)
{
    return block_area(prediction, prediction + transform::prediction_cb_offset,
                      prediction + transform::prediction_cr_offset, 16, b);
}

// Where the macroblock at (x, y) lies in the two reference pictures, and its vectors.
transform::macroblock_references references_of(const picture_references& pictures, int padded_width,
                                               const picture_params& picture, const macroblock_prediction& mb, int x,
                                               int y)
{
    transform::macroblock_references references;
    const ptrdiff_t luminance = static_cast<ptrdiff_t>(y) * padded_width + x;
    const ptrdiff_t chroma = static_cast<ptrdiff_t>(padded_width) * y / 4 + x / 2;
    references.forward[0] = pictures.older->luminance.data() + luminance;
    references.forward[1] = pictures.older->cb.data() + chroma;
    references.forward[2] = pictures.older->cr.data() + chroma;
    references.backward[0] = pictures.newer->luminance.data() + luminance;
    references.backward[1] = pictures.newer->cb.data() + chroma;
    references.backward[2] = pictures.newer->cr.data() + chroma;
    references.luminance_stride = padded_width;
    references.forward_mv = mb.forward_mv;
    references.full_pel_forward = picture.full_pel_forward_vector;
    references.backward_mv = mb.backward_mv;
    references.full_pel_backward = picture.full_pel_backward_vector;
    references.use_forward = mb.mode != macroblock_mode::backward;
    references.use_backward = mb.mode != macroblock_mode::forward;
    return references;
}

// Under a constant rate the logarithmic search also starts from the vectors
// around the macroblock (rates that low buy finer quantizers with better
// predictions): the left macroblock's searched ones, known within the row, and
// the field of the reference picture, complete within the reach of the row's
// vectors, so that rows are still analysed apart.
struct row_seeds {
    bool known = false;  // false at the row's first macroblock
    motion_vector forward, backward;
};

// One row's analysis: what it reads, what its picture asks for, and what it
// carries from one macroblock to the next.
struct row_analysis {
    const encoder_state& job;
    const row_task& task;
    row_scratch& scratch;
    analysed_row& row;
    encoder_state* decider;  // the rate-aware decisions' state, also for a picture shown again
    // a P or B picture shown again (every macroblock at its cheapest); or, where
    // its budget needs them, the rate-aware level and skip decisions after the
    // search of block match type 0 or 1; levels the rate-aware way (by either)
    bool standstill, budget, rate_aware_levels;
    macroblock_mode previous_mode;
    row_seeds seeds;
    int quant_in_effect;  // the quantizer a decoder holds after the macroblocks so far
};

void add_seeds(const row_analysis& a, int x, motion::mode_request& request)
{
    const picture_params& picture = a.task.picture;
    const picture_references& references = a.task.references;
    if (a.seeds.known) {
        request.forward_seeds[0] = a.seeds.forward;
        request.backward_seeds[0] = a.seeds.backward;
        request.forward_seed_count = request.backward_seed_count = 1;
    }
    candidate_source forward_source, backward_source;
    if (picture.picture_type == picture_type_p) {
        forward_source = p_source(*references.older_field, references.frame_number);
    } else {
        b_sources(*references.newer_field, *references.older_field, references.frame_number, forward_source,
                  backward_source);
    }
    const macroblock_place place = place_of(a.job.padded_width, a.job.padded_height, x, a.task.y);
    request.forward_seed_count += field_candidates(forward_source, place, picture.full_pel_forward_vector,
                                                   request.forward_seeds.data() + request.forward_seed_count);
    request.backward_seed_count += field_candidates(backward_source, place, picture.full_pel_backward_vector,
                                                    request.backward_seeds.data() + request.backward_seed_count);
}

// The mode and searched vectors of the searches of block match types 0 and 1.
// B predictors only choose the vector of the direction a mode leaves unused,
// which the writer fills in; zero ones do here.
macroblock_prediction choose_mode(row_analysis& a, int x)
{
    const encoder_state& job = a.job;
    const picture_params& picture = a.task.picture;
    const picture_references& references = a.task.references;
    const int y = a.task.y;
    macroblock_prediction mb;
    motion::mode_request request;
    request.current = a.scratch.strip.luminance.data() + x;
    request.older_luminance = references.older->luminance.data();
    request.newer_luminance = references.newer->luminance.data();
    request.padded_width = job.padded_width;
    request.padded_height = job.padded_height;
    request.x = x;
    request.y = y;
    request.picture = picture;
    request.block_match = job.mode.search;
    request.error_criterion = job.mode.error_criterion;
    request.verbosity = job.params->verbosity;
    request.lines = job.params->verbosity >= 3 ? &a.row.decision_lines : nullptr;
    const bool seeded = job.mode.seeded_search;
    motion::mode_decision* const kept =
        references.searches ? references.searches + (y / 16) * (job.padded_width / 16) + x / 16 : nullptr;
    motion::mode_decision decision;
    if (kept && references.searches_known) {
        decision = *kept;
    } else {
        if (seeded) add_seeds(a, x, request);
        decision = picture.picture_type == picture_type_p ? motion::estimate_motion_p(request)
                                                          : motion::estimate_motion_b(request);
        if (kept) *kept = decision;
    }
    mb.mode = decision.mode;
    mb.forward_mv = decision.forward_mv;
    if (picture.picture_type == picture_type_b) mb.backward_mv = decision.backward_mv;
    a.seeds = {true, decision.searched_forward, decision.searched_backward};
    // A P picture's field (its own, as newer_field) takes the searched vector in half pels.
    if (seeded && picture.picture_type == picture_type_p) {
        const motion_vector mv = decision.searched_forward;
        const int scale = picture.full_pel_forward_vector ? 2 : 1;
        references.newer_field->vectors[static_cast<size_t>((y / 16) * (job.padded_width / 16) + x / 16)] = {
            static_cast<int16_t>(scale * mv.horizontal), static_cast<int16_t>(scale * mv.vertical)};
    }
    return mb;
}

// The trellis over the levels and the cheapest coded-block pattern; the bits a macroblock without
// coefficients saves besides its pattern: its header when it can then be
// skipped, else the longer P macroblock_type without coefficients (counted negative).
int prune(const row_analysis& a, int x, std::array<block, 6>& levels, const std::array<block, 6>& coefficients, int cbp)
{
    const encoder_state& state = *a.decider;
    const bool p = state.picture.picture_type == picture_type_p;
    const macroblock_header without = decide_macroblock_header(state, x, a.task.y, 0, a.previous_mode);
    const int extra_bits = without.skipped ? (p ? 3 : 5) : (p ? -2 : 0);
    const level_costing costs{state.non_intra_matrix, state.picture.quant_scale, picture_lambda(state, true)};
    return choose_coded_levels(levels, coefficients, costs, cbp, extra_bits);
}

// The searched mode as the decider (and the writer) sees it: a B macroblock's
// unused direction at its predictor.
macroblock_prediction as_decided(encoder_state& decider, const picture_params& picture, macroblock_prediction mb)
{
    if (mb.mode == macroblock_mode::intra) return mb;
    const bool b_picture = picture.picture_type == picture_type_b;
    if (b_picture && mb.mode == macroblock_mode::backward) mb.forward_mv = decider.forward_mv_pred;
    if (b_picture && mb.mode == macroblock_mode::forward) mb.backward_mv = decider.backward_mv_pred;
    decider.mb_mode = mb.mode;
    decider.forward_mv = mb.forward_mv;
    decider.backward_mv = mb.backward_mv;
    return mb;
}

// Block match type 2: the decider's copy of the job, picture, references and
// predictors at the start of the row.
void start_decider(encoder_state& decider, const encoder_state& job, const row_task& task, const strip_buffers& strip)
{
    const picture_references& references = task.references;
    decider.params = job.params;
    decider.mode = job.mode;
    decider.horizontal_size = job.horizontal_size;
    decider.vertical_size = job.vertical_size;
    decider.padded_width = job.padded_width;
    decider.padded_height = job.padded_height;
    decider.intra_matrix = job.intra_matrix;
    decider.non_intra_matrix = job.non_intra_matrix;
    decider.picture = task.picture;
    decider.row_strip = &strip;
    decider.row_references = references;
    decider.rate_aware.older_field = references.older_field;
    decider.rate_aware.newer_field = references.newer_field;
    decider.rate_aware.frame_number = references.frame_number;
    decider.forward_mv_pred = task.start.forward_mv_pred;
    decider.backward_mv_pred = task.start.backward_mv_pred;
    start_rate_aware_picture(decider);
    start_rate_aware_row(decider);
}

// The cheapest macroblock of a P or B picture: no coefficients, and in a P picture the
// zero vector, in a B picture the previous macroblock's prediction (a skip wherever
// the position allows; at the start of a slice the forward zero vector).
void stand_still(encoder_state& state, macroblock_mode previous_mode)
{
    if (state.picture.picture_type == picture_type_b && previous_mode != macroblock_mode::intra) {
        state.mb_mode = previous_mode;
        state.forward_mv = state.forward_mv_pred;
        state.backward_mv = state.backward_mv_pred;
    } else {
        state.mb_mode = macroblock_mode::forward;
        state.forward_mv = {};
        state.backward_mv = {};
    }
}

// Asks for the chrominance a prediction near the zero vector reads while the
// search runs: only the prediction reads those planes, so they would otherwise
// come from memory just when the prediction needs them. Lines y / 2 - 2 to
// y / 2 + 9 at column x / 2, within the planes.
void prefetch_chrominance(const frame_store& store, int padded_width, int x, int y)
{
    const int chroma_stride = padded_width / 2;
    const int lines = static_cast<int>(store.cb.size()) / chroma_stride;
    for (int line = std::max(0, y / 2 - 2); line < std::min(lines, y / 2 + 10); ++line) {
        const size_t at = static_cast<size_t>(line) * static_cast<size_t>(chroma_stride) + static_cast<size_t>(x / 2);
        __builtin_prefetch(store.cb.data() + at);
        __builtin_prefetch(store.cr.data() + at);
    }
}

// The mode and vectors of the macroblock at x: the cheapest one for a picture
// shown again, or that of the searches (the rate-aware choice: analyse_macroblock).
macroblock_prediction decide_mode(row_analysis& a, int x)
{
    const picture_references& references = a.task.references;
    const int type = a.task.picture.picture_type;
    if (type == picture_type_i) return {};
    if (a.standstill) {
        encoder_state& decider = *a.decider;
        stand_still(decider, a.previous_mode);
        return {decider.mb_mode, decider.forward_mv, decider.backward_mv};
    }
    prefetch_chrominance(*references.older, a.job.padded_width, x, a.task.y);
    if (type == picture_type_b) prefetch_chrominance(*references.newer, a.job.padded_width, x, a.task.y);
    const macroblock_prediction mb = choose_mode(a, x);
    return a.budget ? as_decided(*a.decider, a.task.picture, mb) : mb;
}

// The levels of the macroblock's blocks and its coded_block_pattern (that of
// the non-intra blocks with levels). prediction: that of a non-intra
// macroblock; coefficients: those the rate-aware level decisions start from.
int quantize_macroblock(row_analysis& a, int x, bool intra, uint8_t* prediction, std::array<block, 6>& levels,
                        std::array<block, 6>& coefficients)
{
    const encoder_state& job = a.job;
    const int quant_scale = a.task.picture.quant_scale;
    const bool rate_aware_levels = a.rate_aware_levels;
    // Blocks that provably quantize to zero skip the transform (the rate-aware
    // decision wants every block's coefficients).
    const bool may_skip = !intra && !rate_aware_levels;
    const transform::zero_block_limits& zero_limits = a.scratch.zero_limits;  // the row's (analyse_row)
    // The luminance blocks two at a time, side by side: which are zero (bit b).
    int zero_luminance = 0;
    if (may_skip) {
        for (int b = 0; b < 4; b += 2) {
            const strip_area area = block_in_strip(a.scratch.strip, job.padded_width, b, x);
            const strip_area predicted = block_in_prediction(prediction, b);
            zero_luminance |= transform::difference_pair_quantizes_to_zero(area.start, area.stride, predicted.start,
                                                                           predicted.stride, &levels[static_cast<size_t>(b)],
                                                                           zero_limits)
                              << b;
        }
    }
    int cbp = 0;
    for (int b = 0; b < 6; ++b) {
        block& values = levels[static_cast<size_t>(b)];
        const strip_area area = block_in_strip(a.scratch.strip, job.padded_width, b, x);
        if (intra && !rate_aware_levels) {
            transform::quantize_intra_pels(area.start, area.stride, job.intra_matrix, quant_scale, values);
        } else if (intra) {
            transform::forward_dct_of_pels(area.start, area.stride, values);
        } else {
            const strip_area predicted = block_in_prediction(prediction, b);
            if (!may_skip) {
                get_difference(values, area.start, area.stride, predicted.start, predicted.stride);
            } else if (b < 4 ? (zero_luminance >> b) & 1
                             : transform::difference_quantizes_to_zero(area.start, area.stride, predicted.start,
                                                                       predicted.stride, values, zero_limits)) {
                continue;  // its levels are never read: cbp leaves it out
            }
            transform::forward_dct(values);
        }
        if (rate_aware_levels || (!intra && job.mode.unclamped_levels)) coefficients[static_cast<size_t>(b)] = values;
        if (intra) {
            if (rate_aware_levels) {
                transform::quantize_intra(values, job.intra_matrix, quant_scale);
                trellis_block(values, coefficients[static_cast<size_t>(b)], job.intra_matrix, quant_scale,
                              intra_lambda(*a.decider), true);
            }
        } else if (transform::quantize_non_intra(values, job.non_intra_matrix, quant_scale)) {
            cbp |= 1 << (5 - b);
        }
    }
    return cbp;
}

// An intra block's reconstruction from its levels, as decoders make it where
// the mode says so (see coding_mode).
void reconstruct_intra_block(const encoder_state& job, int quant_scale, block values, const strip_area& area)
{
    transform::dequantize_intra(values, job.intra_matrix, quant_scale);
    if (job.mode.decoder_reconstruction) {
        // the DC's offset of 128 pels inside the transform
        values[0] = static_cast<int16_t>(values[0] + 1024);
        transform::inverse_dct_precise(values);
        put_pels(values, area.start, area.stride);
    } else {
        transform::inverse_dct(values);
        put_block(values, area.start, area.stride);
    }
}

// The reconstruction of the macroblock at x into the picture's store.
void reconstruct_macroblock(const row_analysis& a, int x, bool intra, int cbp, uint8_t* prediction,
                            const std::array<block, 6>& levels, int quant_scale)
{
    const encoder_state& job = a.job;
    for (int b = 0; b < 6; ++b) {
        const strip_area area = block_in_store(*a.task.references.target, job.padded_width, b, x, a.task.y);
        if (intra) {
            reconstruct_intra_block(job, quant_scale, levels[static_cast<size_t>(b)], area);
            continue;
        }
        const strip_area predicted = block_in_prediction(prediction, b);
        if ((cbp & (1 << (5 - b))) == 0) {
            // All levels zero: they dequantize to zero, whose inverse DCT is zero,
            // so the reconstruction is the prediction.
            copy_area(predicted.start, predicted.stride, area.start, area.stride);
            continue;
        }
        block values = levels[static_cast<size_t>(b)];
        transform::dequantize_non_intra(values, job.non_intra_matrix, quant_scale);
        if (job.mode.decoder_reconstruction) {
            transform::inverse_dct_precise(values);
        } else {
            transform::inverse_dct(values);
        }
        put_sum(values, predicted.start, predicted.stride, area.start, area.stride);
    }
}

// Block match type 2 at a fixed quant_scale: the quantizer of a coded B
// macroblock as decided, the row's or one or two steps coarser, by its cost as
// written; levels and cbp become those of the one chosen.
int choose_quantizer(row_analysis& a, costed_macroblock& decided, std::array<block, 6>& levels, int& cbp)
{
    const encoder_state& decider = *a.decider;
    const int row_scale = a.task.picture.quant_scale;
    // Two steps coarser at the most, and only for macroblocks of 20 levels or more:
    // on anim_720x528, street_768x576 and tree_320x240 that kept nearly all of
    // what trying every coded macroblock gained, for a third of its extra time.
    const quantizer_choice choice{row_scale, a.quant_in_effect, 2, 20,
                                  {picture_lambda(decider, true), intra_lambda(decider), true}};
    const int chosen = choose_macroblock_quantizer(decider, choice, decided, a.scratch.quantizer_trial);
    if (chosen != row_scale) {
        levels = decided.levels;
        cbp = decided.cbp;
    }
    return chosen;
}

// The quantizer of a coded macroblock whose levels at quant_scale would be
// clamped: the smallest that holds them, its levels and cbp those at it (a level
// clamped at quant_scale 1 left P pictures 8-10 dB below their neighbours).
// coefficients: those of its coded non-intra blocks, or of every block when the
// levels are rate-aware; decided: the rate-aware choice's own.
int unclamped_quantizer(row_analysis& a, int x, bool intra, costed_macroblock* decided, std::array<block, 6>& levels,
                        std::array<block, 6>& coefficients, int& cbp, int quant_scale)
{
    const encoder_state& job = a.job;
    const quant_matrix& matrix = intra ? job.intra_matrix : job.non_intra_matrix;
    if (intra && !decided && !a.rate_aware_levels) {
        // Levels straight from the pels: only a level at the limit may have been clamped.
        int largest = 0;
        for (const block& values : levels) largest = std::max(largest, transform::largest_magnitude(values, true));
        if (largest < kernels::largest_level) return quant_scale;
        for (int b = 0; b < 6; ++b) {
            const strip_area area = block_in_strip(a.scratch.strip, job.padded_width, b, x);
            transform::forward_dct_of_pels(area.start, area.stride, coefficients[static_cast<size_t>(b)]);
        }
    }
    const std::array<block, 6>& source = decided ? decided->coefficients : coefficients;
    int holding = quant_scale;
    const int finest = transform::finest_weight(matrix, intra);
    for (size_t b = 0; b < 6; ++b) {
        if (intra || (cbp & (32 >> b))) {
            holding = transform::unclamped_quant_scale(source[b], matrix, holding, intra, finest);
        }
    }
    if (holding == quant_scale) return quant_scale;
    if (decided) {
        const encoder_state& decider = *a.decider;
        cost_at_quantizer(decider, holding, {picture_lambda(decider, true), intra_lambda(decider), true}, *decided);
        levels = decided->levels;
        cbp = intra ? 63 : decided->cbp;
        return holding;
    }
    for (size_t b = 0; b < 6; ++b) {
        block& values = levels[b];
        if (intra) {
            values = coefficients[b];
            transform::quantize_intra(values, matrix, holding);
            if (a.rate_aware_levels) trellis_block(values, coefficients[b], matrix, holding, intra_lambda(*a.decider), true);
        } else if ((cbp & (32 >> b)) != 0) {
            values = coefficients[b];
            if (!transform::quantize_non_intra(values, matrix, holding)) cbp &= ~(32 >> b);
        }
    }
    return holding;
}

// Decides, transforms and quantizes the macroblock at x into out and levels,
// and reconstructs it when the picture is read later.
void analyse_macroblock(row_analysis& a, int x, analysed_macroblock& out, std::array<block, 6>& levels)
{
    const picture_params& picture = a.task.picture;
    const picture_references& references = a.task.references;
    // The rate-aware choice comes with its levels, pattern and prediction.
    costed_macroblock* decided = nullptr;
    macroblock_prediction mb;
    if (a.job.mode.rate_aware && !a.standstill && picture.picture_type != picture_type_i) {
        decided = &choose_rate_aware_mode(*a.decider, x, a.task.y, a.previous_mode, a.scratch.trials);
        mb = {a.decider->mb_mode, a.decider->forward_mv, a.decider->backward_mv};
        levels = decided->levels;
    } else {
        mb = decide_mode(a, x);
    }
    const bool intra = mb.mode == macroblock_mode::intra;

    // Built once: subtracted here and added back (or, for an empty block, copied) below.
    alignas(32) uint8_t own_prediction[transform::macroblock_prediction_size];
    uint8_t* prediction = decided ? decided->prediction : own_prediction;
    if (!intra && !decided) {
        transform::predict_macroblock(references_of(references, a.job.padded_width, picture, mb, x, a.task.y),
                                      prediction);
    }
    std::array<block, 6> coefficients;
    int cbp = decided ? decided->cbp : quantize_macroblock(a, x, intra, prediction, levels, coefficients);
    if (a.standstill) {
        for (block& values : levels) values.fill(0);
        cbp = 0;
    }
    if (a.rate_aware_levels && !decided && !intra && cbp != 0) cbp = prune(a, x, levels, coefficients, cbp);
    int quant_scale = picture.quant_scale;
    // (B pictures only: the cost of an I or P macroblock leaves out the pictures
    // predicted from it, and a coarser one there cost more than it saved)
    if (a.job.mode.macroblock_quantizer && picture.picture_type == picture_type_b && decided && (intra || cbp != 0)) {
        quant_scale = choose_quantizer(a, *decided, levels, cbp);
    }
    if (a.job.mode.unclamped_levels && !a.standstill && (intra || cbp != 0)) {
        quant_scale = unclamped_quantizer(a, x, intra, decided, levels, coefficients, cbp, quant_scale);
    }
    if (intra || cbp != 0) a.quant_in_effect = quant_scale;
    if (a.budget && !intra && cbp == 0 && choose_budget_skip(*a.decider, x, a.task.y, a.previous_mode)) {
        mb = {a.decider->mb_mode, a.decider->forward_mv, a.decider->backward_mv};
        transform::predict_macroblock(references_of(references, a.job.padded_width, picture, mb, x, a.task.y),
                                      prediction);
    }
    out.cbp = intra ? 63 : cbp;
    out.quant_scale = quant_scale;
    out.mode = mb.mode;
    out.forward_mv = intra ? motion_vector{} : mb.forward_mv;
    out.backward_mv = intra ? motion_vector{} : mb.backward_mv;
    if (a.decider) {
        // As the writer will: the vectors become the predictors of the next macroblock.
        a.decider->forward_mv_pred = out.forward_mv;
        if (intra || picture.picture_type == picture_type_b) a.decider->backward_mv_pred = out.backward_mv;
    }
    a.previous_mode = mb.mode;
    // The reconstruction goes straight to the picture's store, for pictures that are read later.
    if (references.target) reconstruct_macroblock(a, x, intra, cbp, prediction, levels, quant_scale);
}

// The coefficients of macroblock i's coded blocks into the row's bits, while its
// levels are at hand; after a failure, only the DC levels.
void code_coefficients(analysed_row& row, size_t i, const std::array<block, 6>& levels)
{
    analysed_macroblock& mb = row.macroblocks[i];
    const bool intra = mb.mode == macroblock_mode::intra;
    for (size_t b = 0; b < 6; ++b) {
        mb.coefficient_bits[b] = 0;
        if ((mb.cbp & (32 >> b)) == 0) continue;
        if (intra) mb.dc[b] = levels[b][0];
        if (row.coding_failure) continue;
        const uint32_t before = bitstream::bit_count(row.coefficients);
        try {
            bitstream::code_coefficients(row.coefficients, levels[b], intra);
        } catch (...) {
            row.coding_failure = std::current_exception();
            row.failing_block = 6 * i + b;
        }
        mb.coefficient_bits[b] = static_cast<uint16_t>(bitstream::bit_count(row.coefficients) - before);
    }
}

void print_macroblock_line(const encoder_state& state, int x, int y, bool intra, int cbp, bool skipped)
{
    std::FILE* const console = console_of(*state.params);
    std::fprintf(console, "(%3d,%3d) %c", x, y, mode_letter(state.mb_mode));
    if (intra) return;
    std::fprintf(console, " CBP:%02x", cbp);
    if (state.mb_mode == macroblock_mode::backward) {
        std::fprintf(console, "           ");
    } else {
        std::fprintf(console, " FV:%3d,%3d", state.forward_mv.horizontal, state.forward_mv.vertical);
    }
    if (state.mb_mode == macroblock_mode::forward) {
        std::fprintf(console, "           ");
    } else {
        std::fprintf(console, " BV:%3d/%3d", state.backward_mv.horizontal, state.backward_mv.vertical);
    }
    if (skipped) std::fprintf(console, " skipped");
}

// The coded blocks of macroblock i: each intra DC, then the coefficients, coded
// here from the kept levels or copied from the row's bits (from coefficient_bit on).
void write_blocks(encoder_state& state, const analysed_row& row, size_t i, uint64_t& coefficient_bit)
{
    const analysed_macroblock& mb = row.macroblocks[i];
    const bool intra = mb.mode == macroblock_mode::intra;
    for (size_t b = 0; b < 6; ++b) {
        if ((mb.cbp & (32 >> b)) == 0) continue;
        if (row.levels_kept) {
            const block& levels = row.levels[i][b];
            if (intra) bitstream::code_dc(state.writer, levels[0], static_cast<int>(b), state.dc_predictor);
            bitstream::code_coefficients_as_copied(state.writer, levels, intra, state.spare_bits);
            continue;
        }
        if (intra) bitstream::code_dc(state.writer, mb.dc[b], static_cast<int>(b), state.dc_predictor);
        bitstream::copy_bits(state.writer, row.coefficients, coefficient_bit, mb.coefficient_bits[b]);
        coefficient_bit += mb.coefficient_bits[b];
        // where one thread would have stopped, the bits before the bad level written
        if (row.coding_failure && row.failing_block == 6 * i + b) std::rethrow_exception(row.coding_failure);
    }
}

void write_macroblock(encoder_state& state, const analysed_row& row, size_t i, int y, uint64_t& coefficient_bit,
                      slice_progress& slice)
{
    const analysed_macroblock& mb = row.macroblocks[i];
    const int x = static_cast<int>(16 * i);
    const coding_params& params = *state.params;
    const int type = state.picture.picture_type;
    const bool intra = mb.mode == macroblock_mode::intra;
    const int cbp = mb.cbp;
    state.mb_mode = mb.mode;
    if (intra) {
        state.forward_mv = {};
        state.backward_mv = {};
    } else {
        state.dc_predictor = {};
        // A P macroblock leaves backward_mv alone; a B one keeps the predictor of the direction it does not use.
        const bool b_picture = type == picture_type_b;
        state.forward_mv = b_picture && mb.mode == macroblock_mode::backward ? state.forward_mv_pred : mb.forward_mv;
        if (b_picture) {
            state.backward_mv = mb.mode == macroblock_mode::forward ? state.backward_mv_pred : mb.backward_mv;
        }
    }

    macroblock_header header = decide_macroblock_header(state, x, y, cbp, slice.previous_mode);
    if ((intra || cbp != 0) && mb.quant_scale != slice.quant_scale) {
        header.quant = true;
        header.quant_scale = mb.quant_scale;
        slice.quant_scale = mb.quant_scale;
    }
    uint32_t bits_before = 0;
    if (params.verbosity >= 2) {
        print_macroblock_line(state, x, y, intra, cbp, header.skipped);
        bits_before = bitstream::bit_count(state.writer);
    }

    if (header.skipped) {
        ++slice.skip_run;
    } else {
        bitstream::put_address_increment(state.writer, slice.skip_run + 1);
        slice.skip_run = 0;
        write_macroblock_header(state, header, cbp);
    }

    slice.previous_mode = state.mb_mode;
    state.forward_mv_pred = state.forward_mv;
    state.backward_mv_pred = state.backward_mv;

    write_blocks(state, row, i, coefficient_bit);

    if (params.verbosity >= 2) {
        const auto bits = static_cast<long>(bitstream::bit_count(state.writer) - bits_before);
        std::fprintf(console_of(params), " %ld bits\n", bits);
    }
}

writer_state state_of(const encoder_state& state, const slice_progress& slice)
{
    return {state.dc_predictor, state.forward_mv_pred, state.backward_mv_pred, state.forward_mv, state.backward_mv,
            state.mb_mode,      slice.previous_mode,   slice.skip_run,     slice.quant_scale};
}

void set_state(encoder_state& state, slice_progress& slice, const writer_state& values)
{
    state.dc_predictor = values.dc_predictor;
    state.forward_mv_pred = values.forward_mv_pred;
    state.backward_mv_pred = values.backward_mv_pred;
    state.forward_mv = values.forward_mv;
    state.backward_mv = values.backward_mv;
    state.mb_mode = values.mb_mode;
    slice.previous_mode = values.previous_mode;
    slice.skip_run = values.skip_run;
    slice.quant_scale = values.quant_scale;
}

// The row's macroblocks written by the writer's own procedure into the row's
// bits, from the state a slice starts with and the carried vectors; the state
// after each macroblock is kept for the writer to compare with its own.
void code_whole_row(const encoder_state& job, const row_task& task, row_scratch& scratch, analysed_row& row)
{
    const slice_carry& start = task.start;
    if (!scratch.row_coder) scratch.row_coder = std::make_unique<encoder_state>();
    encoder_state& coder = *scratch.row_coder;
    coder.params = job.params;
    coder.mode = job.mode;
    coder.padded_width = job.padded_width;
    coder.padded_height = job.padded_height;
    coder.picture = task.picture;
    std::swap(coder.writer, row.coded);
    bitstream::init_bit_writer(coder.writer);
    writer_state guess;
    guess.forward_mv_pred = guess.forward_mv = start.forward_mv_pred;
    guess.backward_mv_pred = guess.backward_mv = start.backward_mv_pred;
    guess.previous_mode = start.previous_mode;
    guess.quant_scale = task.picture.quant_scale;
    slice_progress slice;
    set_state(coder, slice, guess);
    row.coded_from = guess;
    uint64_t coefficient_bit = 0;
    for (size_t i = 0; i < row.macroblocks.size(); ++i) {
        write_macroblock(coder, row, i, task.y, coefficient_bit, slice);
        row.macroblocks[i].coded_after = state_of(coder, slice);
        row.macroblocks[i].coded_end = bitstream::bit_count(coder.writer);
    }
    bitstream::make_copyable(coder.writer);
    std::swap(coder.writer, row.coded);
    row.coded_whole = true;
}

}  // namespace

void load_row(const encoder_state& job, input::open_image& image, int y, row_scratch& scratch)
{
    if (scratch.strip.luminance.empty()) scratch.strip = make_strip(job.padded_width);
    input::load_strip(*job.frames, image, scratch.reading, y, std::min(16, job.vertical_size - y),
                      {job.padded_width, scratch.strip.luminance.data(), scratch.strip.cb.data(),
                       scratch.strip.cr.data()});
}

bool row_starts_slice(const encoder_state& job, int y)
{
    return slice_starts_at(job, y);
}

void analyse_row(const encoder_state& job, const row_task& task, row_scratch& scratch, analysed_row& row)
{
    const picture_params& picture = task.picture;
    const picture_references& references = task.references;
    const size_t count = static_cast<size_t>(job.padded_width / 16);
    row.macroblocks.resize(count);
    row.decision_lines.clear();
    row.decision_line_ends.resize(count);

    encoder_state* decider = nullptr;
    if (job.mode.rate_aware || references.standstill || references.budget_decisions) {
        if (!scratch.decider) scratch.decider = std::make_unique<encoder_state>();
        decider = scratch.decider.get();
        start_decider(*decider, job, task, scratch.strip);
    }
    // The zero-block limits of the row's quantizer, made again only when it or the matrix changed.
    const int quant_scale = picture.quant_scale;
    if (picture.picture_type != picture_type_i && !job.mode.rate_aware &&
        (scratch.zero_limits_scale != quant_scale || scratch.zero_limits_matrix != job.non_intra_matrix)) {
        scratch.zero_limits = transform::zero_block_limits_for(job.non_intra_matrix, quant_scale);
        scratch.zero_limits_scale = quant_scale;
        scratch.zero_limits_matrix = job.non_intra_matrix;
    }
    bitstream::init_bit_writer(row.coefficients);
    row.coding_failure = nullptr;
    row.levels_kept = !scratch.code_whole_rows;
    if (row.levels_kept) row.levels.resize(count);
    const bool standstill = references.standstill && picture.picture_type != picture_type_i;
    const bool budget = references.budget_decisions && !job.mode.rate_aware && !standstill;
    row_analysis analysis{job,      task,   scratch, row, decider, standstill, budget, job.mode.rate_aware || budget,
                          task.start.previous_mode, {}, picture.quant_scale};
    for (size_t i = 0; i < count; ++i) {
        std::array<block, 6>& levels = row.levels_kept ? row.levels[i] : scratch.levels;
        analyse_macroblock(analysis, static_cast<int>(16 * i), row.macroblocks[i], levels);
        if (!row.levels_kept) code_coefficients(row, i, levels);
        row.decision_line_ends[i] = row.decision_lines.size();
    }
    bitstream::make_copyable(row.coefficients);
    // (lines per macroblock are the writer's to print; a level beyond the codes, its to raise)
    row.coded_whole = false;
    if (scratch.code_whole_rows && job.params->verbosity < 2 && !row.coding_failure) {
        code_whole_row(job, task, scratch, row);
    }
    row.end.previous_mode = analysis.previous_mode;
    if (decider) {
        row.end.forward_mv_pred = decider->forward_mv_pred;
        row.end.backward_mv_pred = decider->backward_mv_pred;
    }
}

void begin_picture(encoder_state& state, int temporal_reference)
{
    bitstream::put_picture_header(state.writer, temporal_reference, state.picture, state.params->xing_mode != 0,
                                  state.vbv_delay);
}

void write_row(encoder_state& state, const analysed_row& row, int y, slice_progress& slice)
{
    if (slice_starts_at(state, y)) {
        // Under a constant rate each row's slice carries the row's quantizer.
        if (!state.row_quant.empty()) state.picture.quant_scale = state.row_quant[static_cast<size_t>(y / 16)];
        bitstream::put_slice_header(state.writer, state.picture.quant_scale, y / 16 + 1);
        // (the vectors and mode too, which only the macroblocks after use: so
        // that a row coded whole from a slice's start agrees with this state)
        writer_state start;
        start.quant_scale = state.picture.quant_scale;
        set_state(state, slice, start);
    }
    size_t line_start = 0;
    uint64_t coefficient_bit = 0;
    for (size_t i = 0; i < row.macroblocks.size(); ++i) {
        if (row.coded_whole && state_of(state, slice) == (i == 0 ? row.coded_from : row.macroblocks[i - 1].coded_after)) {
            const uint32_t from = i == 0 ? 0 : row.macroblocks[i - 1].coded_end;
            bitstream::copy_bits(state.writer, row.coded, from, row.macroblocks.back().coded_end - from);
            set_state(state, slice, row.macroblocks.back().coded_after);
            return;
        }
        const size_t line_end = row.decision_line_ends[i];
        if (line_end > line_start) {
            std::fwrite(row.decision_lines.data() + line_start, 1, line_end - line_start, console_of(*state.params));
        }
        line_start = line_end;
        write_macroblock(state, row, i, y, coefficient_bit, slice);
    }
}

}  // namespace kavel::coder
