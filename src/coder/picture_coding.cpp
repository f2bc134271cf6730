#include "coder/picture_coding.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bitstream/macroblock_coding.h"
#include "bitstream/stream_headers.h"
#include "coder/predicted_macroblock.h"
#include "input/strip_loader.h"
#include "motion/mode_decision.h"
#include "transform/forward_dct.h"
#include "transform/inverse_dct.h"
#include "transform/prediction.h"
#include "transform/quantizer.h"

namespace kavel::coder {

namespace {

// Values carried across the macroblocks of one picture.
struct slice_progress {
    int skip_run = 0;
    macroblock_mode previous_mode = macroblock_mode::intra;
};

// Where block b of the macroblock at column x lies in the strip, and the line stride there.
struct strip_area {
    uint8_t* start;
    int stride;
};

strip_area block_in_strip(encoder_state& state, int b, int x)
{
    const int width = state.padded_width;
    if (b < 4) return {state.strip.luminance.data() + 8 * (b / 2) * width + x + 8 * (b % 2), width};
    return {(b == 4 ? state.strip.cb.data() : state.strip.cr.data()) + x / 2, width / 2};
}

void choose_mode(encoder_state& state, int x, int y)
{
    const int type = state.picture.picture_type;
    if (type == picture_type_i) {
        state.mb_mode = macroblock_mode::intra;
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

void code_macroblock(encoder_state& state, int x, int y, slice_progress& slice)
{
    const coding_params& params = *state.params;
    const int quant_scale = state.picture.quant_scale;
    choose_mode(state, x, y);
    const bool intra = state.mb_mode == macroblock_mode::intra;

    int cbp = 0;
    for (int b = 0; b < 6; ++b) {
        block& values = state.mb_blocks[static_cast<size_t>(b)];
        const strip_area area = block_in_strip(state, b, x);
        get_block(values, area.start, area.stride);
        if (!intra) transform::subtract_prediction(values, prediction_for_block(state, b, x, y));
        transform::forward_dct(values);
        if (intra) {
            transform::quantize_intra(values, state.intra_matrix, quant_scale);
        } else if (transform::quantize_non_intra(values, state.non_intra_matrix, quant_scale)) {
            cbp |= 1 << (5 - b);
        }
    }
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
        if (cbp & (1 << (5 - b))) bitstream::code_block(state.writer, values, b, intra, state.dc_predictor);
        if (params.xing_mode) continue;
        if (intra) {
            transform::dequantize_intra(values, state.intra_matrix, quant_scale);
        } else {
            transform::dequantize_non_intra(values, state.non_intra_matrix, quant_scale);
        }
        transform::inverse_dct(values);
        if (!intra) transform::add_prediction(values, prediction_for_block(state, b, x, y));
        const strip_area area = block_in_strip(state, b, x);
        put_block(values, area.start, area.stride);
    }

    if (params.verbosity >= 2) {
        std::printf(" %ld bits\n", static_cast<long>(bitstream::bit_count(state.writer) - bits_before));
    }
}

}  // namespace

void code_picture(encoder_state& state, int temporal_reference)
{
    const coding_params& params = *state.params;
    if (!params.xing_mode && state.picture.picture_type != picture_type_b) {
        std::swap(state.newer_store, state.older_store);
    }
    state.dc_predictor = {};
    state.forward_mv_pred = {};
    state.backward_mv_pred = {};

    bitstream::put_picture_header(state.writer, temporal_reference, state.picture, params.xing_mode != 0);
    bitstream::put_slice_header(state.writer, state.picture.quant_scale);

    slice_progress slice;
    for (int y = 0; y < state.vertical_size; y += 16) {
        input::load_strip(*state.frames, y, std::min(16, state.vertical_size - y), state.padded_width,
                          state.strip.luminance.data(), state.strip.cb.data(), state.strip.cr.data());
        for (int x = 0; x < state.padded_width; x += 16) code_macroblock(state, x, y, slice);
        if (!params.xing_mode) store_reference_strip(state, y);
    }
}

}  // namespace kavel::coder
