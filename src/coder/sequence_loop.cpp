// The frame loop: display order to coding order, the group-of-pictures headers
// and the per-picture console lines.
#include "coder/sequence_loop.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "bitstream/stream_headers.h"
#include "common/clock.h"
#include "common/fatal_error.h"
#include "report/job_report.h"
#include "job/sequence_plan.h"
#include "pipeline/picture_coding.h"
#include "pipeline/row_pipeline.h"
#include "rate_control/rate_control.h"

namespace kavel::coder {

namespace {

// The picture header and every row, as the pipeline analyses them; and, when
// asked, each row's bits.
void write_rows(encoder_state& state, row_pipeline& pipeline, row_scratch& scratch, int temporal_reference,
                std::vector<int32_t>* row_bits = nullptr)
{
    slice_progress slice;
    begin_picture(state, temporal_reference);
    if (row_bits) row_bits->clear();
    for (int y = 0; y < state.vertical_size; y += 16) {
        const uint32_t before = bitstream::bit_count(state.writer);
        write_row(state, front_row(pipeline, scratch), y, slice);
        if (row_bits) row_bits->push_back(static_cast<int32_t>(bitstream::bit_count(state.writer) - before));
        pop_front_row(pipeline);
    }
}

// -p2, the first pass: the picture as the second pass plans with it. A picture
// shown again says nothing of its content: it counts with its type's last
// complexity at the coarsest scale.
void record_first_pass(encoder_state& state, const picture_quantizers& quantizers, uint32_t slice_bits,
                       int64_t used_bits, const std::vector<int32_t>& row_bits)
{
    first_pass_picture picture;
    picture.picture_type = static_cast<int8_t>(state.picture.picture_type);
    picture.quality256 = static_cast<int32_t>(quantizers.quality256 > 0 ? quantizers.quality256 : quantizers.quality * 256);
    picture.scale16 = mean_scale16(quantizers.row_quant);
    picture.slice_bits = slice_bits;
    picture.other_bits = used_bits - slice_bits;
    if (state.standstill) {
        picture.scale16 = 31 * 16;
        const int64_t at_coarsest = type_complexity(state.rate, picture.picture_type) / picture.scale16;
        picture.slice_bits = std::max<int64_t>(slice_bits, at_coarsest);
    }
    // (a copy: the rate control learns from the rows too, as in one pass)
    picture.row_bits = row_bits;
    state.params->first_pass->pictures.push_back(std::move(picture));
}

// Block match types 0 and 1 decide levels and skips by their own rules; under a
// constant rate a picture too large for the buffer at quant_scale 31 takes the
// rate-aware ones of block match type 2 instead (which always has them).
bool takes_budget_decisions(const coding_mode& mode)
{
    return !mode.rate_aware;
}

// The buffer in bits before and after a picture left it, under a constant rate.
struct buffer_levels {
    int64_t before = 0;
    int64_t after = 0;
};

// Writes the picture under the constant rate: its vbv_delay from the buffer, again at
// coarser quantizers while it would empty the buffer, then zero bytes while it would
// leave the buffer to overflow.
buffer_levels write_at_rate(encoder_state& state, row_pipeline& pipeline, row_scratch& scratch,
                            int temporal_reference, picture_quantizers quantizers)
{
    bitstream::bit_writer& writer = state.writer;
    const uint32_t start_code_position = (bitstream::bit_count(writer) + 7) & ~uint32_t{7};
    state.vbv_delay = vbv_delay_for(state.rate, start_code_position);
    const uint32_t data_start = state.rate.data_start;
    buffer_levels levels;
    levels.before = fullness_bits(state.rate);
    const int64_t limit = picture_bit_limit(state.rate, state.picture.picture_type);

    const bitstream::bit_mark mark = bitstream::hold_output(writer);
    const bool recording = state.params->first_pass && state.params->first_pass_recording;
    std::vector<int32_t> row_bits;
    std::vector<int32_t>* const rows_recorded = &row_bits;
    write_rows(state, pipeline, scratch, temporal_reference, rows_recorded);
    int32_t too_large_scale16 = 0;  // the coarsest scale it was too large for the buffer at
    for (int rescaled = 0;;) {
        // (the picture ends on a byte boundary: the next start code does)
        const int64_t used = ((bitstream::bit_count(writer) + 7) & ~uint32_t{7}) - state.rate.data_start;
        const int64_t slices = bitstream::bit_count(writer) - start_code_position;
        if (used > limit && quantizers.scale16 < 31 * 16) {
            too_large_scale16 = std::max(too_large_scale16, quantizers.scale16);
            quantizers = replan_picture(state.rate, quantizers, used);
        } else if (used > limit && !state.budget_decisions && takes_budget_decisions(state.mode)) {
            // Too large at quant_scale 31: the levels and skips that do not pay go.
            state.budget_decisions = true;
        } else if (used > limit && state.picture.picture_type != picture_type_i && !state.standstill) {
            // The rate is too low for this picture at any quantizer: show the last one again.
            state.standstill = true;
        } else if (!state.standstill && rescaled < 2 && picture_is_off(state.rate, state.picture.picture_type, quantizers, slices)) {
            const picture_quantizers rescaled_quantizers = rescale_picture(state.rate, quantizers, slices, too_large_scale16);
            // the same scale again would give the same picture
            if (rescaled_quantizers.scale16 == quantizers.scale16) break;
            quantizers = rescaled_quantizers;
            ++rescaled;
        } else {
            break;
        }
        state.row_quant = quantizers.row_quant;
        bitstream::rewind_output(writer, mark);
        recode_front_picture(pipeline, state.row_quant, state.standstill, state.budget_decisions);
        write_rows(state, pipeline, scratch, temporal_reference, rows_recorded);
    }
    bitstream::release_output(writer);
    const uint32_t slice_bits = bitstream::bit_count(writer) - start_code_position;
    bitstream::align_bits(writer);
    const int64_t used_bits = bitstream::bit_count(writer) - state.rate.data_start;
    if (used_bits > fullness_bits(state.rate)) ++state.rate.underflows;
    if (recording) record_first_pass(state, quantizers, slice_bits, used_bits, row_bits);
    account_planned_picture(state.rate, used_bits);
    for (int64_t n = stuffing_bytes(state.rate, bitstream::bit_count(writer)); n > 0; --n) {
        bitstream::put_bits(writer, 0, 8);
    }
    // A picture shown again says nothing of the complexity of its type.
    if (!state.standstill) learn_steepness(state.rate, state.picture.picture_type, quantizers.row_quant, row_bits);
    finish_picture(state.rate, state.picture.picture_type, quantizers, bitstream::bit_count(writer), slice_bits,
                   !state.standstill);
    state.standstill = false;
    state.budget_decisions = false;
    // The picture is final: it reaches the file now, not with the next block.
    bitstream::flush_output(writer);
    write_complete_packs(state);
    levels.after = levels.before - (state.rate.data_start - data_start);
    return levels;
}

// Y, Cb and Cr of a picture of the job, without the padding.
std::array<report::plane_view, 3> planes_of(const encoder_state& state, const frame_store& store)
{
    const int half_width = state.padded_width / 2;
    const int chroma_width = (state.horizontal_size + 1) / 2, chroma_height = (state.vertical_size + 1) / 2;
    return {report::plane_view{store.luminance.data(), state.padded_width, state.horizontal_size, state.vertical_size},
            report::plane_view{store.cb.data(), half_width, chroma_width, chroma_height},
            report::plane_view{store.cr.data(), half_width, chroma_width, chroma_height}};
}

// What writing the pictures uses besides the job's state.
struct picture_writing {
    sequence_plan& plan;
    row_pipeline& pipeline;
    row_scratch& scratch;
    std::vector<reconstructed_picture>* reconstructions;
    report::job_report* report;
};

// Under a constant rate: the picture's quantizers, decided from the bits so
// far before any of its rows is coded, and the pipeline allowed to admit it.
picture_quantizers plan_at_rate(encoder_state& state, picture_writing& writing, const picture_params& entry)
{
    list_coding_order(writing.plan, state.rate);
    const picture_quantizers quantizers = plan_picture(state.rate, entry.picture_type, entry.quant_scale);
    state.row_quant = quantizers.row_quant;
    state.picture.quant_scale = static_cast<int16_t>((quantizers.scale16 + 8) / 16);
    // a picture planned with rows at the coarsest scale needs them at once
    state.budget_decisions = quantizers.scale16 > 30 * 16 && takes_budget_decisions(state.mode);
    allow_next_picture(writing.pipeline, state.row_quant, state.budget_decisions, quantizers.noise256);
    return quantizers;
}

void print_picture_start(const encoder_state& state, const sequence_event& event)
{
    std::FILE* const console = console_of(*state.params);
    std::fprintf(console, "Encoding frame %d (%c,q=%d", static_cast<int>(event.frame_number),
                 picture_letter(state.picture.picture_type), state.picture.quant_scale);
    if (state.picture.picture_type != picture_type_i) std::fprintf(console, ",rf=%d", state.picture.forward_r_size);
    if (state.picture.picture_type == picture_type_b) std::fprintf(console, ",rb=%d", state.picture.backward_r_size);
    std::fprintf(console, ")\n");
}

// The front picture's record for the job report; its bits from its start code,
// which the bits before it (from start_bits) were aligned for.
void record_picture(const encoder_state& state, picture_writing& writing, const sequence_event& event,
                    const buffer_levels& levels, uint32_t start_bits)
{
    report::picture_record record;
    record.display_number = event.frame_number;
    record.type = picture_letter(state.picture.picture_type);
    record.quant_scale = state.picture.quant_scale;
    if (!state.row_quant.empty()) {
        // a quantizer per row: their mean, rounded
        int sum = 0;
        for (const int16_t q : state.row_quant) sum += q;
        const int rows = static_cast<int>(state.row_quant.size());
        record.quant_scale = (sum + rows / 2) / rows;
    }
    record.bits = bitstream::bit_count(state.writer) - ((start_bits + 7) & ~uint32_t{7});
    record.constant_rate = state.mode.constant_rate;
    record.vbv_before = levels.before;
    record.vbv_after = levels.after;
    if (state.keep_sources) {
        record.source = planes_of(state, *front_source(writing.pipeline));
        record.reconstruction = planes_of(state, *front_reconstruction(writing.pipeline));
    }
    report::report_picture(*writing.report, record);
}

void print_picture_end(const encoder_state& state, long elapsed, uint32_t bits, const buffer_levels& levels)
{
    std::FILE* const console = console_of(*state.params);
    std::fprintf(console, "  %ld seconds, %ld bits\n", elapsed / 100, static_cast<long>(bits));
    if (state.mode.constant_rate) {
        std::fprintf(console, "  vbv buffer %ld bits before decoding, %ld after, of %ld\n",
                     static_cast<long>(levels.before), static_cast<long>(levels.after),
                     static_cast<long>(buffer_bits(state.rate)));
    }
    // Each picture's lines reach a pipe or a log as soon as it is coded.
    if (std::fflush(console) != 0) fatal_error("Couldn't write standard output\n");
}

void write_picture(encoder_state& state, picture_writing& writing, const sequence_event& event)
{
    const coding_params& params = *state.params;
    const long start_time = hundredths_now();
    const uint32_t start_bits = bitstream::bit_count(state.writer);

    const picture_params& entry = params.scheme[static_cast<size_t>(event.scheme_position)];
    state.picture = entry;
    picture_quantizers quantizers;
    if (state.mode.constant_rate) quantizers = plan_at_rate(state, writing, entry);
    check_front_picture(writing.pipeline, writing.scratch);
    if (params.verbosity >= 1) print_picture_start(state, event);
    if (video_in_container(params)) {
        // A group header before the picture leaves its last byte unfinished:
        // the picture starts after it. Under a constant rate, where the
        // multiplex is as tight as the buffer, that byte counts; the streams
        // of a fixed quantizer keep the mark as it was (one byte early).
        const bool unfinished = state.mode.constant_rate && state.writer.pending_bits > 0;
        state.picture_marks.push_back(
            {state.writer.flushed_bytes + state.writer.buffer_used + (unfinished ? 1 : 0), event.frame_number});
    }
    buffer_levels levels;
    if (state.mode.constant_rate) {
        levels = write_at_rate(state, writing.pipeline, writing.scratch, event.temporal_reference, quantizers);
    } else {
        write_rows(state, writing.pipeline, writing.scratch, event.temporal_reference);
    }
    if (writing.reconstructions) {
        if (const frame_store* store = front_reconstruction(writing.pipeline)) {
            writing.reconstructions->push_back(
                {event.frame_number, *store, state.picture.picture_type == picture_type_b});
        }
    }
    const long elapsed = hundredths_now() - start_time;
    const uint32_t bits = bitstream::bit_count(state.writer) - start_bits;
    if (writing.report) record_picture(state, writing, event, levels, start_bits);
    pop_front_picture(writing.pipeline);
    if (params.verbosity >= 1) print_picture_end(state, elapsed, bits, levels);
}

// The job report, when one is asked for; its measures need every picture's
// reconstruction, B pictures too, and its source.
std::unique_ptr<report::job_report> start_job_report(encoder_state& state, const coding_params& params)
{
    if (!report::reports_wanted(params)) return nullptr;
    auto report = std::make_unique<report::job_report>();
    if (params.measure_psnr || params.measure_ssim) {
        state.keep_all_reconstructions = true;
        state.keep_b_reconstructions = true;
        state.keep_sources = true;
    }
    return report;
}

// Under a constant rate: the rate control started (from a first pass's
// record, or recording one), and what the sequence header declares.
bitstream::sequence_rate start_constant_rate(encoder_state& state, sequence_plan& plan, const coding_params& params)
{
    bitstream::sequence_rate rate;
    if (!state.mode.constant_rate) return rate;
    start_rate_control(state.rate, params);
    state.rate.follows_steepness = state.mode.rate_aware;
    if (params.first_pass && params.first_pass_recording) {
        params.first_pass->pictures.clear();
    } else if (params.first_pass) {
        plan_from_first_pass(state.rate, params.first_pass->pictures, params.first_pass->p_steepness256);
    }
    // The constrained parameters depend on the pictures coded, and a short job may never code some entries.
    list_coding_order(plan, state.rate);
    const rate_declaration declaration = declare_rate(params, vectors_fit(state.rate));
    rate.bit_rate = declaration.bit_rate_field;
    rate.vbv_buffer_size = static_cast<uint32_t>(declaration.vbv_buffer_size_field);
    rate.constrained_parameters_flag = declaration.constrained_parameters_flag;
    return rate;
}

}  // namespace

int64_t encode_sequence(const coding_params& params, input::frame_source& frames, const std::string& output_name,
                        std::vector<reconstructed_picture>* reconstructions, bool b_pictures_too, audio_track* audio)
{
    auto state = std::make_unique<encoder_state>();
    state->audio = audio;
    init_encoder(*state, params, frames, output_name);
    state->keep_all_reconstructions = reconstructions != nullptr;
    state->keep_b_reconstructions = reconstructions != nullptr && b_pictures_too;
    std::unique_ptr<report::job_report> report = start_job_report(*state, params);
    sequence_plan plan;
    start_plan(plan, params, frames);
    const bitstream::sequence_rate rate = start_constant_rate(*state, plan, params);
    bitstream::put_sequence_header(state->writer, params, state->intra_matrix, state->non_intra_matrix, rate);

    const int threads = params.threads > 0 ? params.threads : available_processors();
    row_pipeline pipeline;
    start_pipeline(pipeline, *state, plan, threads);
    row_scratch scratch;
    picture_writing writing{plan, pipeline, scratch, reconstructions, report.get()};
    if (report) report::start_report(*report, params);
    try {
        for (sequence_event event; take_event(plan, event);) {
            if (event.gop_header) {
                bitstream::put_gop_header(state->writer, event.frame_number, event.closed_gop, params.picture_rate);
            } else {
                write_picture(*state, writing, event);
                drop_front_picture(plan);
            }
        }
    } catch (...) {
        if (report) report::end_status_line(*report);
        throw;
    }
    stop_pipeline(pipeline);
    if (params.first_pass && params.first_pass_recording && state->mode.constant_rate) {
        params.first_pass->p_steepness256 = static_cast<int32_t>(bits_steepness(state->rate));
    }
    finish_encoder(*state);
    // after the stream is complete, so that the summary counts what was written
    if (report) report::finish_report(*report);
    return state->rate.underflows;
}

std::string underflow_message(const coding_params& params, int64_t underflows)
{
    return format_message("warning: %ld pictures do not fit the buffer at %d kbit/s; the stream underflows there\n",
                          static_cast<long>(underflows), static_cast<int>(params.bit_rate_kbps));
}

}  // namespace kavel::coder
