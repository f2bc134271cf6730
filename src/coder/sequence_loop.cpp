// The frame loop: display order to coding order, the group-of-pictures headers
// and the per-picture console lines.
#include "coder/sequence_loop.h"

#include <cstdio>
#include <memory>

#include "bitstream/stream_headers.h"
#include "coder/picture_coding.h"
#include "common/clock.h"
#include "common/fatal_error.h"

namespace kavel::coder {

namespace {

// Codes the picture under the constant rate: its vbv_delay from the buffer, again at
// coarser quantizers while it would empty the buffer, then zero bytes while it would
// leave the buffer to overflow. Returns the buffer in bits before and after the picture left it.
struct buffer_levels {
    int64_t before = 0;
    int64_t after = 0;
};

buffer_levels code_picture_at_rate(encoder_state& state, int temporal_reference, picture_quantizers quantizers)
{
    bitstream::bit_writer& writer = state.writer;
    const uint32_t start_code_position = (bitstream::bit_count(writer) + 7) & ~uint32_t{7};
    state.vbv_delay = vbv_delay_for(state.rate, start_code_position);
    const uint32_t data_start = state.rate.data_start;
    buffer_levels levels;
    levels.before = fullness_bits(state.rate);
    const int64_t limit = picture_bit_limit(state.rate, state.picture.picture_type);

    const bitstream::bit_mark mark = bitstream::hold_output(writer);
    code_picture(state, temporal_reference);
    for (int rescaled = 0;;) {
        const int64_t used = bitstream::bit_count(writer) - state.rate.data_start;
        const int64_t slices = bitstream::bit_count(writer) - start_code_position;
        if (used > limit && quantizers.scale16 < 31 * 16) {
            quantizers = replan_picture(state.rate, quantizers, used);
        } else if (used > limit && state.picture.picture_type != picture_type_i && !state.standstill) {
            // The rate is too low for this picture at any quantizer: show the last one again.
            state.standstill = true;
        } else if (!state.standstill && rescaled < 2 && picture_is_off(state.rate, state.picture.picture_type, quantizers, slices)) {
            quantizers = rescale_picture(state.rate, quantizers, slices);
            ++rescaled;
        } else {
            break;
        }
        state.row_quant = quantizers.row_quant;
        bitstream::rewind_output(writer, mark);
        recode_picture(state, temporal_reference);
    }
    bitstream::release_output(writer);
    const uint32_t slice_bits = bitstream::bit_count(writer) - start_code_position;
    if (bitstream::bit_count(writer) - state.rate.data_start > fullness_bits(state.rate)) ++state.rate.underflows;

    bitstream::align_bits(writer);
    for (int64_t n = stuffing_bytes(state.rate, bitstream::bit_count(writer)); n > 0; --n) {
        bitstream::put_bits(writer, 0, 8);
    }
    // A picture shown again says nothing of the complexity of its type.
    finish_picture(state.rate, state.picture.picture_type, quantizers, bitstream::bit_count(writer), slice_bits,
                   !state.standstill);
    state.standstill = false;
    levels.after = levels.before - (state.rate.data_start - data_start);
    return levels;
}

}  // namespace

void encode_frame(encoder_state& state, int32_t frame_number, const picture_params& entry, int temporal_reference)
{
    const coding_params& params = *state.params;
    const long start_time = hundredths_now();
    const uint32_t start_bits = bitstream::bit_count(state.writer);

    state.picture = entry;
    state.rate_aware.frame_number = frame_number;
    const bool constant_rate = params.bit_rate_kbps > 0;
    picture_quantizers quantizers;
    if (constant_rate) {
        quantizers = plan_picture(state.rate, entry.picture_type, entry.quant_scale);
        state.row_quant = quantizers.row_quant;
        state.picture.quant_scale = static_cast<int16_t>((quantizers.scale16 + 8) / 16);
    }
    input::open_frame(*state.frames, frame_number);
    if (params.verbosity >= 1) {
        std::printf("Encoding frame %d (%c,q=%d", static_cast<int>(frame_number),
                    picture_letter(state.picture.picture_type), state.picture.quant_scale);
        if (state.picture.picture_type != picture_type_i) std::printf(",rf=%d", state.picture.forward_r_size);
        if (state.picture.picture_type == picture_type_b) std::printf(",rb=%d", state.picture.backward_r_size);
        std::printf(")\n");
    }
    if (params.system_stream) {
        state.picture_marks.push_back({state.writer.flushed_bytes + state.writer.buffer_used, frame_number});
    }
    const int written_reference = params.xing_mode ? static_cast<int>(frame_number) : temporal_reference;
    buffer_levels levels;
    if (constant_rate) {
        levels = code_picture_at_rate(state, written_reference, quantizers);
    } else {
        code_picture(state, written_reference);
    }
    input::close_frame(*state.frames);

    const long elapsed = hundredths_now() - start_time;
    const uint32_t bits = bitstream::bit_count(state.writer) - start_bits;
    if (params.verbosity >= 1) {
        std::printf("  %ld seconds, %ld bits\n", elapsed / 100, static_cast<long>(bits));
        if (constant_rate) {
            std::printf("  vbv buffer %ld bits before decoding, %ld after, of %ld\n", static_cast<long>(levels.before),
                        static_cast<long>(levels.after), static_cast<long>(buffer_bits(state.rate)));
        }
        // Each picture's lines reach a pipe or a log as soon as it is coded.
        if (std::fflush(stdout) != 0) fatal_error("Couldn't write standard output\n");
    }
}

void encode_sequence(const coding_params& params, input::frame_source& frames, const std::string& output_name,
                     std::vector<reconstructed_picture>* reconstructions, bool b_pictures_too)
{
    // The state holds the two reference pictures: keep it off the stack.
    auto state = std::make_unique<encoder_state>();
    init_encoder(*state, params, frames, output_name);
    state->keep_all_reconstructions = reconstructions != nullptr;
    frame_store b_picture;
    if (reconstructions && b_pictures_too) {
        b_picture = state->newer_store;
        state->b_picture_copy = &b_picture;
    }
    bitstream::sequence_rate rate;
    if (params.bit_rate_kbps > 0) {
        const rate_declaration declaration = declare_rate(params);
        rate.bit_rate = declaration.bit_rate_field;
        rate.vbv_buffer_size = static_cast<uint32_t>(declaration.vbv_buffer_size_field);
        rate.constrained_parameters_flag = declaration.constrained_parameters_flag;
        start_rate_control(state->rate, params);
    }
    bitstream::put_sequence_header(state->writer, params, state->intra_matrix, state->non_intra_matrix, rate);

    const auto& scheme = params.scheme;
    const auto is_b = [&](int position) { return scheme[static_cast<size_t>(position)].picture_type == picture_type_b; };
    const auto code = [&](int32_t frame_number, int position, int temporal_reference) {
        encode_frame(*state, frame_number, scheme[static_cast<size_t>(position)], temporal_reference);
        if (reconstructions && !params.xing_mode && !is_b(position)) {
            reconstructions->push_back({frame_number, state->newer_store});
        }
        if (state->b_picture_copy && !params.xing_mode && is_b(position)) {
            reconstructions->push_back({frame_number, b_picture, true});
        }
    };

    int deferred_b_count = 0;
    int temporal_reference = 0;
    int scheme_position = 0;
    // Leading B entries belong before the I picture of later groups; the first group has none.
    while (is_b(scheme_position)) ++scheme_position;

    const auto exists = [&](int32_t frame_number) {
        return input::frame_exists(*state->frames, params.frame_count, frame_number);
    };
    for (int32_t frame_number = 0; exists(frame_number); ++frame_number) {
        if (frame_number == 0 || (!params.xing_mode && temporal_reference == 0)) {
            bitstream::put_gop_header(state->writer, frame_number, frame_number == 0 ? 1 : 0, params.picture_rate);
        }
        // The stream never ends on a held-back B frame: the last frame becomes the next anchor.
        if (!exists(frame_number + 1)) {
            while (is_b(scheme_position)) ++scheme_position;
        }
        if (is_b(scheme_position)) {
            ++deferred_b_count;
        } else {
            code(frame_number, scheme_position, temporal_reference);
            for (int k = deferred_b_count; k >= 1; --k) {
                code(frame_number - k, scheme_position - k, temporal_reference - k);
            }
            deferred_b_count = 0;
        }
        ++temporal_reference;
        if (++scheme_position == params.scheme_length) {
            scheme_position = 0;
            temporal_reference = 0;
        }
    }
    if (state->rate.underflows > 0) {
        std::fprintf(stderr, "warning: %ld pictures do not fit the buffer at %d kbit/s; the stream underflows there\n",
                     static_cast<long>(state->rate.underflows), static_cast<int>(params.bit_rate_kbps));
    }
    finish_encoder(*state);
}

}  // namespace kavel::coder
