// Coding of one picture: mode choice, transform, quantization, writing and
// reconstruction of each macroblock, and the per-macroblock console lines.
#include "coder/picture_coding.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bitstream/macroblock_coding.h"
#include "bitstream/stream_headers.h"
#include "coder/predicted_macroblock.h"
#include "input/strip_loader.h"
#include "motion/mode_decision.h"
#include "motion/rate_aware_search.h"
#include "transform/forward_dct.h"
#include "transform/inverse_dct.h"
#include "transform/macroblock_prediction.h"
#include "transform/quantizer.h"

namespace kavel::coder {

namespace {

// Values carried across the macroblocks of one picture.
struct slice_progress {
    int skip_run = 0;
    macroblock_mode previous_mode = macroblock_mode::intra;
};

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
strip_area block_in_strip(encoder_state& state, int b, int x)
{
    return block_area(state.strip.luminance.data() + x, state.strip.cb.data() + x / 2, state.strip.cr.data() + x / 2,
                      state.padded_width, b);
}

void choose_mode(encoder_state& state, int x, int y, macroblock_mode previous_mode)
{
    const int type = state.picture.picture_type;
    if (type == picture_type_i) {
        state.mb_mode = macroblock_mode::intra;
        return;
    }
    if (state.params->block_match == motion::rate_aware_block_match) {
        choose_rate_aware_mode(state, x, y, previous_mode);
        return;
    }
    motion::mode_request request;
    request.current = state.strip.luminance.data() + x;
    request.older_luminance = state.older_store.luminance.data();
    request.newer_luminance = state.newer_store.luminance.data();
    request.padded_width = state.padded_width;
    request.padded_height = state.padded_height;
    request.x = x;
    request.y = y;
    request.picture = state.picture;
    request.block_match = state.params->block_match;
    request.error_criterion = state.params->error_criterion;
    request.verbosity = state.params->verbosity;
    request.forward_mv_pred = state.forward_mv_pred;
    request.backward_mv_pred = state.backward_mv_pred;
    if (type == picture_type_p) {
        const motion::mode_decision decision = motion::estimate_motion_p(request);
        state.mb_mode = decision.mode;
        state.forward_mv = decision.forward_mv;
    } else {
        const motion::mode_decision decision = motion::estimate_motion_b(request);
        state.mb_mode = decision.mode;
        state.forward_mv = decision.forward_mv;
        state.backward_mv = decision.backward_mv;
    }
}

// Rate-distortion pruning of the levels; the bits a macroblock without
// coefficients saves besides its pattern: its header when it can then be
// skipped, else the longer P macroblock_type without coefficients (counted negative).
int prune(encoder_state& state, const std::array<block, 6>& coefficients, int cbp, int x, int y,
          macroblock_mode previous_mode)
{
    const bool p = state.picture.picture_type == picture_type_p;
    const macroblock_header without = decide_macroblock_header(state, x, y, 0, previous_mode);
    const int extra_bits = without.skipped ? (p ? 3 : 5) : (p ? -2 : 0);
    return prune_levels(state.mb_blocks, coefficients, state.non_intra_matrix, state.picture.quant_scale,
                        picture_lambda(state, true), cbp, extra_bits);
}

void print_macroblock_line(const encoder_state& state, int x, int y, bool intra, int cbp, bool skipped)
{
    std::printf("(%3d,%3d) %c", x, y, mode_letter(state.mb_mode));
    if (intra) return;
    std::printf(" CBP:%02x", cbp);
    if (state.mb_mode == macroblock_mode::backward) {
        std::printf("           ");
    } else {
        std::printf(" FV:%3d,%3d", state.forward_mv.horizontal, state.forward_mv.vertical);
    }
    if (state.mb_mode == macroblock_mode::forward) {
        std::printf("           ");
    } else {
        std::printf(" BV:%3d/%3d", state.backward_mv.horizontal, state.backward_mv.vertical);
    }
    if (skipped) std::printf(" skipped");
}

// Where the macroblock at (x, y) lies in the two reference pictures, and its vectors.
transform::macroblock_references references_of(const encoder_state& state, int x, int y)
{
    transform::macroblock_references references;
    const int width = state.padded_width;
    const ptrdiff_t luminance = static_cast<ptrdiff_t>(y) * width + x;
    const ptrdiff_t chroma = static_cast<ptrdiff_t>(width) * y / 4 + x / 2;
    references.forward[0] = state.older_store.luminance.data() + luminance;
    references.forward[1] = state.older_store.cb.data() + chroma;
    references.forward[2] = state.older_store.cr.data() + chroma;
    references.backward[0] = state.newer_store.luminance.data() + luminance;
    references.backward[1] = state.newer_store.cb.data() + chroma;
    references.backward[2] = state.newer_store.cr.data() + chroma;
    references.luminance_stride = width;
    references.forward_mv = state.forward_mv;
    references.full_pel_forward = state.picture.full_pel_forward_vector;
    references.backward_mv = state.backward_mv;
    references.full_pel_backward = state.picture.full_pel_backward_vector;
    references.use_forward = state.mb_mode != macroblock_mode::backward;
    references.use_backward = state.mb_mode != macroblock_mode::forward;
    return references;
}

// Block b's part of the macroblock prediction: 16 x 16 luminance, then 8 x 8 Cb and Cr.
strip_area block_in_prediction(uint8_t* prediction, int b)
{
    return block_area(prediction, prediction + transform::prediction_cb_offset,
                      prediction + transform::prediction_cr_offset, 16, b);
}

// The fine quantizers a high rate can choose may give levels beyond the +-255 of the
// escape code: they are clipped before they are written and reconstructed, so the
// decoder still sees what the encoder predicts from. (A fixed quantizer from the
// control file ends the job instead, as it always has.)
void clip_levels(block& values)
{
    for (int16_t& level : values) level = static_cast<int16_t>(std::clamp<int>(level, -255, 255));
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

void code_macroblock(encoder_state& state, int x, int y, slice_progress& slice, bool reconstruct)
{
    const coding_params& params = *state.params;
    const int quant_scale = state.picture.quant_scale;
    const bool rate_controlled = !state.row_quant.empty();
    if (state.standstill) {
        stand_still(state, slice.previous_mode);
    } else {
        choose_mode(state, x, y, slice.previous_mode);
    }
    const bool intra = state.mb_mode == macroblock_mode::intra;
    const bool rate_aware = params.block_match == motion::rate_aware_block_match;

    // Built once: subtracted here and added back (or, for an empty block, copied) below.
    alignas(32) uint8_t prediction[transform::macroblock_prediction_size];
    if (!intra) transform::predict_macroblock(references_of(state, x, y), prediction);

    int cbp = 0;
    std::array<block, 6> coefficients;
    for (int b = 0; b < 6; ++b) {
        block& values = state.mb_blocks[static_cast<size_t>(b)];
        const strip_area area = block_in_strip(state, b, x);
        if (intra) {
            get_block(values, area.start, area.stride);
        } else {
            const strip_area predicted = block_in_prediction(prediction, b);
            get_difference(values, area.start, area.stride, predicted.start, predicted.stride);
        }
        transform::forward_dct(values);
        if (rate_aware) coefficients[static_cast<size_t>(b)] = values;
        if (intra) {
            transform::quantize_intra(values, state.intra_matrix, quant_scale);
            if (rate_aware) {
                threshold_intra_levels(values, coefficients[static_cast<size_t>(b)], state.intra_matrix, quant_scale,
                                       intra_lambda(state));
            }
        } else if (transform::quantize_non_intra(values, state.non_intra_matrix, quant_scale)) {
            cbp |= 1 << (5 - b);
        }
        if (rate_controlled) clip_levels(values);
    }
    if (state.standstill) {
        for (block& values : state.mb_blocks) values.fill(0);
        cbp = 0;
    }
    if (rate_aware && !intra && cbp != 0) cbp = prune(state, coefficients, cbp, x, y, slice.previous_mode);
    if (intra) {
        cbp = 63;
        state.forward_mv = {};
        state.backward_mv = {};
    } else {
        state.dc_predictor = {};
    }

    const macroblock_header header = decide_macroblock_header(state, x, y, cbp, slice.previous_mode);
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

    for (int b = 0; b < 6; ++b) {
        block& values = state.mb_blocks[static_cast<size_t>(b)];
        const bool coded = (cbp & (1 << (5 - b))) != 0;
        if (coded) bitstream::code_block(state.writer, values, b, intra, state.dc_predictor);
        if (!reconstruct) continue;
        const strip_area area = block_in_strip(state, b, x);
        if (intra) {
            transform::dequantize_intra(values, state.intra_matrix, quant_scale);
            transform::inverse_dct(values);
            put_block(values, area.start, area.stride);
            continue;
        }
        const strip_area predicted = block_in_prediction(prediction, b);
        if (!coded) {
            // All levels zero: they dequantize to zero, whose inverse DCT is zero,
            // so the reconstruction is the prediction.
            copy_area(predicted.start, predicted.stride, area.start, area.stride);
            continue;
        }
        transform::dequantize_non_intra(values, state.non_intra_matrix, quant_scale);
        transform::inverse_dct(values);
        put_sum(values, predicted.start, predicted.stride, area.start, area.stride);
    }

    if (params.verbosity >= 2) {
        std::printf(" %ld bits\n", static_cast<long>(bitstream::bit_count(state.writer) - bits_before));
    }
}

}  // namespace

namespace {

// The picture header and every slice; once the reference stores have their roles.
void code_slices(encoder_state& state, int temporal_reference, bool again)
{
    const coding_params& params = *state.params;
    const bool rate_aware = params.block_match == motion::rate_aware_block_match;
    if (rate_aware) start_rate_aware_picture(state, again);

    bitstream::put_picture_header(state.writer, temporal_reference, state.picture, params.xing_mode != 0,
                                  state.vbv_delay);

    // Nothing reads the reconstruction of a B picture, of any picture in Xing mode
    // or of an intra-only scheme's pictures; tests may still ask for every one.
    const bool reference = state.picture.picture_type != picture_type_b && state.scheme_has_predictions;
    const bool reconstruct = !params.xing_mode && (reference || state.keep_all_reconstructions);

    slice_progress slice;
    for (int y = 0; y < state.vertical_size; y += 16) {
        if (slice_starts_at(state, y)) {
            // Under a constant rate each row's slice carries the row's quantizer.
            if (!state.row_quant.empty()) state.picture.quant_scale = state.row_quant[static_cast<size_t>(y / 16)];
            bitstream::put_slice_header(state.writer, state.picture.quant_scale, y / 16 + 1);
            state.dc_predictor = {};
            state.forward_mv_pred = {};
            state.backward_mv_pred = {};
            slice = {};
        }
        if (rate_aware) start_rate_aware_row(state);
        input::load_strip(*state.frames, y, std::min(16, state.vertical_size - y), state.padded_width,
                          state.strip.luminance.data(), state.strip.cb.data(), state.strip.cr.data());
        for (int x = 0; x < state.padded_width; x += 16) code_macroblock(state, x, y, slice, reconstruct);
        if (reconstruct) store_reference_strip(state, y);
        if (state.b_picture_copy && state.picture.picture_type == picture_type_b) {
            store_strip(state, *state.b_picture_copy, y);
        }
    }
}

}  // namespace

void code_picture(encoder_state& state, int temporal_reference)
{
    if (!state.params->xing_mode && state.picture.picture_type != picture_type_b) {
        std::swap(state.newer_store, state.older_store);
    }
    code_slices(state, temporal_reference, false);
}

void recode_picture(encoder_state& state, int temporal_reference)
{
    code_slices(state, temporal_reference, true);
}

}  // namespace kavel::coder
