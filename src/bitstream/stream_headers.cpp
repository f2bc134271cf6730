// Sequence, group-of-pictures, picture and slice headers and the sequence end.
// Without a constant rate (-b) the encoder sends a variable bit rate and vbv_delay 0xFFFF.
#include "bitstream/stream_headers.h"

#include <algorithm>
#include <array>

#include "bitstream/vlc_tables.h"

namespace kavel::bitstream {

// Kept in raster order like the other matrices, since put_matrix does the reordering.
// put_sequence_header compares against it to decide whether an intra matrix has to be sent at all.
const quant_matrix default_intra_matrix = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,
};

namespace {

constexpr uint32_t picture_start_code = 0x00000100;
// The code of the first macroblock row; put_slice_header counts up from it for the rows below.
constexpr uint32_t first_slice_start_code = 0x00000101;
constexpr uint32_t user_data_start_code = 0x000001B2;
constexpr uint32_t sequence_header_code = 0x000001B3;
constexpr uint32_t sequence_end_code = 0x000001B7;
constexpr uint32_t group_start_code = 0x000001B8;

void put_matrix(bit_writer& writer, const quant_matrix& matrix)
{
    // Each zigzag entry is a raster position, so the 64 weights leave in scan order, 8 bits each.
    for (const int16_t raster : zigzag) {
        put_bits(writer, static_cast<uint32_t>(matrix[static_cast<size_t>(raster)]), 8);
    }
}

// Does not align: the caller must already be on a byte boundary, and n must be a multiple of 8 to
// stay on one.
void put_user_data(bit_writer& writer, uint32_t value, int n)
{
    put_bits(writer, user_data_start_code, 32);
    put_bits(writer, value, n);
}

}  // namespace

int nearest_pel_aspect_ratio(int64_t sample_width, int64_t sample_height)
{
    // pel height over width of codes 1..14, in units of 1/10000
    static constexpr std::array<int64_t, 14> heights = {10000, 6735, 7031, 7615, 8055, 8437, 8935,
                                                        9157,  9815, 10255, 10695, 10950, 11575, 12015};
    // A size without a usable ratio counts as square samples, code 1.
    if (sample_width <= 0 || sample_height <= 0) return 1;
    // |w/h - 10000/v| for each code, compared as fractions over the common h; a tie goes to the later code
    int best = 1;
    // A negative error means no code has been tried yet, so the first one is accepted whatever its
    // error.
    int64_t best_error = -1;
    int64_t best_height = 1;
    for (size_t i = 0; i < heights.size(); ++i) {
        const int64_t v = heights[i];
        // Multiplying |w/h - 10000/v| by h leaves |w*v - 10000*h| / v, and cross-multiplying by
        // the two v values avoids the division. For 12:11, code 8 (9157) gives |109884 - 110000| =
        // 116, far below its neighbours' 2780 and 7780, so 8 is returned.
        const int64_t difference = sample_width * v - 10000 * sample_height;
        const int64_t error = difference < 0 ? -difference : difference;
        if (best_error < 0 || error * best_height <= best_error * v) {
            best = static_cast<int>(i) + 1;
            best_error = error;
            best_height = v;
        }
    }
    return best;
}

int32_t pictures_per_second(int picture_rate)
{
    // the nearest whole number: 23.976 counts as 24, 29.97 as 30, 59.94 as 60
    const picture_rate_fraction rate = exact_picture_rate(picture_rate);
    // Half the denominator added first turns truncation into rounding: 30000/1001 becomes 30500 /
    // 1001 = 30.
    return static_cast<int32_t>((rate.numerator + rate.denominator / 2) / rate.denominator);
}

// 32-bit signed arithmetic, divisions truncate; hours are not reduced modulo 24.
time_code frame_time_code(int32_t frame_number, int picture_rate)
{
    const int32_t rate = pictures_per_second(picture_rate);
    time_code code;
    int32_t rest = frame_number;
    // Each unit is taken off before the next smaller one is worked out. At 25 pictures a second,
    // frame 100007 is 1 hour (90000), 6 minutes (9000), 40 seconds (1000) and 7 pictures.
    code.hours = rest / (3600 * rate);
    rest -= code.hours * 3600 * rate;
    code.minutes = rest / (60 * rate);
    rest -= code.minutes * 60 * rate;
    code.seconds = rest / rate;
    code.pictures = rest - code.seconds * rate;
    return code;
}

void put_sequence_header(bit_writer& writer, const coding_params& params, const quant_matrix& intra_matrix,
                         const quant_matrix& non_intra_matrix, const sequence_rate& rate)
{
    // Start codes are only found on byte boundaries, so whatever was written before is padded out
    // first.
    align_bits(writer);
    put_bits(writer, sequence_header_code, 32);
    put_bits(writer, static_cast<uint32_t>(params.horizontal_size), 12);
    put_bits(writer, static_cast<uint32_t>(params.vertical_size), 12);
    put_bits(writer, static_cast<uint32_t>(params.pel_aspect_ratio), 4);
    put_bits(writer, static_cast<uint32_t>(params.picture_rate), 4);
    put_bits(writer, rate.bit_rate, 18);
    put_bits(writer, 1, 1);  // marker_bit
    put_bits(writer, rate.vbv_buffer_size, 10);
    put_bits(writer, static_cast<uint32_t>(rate.constrained_parameters_flag), 1);
    // A matrix is sent when the parameters ask for it or when it differs from what a decoder
    // assumes without one: the default table for intra blocks, a flat 16 for the others.
    const bool send_intra = params.load_intra_matrix || intra_matrix != default_intra_matrix;
    const bool send_non_intra = params.load_non_intra_matrix ||
                                std::any_of(non_intra_matrix.begin(), non_intra_matrix.end(),
                                            [](int16_t weight) { return weight != 16; });
    put_bits(writer, send_intra ? 1 : 0, 1);
    if (send_intra) put_matrix(writer, intra_matrix);
    put_bits(writer, send_non_intra ? 1 : 0, 1);
    if (send_non_intra) put_matrix(writer, non_intra_matrix);

    // Xing players expect this user data block; the header ends on a byte boundary.
    if (params.xing_mode) put_user_data(writer, 0xE8, 32);
}

void put_gop_header(bit_writer& writer, int32_t frame_number, int closed_gop, int picture_rate)
{
    const time_code code = frame_time_code(frame_number, picture_rate);
    align_bits(writer);
    put_bits(writer, group_start_code, 32);
    // The time code numbers pictures at the rounded rate without skipping any, so the flag stays 0
    // at 29.97 too.
    put_bits(writer, 0, 1);  // drop_frame_flag
    put_bits(writer, static_cast<uint32_t>(code.hours), 5);
    put_bits(writer, static_cast<uint32_t>(code.minutes), 6);
    put_bits(writer, 1, 1);  // marker_bit
    put_bits(writer, static_cast<uint32_t>(code.seconds), 6);
    // Six bits are enough, as the count stays below the rounded rate, at most 60.
    put_bits(writer, static_cast<uint32_t>(code.pictures), 6);
    put_bits(writer, static_cast<uint32_t>(closed_gop), 1);
    put_bits(writer, 0, 1);  // broken_link
}

void put_picture_header(bit_writer& writer, int temporal_reference, const picture_params& picture, bool xing_mode,
                        int vbv_delay)
{
    align_bits(writer);
    put_bits(writer, picture_start_code, 32);
    put_bits(writer, static_cast<uint32_t>(temporal_reference), 10);
    put_bits(writer, static_cast<uint32_t>(picture.picture_type), 3);
    put_bits(writer, static_cast<uint32_t>(vbv_delay), 16);
    if (picture.picture_type == picture_type_p || picture.picture_type == picture_type_b) {
        put_bits(writer, static_cast<uint32_t>(picture.full_pel_forward_vector), 1);
        // The stored size is one less than the code: sizes 0..6 become 1..7, which fits 3 bits and
        // avoids the forbidden 0.
        put_bits(writer, static_cast<uint32_t>(picture.forward_r_size + 1), 3);  // forward_f_code
    }
    if (picture.picture_type == picture_type_b) {
        put_bits(writer, static_cast<uint32_t>(picture.full_pel_backward_vector), 1);
        put_bits(writer, static_cast<uint32_t>(picture.backward_r_size + 1), 3);  // backward_f_code
    }
    // Each 9-bit value is a 1 bit announcing a byte and then the byte itself, 0xFF and 0xFE; the 0
    // bit below ends the list.
    if (xing_mode) {
        // extra_bit_picture and extra_information_picture, twice
        put_bits(writer, 0x1FF, 9);
        put_bits(writer, 0x1FE, 9);
    }
    put_bits(writer, 0, 1);  // extra_bit_picture: no more information
    // put_user_data relies on this alignment, and its 16-bit value leaves the writer aligned
    // again.
    align_bits(writer);
    if (xing_mode) put_user_data(writer, 0xFFFF, 16);
}

void put_slice_header(bit_writer& writer, int quant_scale)
{
    put_slice_header(writer, quant_scale, 1);
}

void put_slice_header(bit_writer& writer, int quant_scale, int vertical_position)
{
    align_bits(writer);
    // The row is counted from 1 and forms the code's last byte: row 1 gives 0x101, row 18 gives
    // 0x112. It must not pass 175 (0x1AF), because higher values are other start codes, such as
    // 0x1B2 for user data.
    put_bits(writer, first_slice_start_code - 1 + static_cast<uint32_t>(vertical_position), 32);
    // The scale must be 1..31; 0 is forbidden in the syntax. The header ends unaligned, and
    // macroblock data follows directly.
    put_bits(writer, static_cast<uint32_t>(quant_scale), 5);
    put_bits(writer, 0, 1);  // extra_bit_slice
}

void put_sequence_end(bit_writer& writer)
{
    // The last slice can end inside a byte, which has to be filled before the end code.
    align_bits(writer);
    put_bits(writer, sequence_end_code, 32);
}

}  // namespace kavel::bitstream
