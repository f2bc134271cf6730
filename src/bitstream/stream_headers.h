// The MPEG-1 video headers above the macroblock layer: sequence header,
// group_of_pictures header with its time code, picture header, slice header
// and sequence_end_code. Each begins on a byte boundary.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "common/job_record.h"

namespace kavel::bitstream {

// The time code of a group of pictures.
struct time_code {
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t pictures = 0;
    friend bool operator==(const time_code&, const time_code&) = default;
};

// The pel_aspect_ratio code (1..14) nearest to pels sample_width wide for
// sample_height high, as other MPEG-1 encoders choose it; 1 (square) when
// either is 0.
int nearest_pel_aspect_ratio(int64_t sample_width, int64_t sample_height);

// Whole pictures per second of a picture_rate code 1..8 (23.976 counts as 24, and so on).
int32_t pictures_per_second(int picture_rate);

// Time code of display frame frame_number (0 or more) at picture_rate code 1..8.
time_code frame_time_code(int32_t frame_number, int picture_rate);

// The sequence header's rate fields: a variable rate unless a constant rate is set.
struct sequence_rate {
    uint32_t bit_rate = 0x3FFFF;    // 400 bit/s units; 0x3FFFF variable
    uint32_t vbv_buffer_size = 20;  // 16384-bit units
    int constrained_parameters_flag = 1;
};

// The default intra quantizer matrix of MPEG-1, raster order: what decoders use
// when the sequence header sends none.
extern const quant_matrix default_intra_matrix;

// Sequence header from the picture size, picture_rate, load flags and xing_mode of params;
// a matrix is sent from the given array (raster order) in zig-zag order when it was
// loaded or differs from the decoders' default (the default intra matrix, 16 for every non-intra weight).
// In Xing mode a fixed user data block follows.
void put_sequence_header(bit_writer& writer, const coding_params& params, const quant_matrix& intra_matrix,
                         const quant_matrix& non_intra_matrix, const sequence_rate& rate = {});

// group_of_pictures header; closed_gop 0 or 1.
void put_gop_header(bit_writer& writer, int32_t frame_number, int closed_gop, int picture_rate);

// Picture header, aligned at its end; temporal_reference is sent modulo 1024. In Xing mode
// it carries extra picture information and a fixed user data block follows.
// vbv_delay 0xFFFF marks a variable rate.
void put_picture_header(bit_writer& writer, int temporal_reference, const picture_params& picture, bool xing_mode,
                        int vbv_delay = 0xFFFF);

// The one slice of a picture, at slice_vertical_position 1.
void put_slice_header(bit_writer& writer, int quant_scale);
// A slice starting on macroblock row vertical_position - 1 (1..175).
void put_slice_header(bit_writer& writer, int quant_scale, int vertical_position);

void put_sequence_end(bit_writer& writer);

}  // namespace kavel::bitstream
