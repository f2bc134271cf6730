// The working state of one encoding job: sizes and quantizer weights, read by
// every thread; the macroblock-layer predictors and the output stream, which
// only the thread writing the stream touches. Reference pictures and strips
// belong to the threads that code rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/stream_headers.h"
#include "bitstream/system_stream.h"
#include "common/audio_track.h"
#include "common/job_record.h"
#include "input/frame_source.h"
#include "job/coding_mode.h"
#include "job/rate_aware_state.h"
#include "kernels/kernel_table.h"
#include "motion/mode_decision.h"
#include "rate_control/rate_control.h"

namespace kavel::coder {

// One reconstructed picture: Y of padded_width x padded_height, Cb and Cr a quarter of that.
struct frame_store {
    std::vector<uint8_t> luminance;
    std::vector<uint8_t> cb;
    std::vector<uint8_t> cr;
};

// One macroblock row of the current picture: Y 16 lines of padded_width, Cb and Cr
// 8 lines of padded_width / 2, loaded with the source.
struct strip_buffers {
    std::vector<uint8_t> luminance;
    std::vector<uint8_t> cb;
    std::vector<uint8_t> cr;
};

// The pictures a row is predicted from and the one its reconstruction goes to.
struct picture_references {
    const frame_store* older = nullptr;  // forward prediction (P and B)
    const frame_store* newer = nullptr;  // backward prediction (B)
    frame_store* target = nullptr;       // the reconstruction (I and P, none under Xing)
    // block match type 2: the vector fields of older and newer (newer's is the
    // picture's own for I and P), and the picture's display number
    const vector_field* older_field = nullptr;
    vector_field* newer_field = nullptr;
    int32_t frame_number = 0;
    // under a constant rate: the picture is coded as a copy of its reference; or,
    // where its budget needs them, block match types 0 and 1 take the rate-aware
    // level and skip decisions after their own search
    bool standstill = false;
    bool budget_decisions = false;
    // under a constant rate with the rate-aware decisions: how noisy the
    // pictures about it are, 0..256 (see noise_weight)
    int noise256 = 0;
    // Block match types 0 and 1 under a constant rate: the searches of the
    // picture's macroblocks (one per macroblock, in raster order), and whether
    // they are those of a coding before. A picture coded again at other
    // quantizers has the same pels, references and seeds, so the same searches.
    motion::mode_decision* searches = nullptr;
    bool searches_known = false;
};

struct encoder_state {
    // the job, read-only once the sequence has started; the frame source's
    // names and its open frame belong to the stream writer
    const coding_params* params = nullptr;
    input::frame_source* frames = nullptr;
    coding_mode mode;
    int horizontal_size = 0;
    int vertical_size = 0;
    int padded_width = 0;
    int padded_height = 0;

    // quantizer weights in raster order, as the quantizers read them
    quant_matrix intra_matrix{};
    quant_matrix non_intra_matrix{};

    // whether the scheme has P or B entries, which read the reference pictures
    bool scheme_has_predictions = true;
    // reconstruct every picture, even those nothing reads (for tests that compare them)
    bool keep_all_reconstructions = false;
    // for tests: B pictures are reconstructed too
    bool keep_b_reconstructions = false;
    // a copy of each picture's source, to measure the reconstruction against (--psnr, --ssim)
    bool keep_sources = false;

    // From here on the stream writer's, or in a copy of the state a thread's
    // that decides a row of block match type 2, which reads the row's own
    // predictors: coding parameters of the picture being coded.
    picture_params picture;

    // under a constant rate (-b): a quantizer per macroblock row, each row a slice of
    // its own, and the picture's vbv_delay; otherwise empty (one slice) and 0xFFFF
    std::vector<int16_t> row_quant;
    int vbv_delay = 0xFFFF;
    // a P or B picture too large for the buffer even at quant_scale 31, coded again
    // as the picture before it: every macroblock skipped where it may be
    bool standstill = false;
    // a picture too large at quant_scale 31 under block match type 0 or 1, coded
    // with the rate-aware level and skip decisions (see picture_references)
    bool budget_decisions = false;

    // predictors carried from one macroblock to the next within the slice
    std::array<int16_t, 3> dc_predictor{};
    motion_vector forward_mv_pred;
    motion_vector backward_mv_pred;

    // mode and vectors of the current macroblock
    macroblock_mode mb_mode = macroblock_mode::intra;
    motion_vector forward_mv;
    motion_vector backward_mv;

    // block match type 2 only, for the thread deciding a row: the row's source
    // and references, their vector fields and the row's carried vectors
    const strip_buffers* row_strip = nullptr;
    picture_references row_references;
    rate_aware_state rate_aware;

    bitstream::bit_writer writer;
    // one block's coefficients, coded apart to be copied in (see code_coefficients_as_copied)
    bitstream::bit_writer spare_bits;

    // -s only: the elementary stream goes to a temporary file, and the system
    // stream made of it at the end to the output; where each picture begins
    bitstream::bit_writer system_output;
    std::vector<bitstream::picture_mark> picture_marks;
    audio_track* audio = nullptr;  // --audio: the sound the container carries beside the video (set before init_encoder)
    // -s under -b to a file that can be written again: the packs go out as the
    // pictures are final, and the finished stream is written over them at the end,
    // from system_start (where the output was when the job began)
    bool packs_live = false;
    bitstream::live_packs live_packs;
    int64_t system_start = 0;

    // the buffer model and quantizer choice under a constant rate (-b)
    rate_control rate;
};

// Sets up the state for the job and creates the output file ("Couldn't create %s\n").
void init_encoder(encoder_state& state, const coding_params& params, input::frame_source& frames,
                  const std::string& output_name);

// Under -s with packs going out live: every pack whose bytes are all coded, to the output.
void write_complete_packs(encoder_state& state);

// Writes the sequence end code and closes the output file.
void finish_encoder(encoder_state& state);

using bitstream::default_intra_matrix;

// A picture and a strip of the padded size, all pels 0 ("malloc failed\n").
frame_store make_frame_store(int padded_width, int padded_height);
strip_buffers make_strip(int padded_width);

// Writes a block back into an 8x8 area: value + 128 clamped to 0..255.
void put_block(const block& values, uint8_t* position, int stride);

// Writes a block of pels back into an 8x8 area: each value clamped to 0..255.
void put_pels(const block& values, uint8_t* position, int stride);

// The prediction error of an 8x8 area: pel minus predicted pel; with the sum
// and sum of squares of the block.
kernels::block_sums get_difference(block& values, const uint8_t* position, int stride, const uint8_t* prediction,
                                   int prediction_stride);

// The reconstruction of a predicted block: value + predicted pel clamped to 0..255.
void put_sum(const block& values, const uint8_t* prediction, int prediction_stride, uint8_t* position, int stride);

// Copies an 8x8 area.
void copy_area(const uint8_t* from, int from_stride, uint8_t* to, int to_stride);

}  // namespace kavel::coder
