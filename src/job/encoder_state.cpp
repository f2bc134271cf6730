// Setting up the job's working state, the reference stores, and moving blocks
// between the strip, the prediction and the 16-bit block values.
#include "job/encoder_state.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bitstream/stream_headers.h"
#include "bitstream/program_stream.h"
#include "bitstream/transport_stream.h"

namespace kavel::coder {

namespace {

// -m2's own weights when no matrix file is given, at frequency (u, v): intra
// 16 + 3 (u + v) / 2 (16 to 37, the DC keeps its divisor 8), non-intra
// 16 + u + v (16 to 30). Gentler than the default intra matrix at high
// frequencies and sloped where the non-intra default is flat: on the
// camera-like, animation and noisy sequences they cost fewer bits for the same
// PSNR and SSIM than the defaults, flat weights or other slopes
// (docs/performance.md).
quant_matrix sloped_matrix(int slope_in_halves)
{
    quant_matrix weights{};
    for (size_t i = 0; i < weights.size(); ++i) {
        weights[i] = static_cast<int16_t>(16 + slope_in_halves * static_cast<int>(i / 8 + i % 8) / 2);
    }
    return weights;
}

}  // namespace

namespace {

// Under a constant rate the packs can go out before the end, with a mux rate and
// buffer bound from the declared rate, when the output is a file that the finished
// stream can be written over: seekable, and not appending.
void start_live_packs(encoder_state& state)
{
    const int descriptor = ::fileno(state.system_output.file.get());
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const int flags = ::fcntl(descriptor, F_GETFL);
    const off_t start = ::lseek(descriptor, 0, SEEK_CUR);
    if (flags < 0 || (flags & O_APPEND) != 0 || start < 0) return;
    const coding_params& params = *state.params;
    const rate_declaration declaration = declare_rate(params, true);
    bitstream::live_packs& live = state.live_packs;
    live.mux_rate = bitstream::live_mux_rate(int64_t{declaration.bit_rate_field} * 400, params.picture_rate);
    // the video buffer in bytes (units of 16384 bits are 2 KB)
    live.buffer_kb = static_cast<uint32_t>(std::clamp(declaration.vbv_buffer_size_field * 2, 46, 8191));
    live.reordered = std::any_of(params.scheme.begin(), params.scheme.begin() + params.scheme_length,
                                 [](const picture_params& entry) { return entry.picture_type == picture_type_b; });
    live.picture_rate = params.picture_rate;
    state.system_start = start;
    state.packs_live = true;
}

}  // namespace

void init_encoder(encoder_state& state, const coding_params& params, input::frame_source& frames,
                  const std::string& output_name)
{
    state.params = &params;
    state.frames = &frames;
    state.mode = choose_coding_mode(params);
    state.horizontal_size = params.horizontal_size;
    state.vertical_size = params.vertical_size;

    state.intra_matrix = bitstream::default_intra_matrix;
    state.non_intra_matrix.fill(16);
    // (under -b the defaults stay: at the lowest rates their coarser high
    // frequencies are what lets the pictures fit)
    if (state.mode.rate_aware && !state.mode.constant_rate && !params.load_intra_matrix &&
        !params.load_non_intra_matrix) {
        // (the sequence header sends them, as they differ from the defaults)
        state.intra_matrix = sloped_matrix(3);
        state.intra_matrix[0] = 8;
        state.non_intra_matrix = sloped_matrix(2);
    }
    if (params.load_intra_matrix) {
        std::copy(params.intra_matrix.begin(), params.intra_matrix.end(), state.intra_matrix.begin());
        state.intra_matrix[0] = 8;  // the intra DC always has the fixed divisor 8
    }
    if (params.load_non_intra_matrix) {
        std::copy(params.non_intra_matrix.begin(), params.non_intra_matrix.end(), state.non_intra_matrix.begin());
    }

    state.scheme_has_predictions = std::any_of(params.scheme.begin(), params.scheme.begin() + params.scheme_length,
                                               [](const picture_params& entry) { return entry.picture_type != picture_type_i; });

    state.padded_width = (state.horizontal_size + 15) & ~15;
    state.padded_height = (state.vertical_size + 15) & ~15;

    bitstream::bit_writer& output = video_in_container(params) ? state.system_output : state.writer;
    if (params.output_stream) {
        bitstream::open_output_stream(output, params.output_stream->release(), output_name);
    } else if (output_name == "-") {
        bitstream::open_output_descriptor(output, params.standard_output, "standard output");
    } else {
        bitstream::open_output(output, output_name);
    }
    if (video_in_container(params)) bitstream::open_output_stream(state.writer, std::tmpfile(), "a temporary file");
    bitstream::init_bit_writer(state.writer);
    // (with audio, or on a Video CD, the packs are laid out once the whole is known)
    if (params.system_stream && state.mode.constant_rate && !state.audio && !params.video_cd) start_live_packs(state);
}

namespace {

bitstream::finished_video finished_elementary(const encoder_state& state)
{
    return {state.writer.file.get(), state.writer.flushed_bytes, state.picture_marks, state.params->picture_rate};
}

}  // namespace

void finish_encoder(encoder_state& state)
{
    bitstream::put_sequence_end(state.writer);
    const coding_params& params = *state.params;
    if (!video_in_container(params)) {
        bitstream::close_output(state.writer);
        return;
    }
    bitstream::drain_buffer(state.writer);
    if (std::fflush(state.writer.file.get()) != 0) fatal_error("Couldn't write a temporary file\n");
    if (params.transport_stream) {
        // Under -b the decoder's buffer is the one the sequence header declares.
        const uint64_t video_buffer =
            state.mode.constant_rate ? uint64_t(declare_rate(params, true).vbv_buffer_size_field) * 2048 : 0;
        bitstream::write_transport_stream(finished_elementary(state), video_buffer, state.audio,
                                          state.system_output.file.get(), state.system_output.file_name);
    } else if (state.audio || params.video_cd) {
        bitstream::program_layout layout;
        if (params.video_cd) {
            layout.pack_size = 2324;
            layout.mux_rate = 3528;  // 75 sectors of 2,352 bytes a second
            layout.video_cd = true;
        }
        bitstream::write_program_stream(finished_elementary(state), state.audio, layout, state.system_output.file.get(),
                                        state.system_output.file_name);
    } else {
        if (state.packs_live && std::fseek(state.system_output.file.get(), state.system_start, SEEK_SET) != 0) {
            fatal_error(format_message("Couldn't write %s\n", state.system_output.file_name.c_str()));
        }
        bitstream::write_system_stream(finished_elementary(state), state.system_output.file.get(),
                                       state.system_output.file_name);
    }
    bitstream::close_output(state.system_output);
    state.writer.file.reset();
}

void write_complete_packs(encoder_state& state)
{
    if (!state.packs_live) return;
    bitstream::write_live_packs(state.live_packs, ::fileno(state.writer.file.get()), state.writer.flushed_bytes,
                                state.picture_marks, state.system_output.file.get(), state.system_output.file_name);
}

frame_store make_frame_store(int padded_width, int padded_height)
{
    const size_t plane = static_cast<size_t>(padded_width) * static_cast<size_t>(padded_height);
    frame_store store;
    store.luminance.assign(plane, 0);
    store.cb.assign(plane / 4, 0);
    store.cr.assign(plane / 4, 0);
    return store;
}

strip_buffers make_strip(int padded_width)
{
    const size_t width = static_cast<size_t>(padded_width);
    strip_buffers strip;
    strip.luminance.assign(16 * width, 0);
    strip.cb.assign(4 * width, 0);
    strip.cr.assign(4 * width, 0);
    return strip;
}

namespace {

// Lines of one value: the prediction of put_block and put_pels, with stride 0.
constexpr uint8_t mid_grey[8] = {128, 128, 128, 128, 128, 128, 128, 128};
constexpr uint8_t black[8] = {};

}  // namespace

void put_block(const block& values, uint8_t* position, int stride)
{
    kernels::active().add_prediction(values, mid_grey, 0, position, stride);
}

void put_pels(const block& values, uint8_t* position, int stride)
{
    kernels::active().add_prediction(values, black, 0, position, stride);
}

kernels::block_sums get_difference(block& values, const uint8_t* position, int stride, const uint8_t* prediction,
                                   int prediction_stride)
{
    return kernels::active().difference_block(position, stride, prediction, prediction_stride, values);
}

void put_sum(const block& values, const uint8_t* prediction, int prediction_stride, uint8_t* position, int stride)
{
    kernels::active().add_prediction(values, prediction, prediction_stride, position, stride);
}

void copy_area(const uint8_t* from, int from_stride, uint8_t* to, int to_stride)
{
    for (int row = 0; row < 8; ++row, from += from_stride, to += to_stride) std::memcpy(to, from, 8);
}

}  // namespace kavel::coder
