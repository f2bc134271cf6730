// The frame loop: display order to coding order, the group-of-pictures headers
// and the per-picture console lines.
#include "coder/sequence_loop.h"

#include <cstdio>
#include <memory>

#include "bitstream/stream_headers.h"
#include "coder/picture_coding.h"
#include "coder/row_pipeline.h"
#include "coder/sequence_plan.h"
#include "common/clock.h"
#include "common/fatal_error.h"

namespace kavel::coder {

namespace {

void write_picture(encoder_state& state, row_pipeline& pipeline, row_scratch& scratch, const sequence_event& event,
                   std::vector<reconstructed_picture>* reconstructions)
{
    const coding_params& params = *state.params;
    const long start_time = hundredths_now();
    const uint32_t start_bits = bitstream::bit_count(state.writer);

    state.picture = params.scheme[static_cast<size_t>(event.scheme_position)];
    check_front_picture(pipeline, scratch);
    if (params.verbosity >= 1) {
        std::printf("Encoding frame %d (%c,q=%d", static_cast<int>(event.frame_number),
                    picture_letter(state.picture.picture_type), state.picture.quant_scale);
        if (state.picture.picture_type != picture_type_i) std::printf(",rf=%d", state.picture.forward_r_size);
        if (state.picture.picture_type == picture_type_b) std::printf(",rb=%d", state.picture.backward_r_size);
        std::printf(")\n");
    }
    if (params.system_stream) {
        state.picture_marks.push_back({state.writer.flushed_bytes + state.writer.buffer_used, event.frame_number});
    }
    slice_progress slice;
    begin_picture(state, event.temporal_reference);
    for (int y = 0; y < state.vertical_size; y += 16) {
        write_row(state, front_row(pipeline, scratch), y, slice);
        pop_front_row(pipeline);
    }
    if (reconstructions) {
        if (const frame_store* store = front_reconstruction(pipeline)) {
            reconstructions->push_back({event.frame_number, *store, state.picture.picture_type == picture_type_b});
        }
    }
    pop_front_picture(pipeline);

    const long elapsed = hundredths_now() - start_time;
    const uint32_t bits = bitstream::bit_count(state.writer) - start_bits;
    if (params.verbosity >= 1) {
        std::printf("  %ld seconds, %ld bits\n", elapsed / 100, static_cast<long>(bits));
        // Each picture's lines reach a pipe or a log as soon as it is coded.
        if (std::fflush(stdout) != 0) fatal_error("Couldn't write standard output\n");
    }
}

}  // namespace

void encode_sequence(const coding_params& params, input::frame_source& frames, const std::string& output_name,
                     std::vector<reconstructed_picture>* reconstructions, bool b_pictures_too)
{
    auto state = std::make_unique<encoder_state>();
    init_encoder(*state, params, frames, output_name);
    state->keep_all_reconstructions = reconstructions != nullptr;
    state->keep_b_reconstructions = reconstructions != nullptr && b_pictures_too;
    bitstream::put_sequence_header(state->writer, params, state->intra_matrix, state->non_intra_matrix);

    sequence_plan plan;
    start_plan(plan, params, frames);
    const int threads = params.threads > 0 ? params.threads : available_processors();
    row_pipeline pipeline;
    start_pipeline(pipeline, *state, plan, threads);
    row_scratch scratch;
    for (sequence_event event; take_event(plan, event);) {
        if (event.gop_header) {
            bitstream::put_gop_header(state->writer, event.frame_number, event.closed_gop, params.picture_rate);
        } else {
            write_picture(*state, pipeline, scratch, event, reconstructions);
            drop_front_picture(plan);
        }
    }
    stop_pipeline(pipeline);
    finish_encoder(*state);
}

}  // namespace kavel::coder
