// The working state of one encoding job: sizes, quantizer weights, the strip of
// the current macroblock row, the two reconstructed reference pictures, the
// macroblock-layer predictors and the output stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/system_stream.h"
#include "coder/rate_aware_decision.h"
#include "coder/rate_control.h"
#include "common/job_record.h"
#include "input/frame_source.h"

namespace kavel::coder {

// One reconstructed picture: Y of padded_width x padded_height, Cb and Cr a quarter of that.
struct frame_store {
    std::vector<uint8_t> luminance;
    std::vector<uint8_t> cb;
    std::vector<uint8_t> cr;
};

// One macroblock row of the current picture: Y 16 lines of padded_width, Cb and Cr
// 8 lines of padded_width / 2. Loaded with the source, overwritten with the reconstruction.
struct strip_buffers {
    std::vector<uint8_t> luminance;
    std::vector<uint8_t> cb;
    std::vector<uint8_t> cr;
};

struct encoder_state {
    // the job, read-only once the sequence has started
    const coding_params* params = nullptr;
    input::frame_source* frames = nullptr;
    int horizontal_size = 0;
    int vertical_size = 0;
    int padded_width = 0;
    int padded_height = 0;

    // quantizer weights in raster order, as the quantizers read them
    quant_matrix intra_matrix{};
    quant_matrix non_intra_matrix{};

    // the current macroblock row and macroblock
    strip_buffers strip;
    std::array<block, 6> mb_blocks{};

    // reference pictures; they exchange roles before every I or P picture
    frame_store newer_store;
    frame_store older_store;

    // coding parameters of the picture being coded
    picture_params picture;

    // under a constant rate (-b): a quantizer per macroblock row, each row a slice of
    // its own, and the picture's vbv_delay; otherwise empty (one slice) and 0xFFFF
    std::vector<int16_t> row_quant;
    int vbv_delay = 0xFFFF;
    // a P or B picture too large for the buffer even at quant_scale 31, coded again
    // as the picture before it: every macroblock skipped where it may be
    bool standstill = false;

    // predictors carried from one macroblock to the next within the slice
    std::array<int16_t, 3> dc_predictor{};
    motion_vector forward_mv_pred;
    motion_vector backward_mv_pred;

    // mode and vectors of the current macroblock
    macroblock_mode mb_mode = macroblock_mode::intra;
    motion_vector forward_mv;
    motion_vector backward_mv;

    // block match type 2 only: vector fields of the references and the row's carried vectors
    rate_aware_state rate_aware;

    bitstream::bit_writer writer;

    // -s only: the elementary stream goes to a temporary file, and the system
    // stream made of it at the end to the output; where each picture begins
    bitstream::bit_writer system_output;
    std::vector<bitstream::picture_mark> picture_marks;

    // whether the scheme has P or B entries, which read the reference pictures
    bool scheme_has_predictions = true;
    // reconstruct every picture, even those nothing reads (for tests that compare them)
    bool keep_all_reconstructions = false;
    // for tests: when set, each B picture's reconstruction is copied here row by row
    frame_store* b_picture_copy = nullptr;

    // the buffer model and quantizer choice under a constant rate (-b)
    rate_control rate;
};

// Sets up the state for the job and creates the output file ("malloc failed\n",
// "Couldn't create %s\n").
void init_encoder(encoder_state& state, const coding_params& params, input::frame_source& frames,
                  const std::string& output_name);

// Writes the sequence end code and closes the output file.
void finish_encoder(encoder_state& state);

// The default intra quantizer matrix of MPEG-1, raster order.
extern const quant_matrix default_intra_matrix;

// Copies the reconstructed strip of the row at line y into newer_store (not for B pictures).
void store_reference_strip(encoder_state& state, int y);
// The same into any store, for every picture type.
void store_strip(const encoder_state& state, frame_store& store, int y);

// Reads an 8x8 area of a strip buffer into a block, each pel minus 128.
void get_block(block& values, const uint8_t* position, int stride);

// Writes a block back into an 8x8 area: value + 128 clamped to 0..255.
void put_block(const block& values, uint8_t* position, int stride);

// The prediction error of an 8x8 area: pel minus predicted pel.
void get_difference(block& values, const uint8_t* position, int stride, const uint8_t* prediction,
                    int prediction_stride);

// The reconstruction of a predicted block: value + predicted pel clamped to 0..255.
void put_sum(const block& values, const uint8_t* prediction, int prediction_stride, uint8_t* position, int stride);

// Copies an 8x8 area.
void copy_area(const uint8_t* from, int from_stride, uint8_t* to, int to_stride);

}  // namespace kavel::coder
