// Decisions and header bits of P- and B-picture macroblocks: skipping,
// macroblock_type, vector differences and coded_block_pattern.
#include "decisions/predicted_macroblock.h"

#include "bitstream/bit_writer.h"
#include "bitstream/code_lengths.h"
#include "bitstream/macroblock_coding.h"

namespace kavel::coder {

bool skip_reuses_full_pel_vector(const picture_params& picture, macroblock_mode mode)
{
    return (mode != macroblock_mode::backward && picture.full_pel_forward_vector) ||
           (mode != macroblock_mode::forward && picture.full_pel_backward_vector);
}

bool slice_starts_at(const encoder_state& state, int y)
{
    // Rows from 175 on cannot start a slice: slice_vertical_position stops at 175.
    return y == 0 || (state.mode.slice_per_row && y / 16 < 175);
}

macroblock_header decide_macroblock_header(const encoder_state& state, int x, int y, int cbp, macroblock_mode previous_mode)
{
    macroblock_header header;
    const int type = state.picture.picture_type;
    const macroblock_mode mode = state.mb_mode;
    const bool intra = mode == macroblock_mode::intra;
    header.coded = cbp != 0;
    if (type == picture_type_i) return header;

    const bool zero_forward = type == picture_type_p && !intra && state.forward_mv == motion_vector{};
    const bool same_as_previous = type == picture_type_b && !intra && mode == previous_mode &&
                                  (mode == macroblock_mode::backward || state.forward_mv == state.forward_mv_pred) &&
                                  (mode == macroblock_mode::forward || state.backward_mv == state.backward_mv_pred) &&
                                  !(state.mode.rate_aware && skip_reuses_full_pel_vector(state.picture, mode));
    // The first and last macroblocks of a slice are always written.
    const bool first = x == 0 && slice_starts_at(state, y);
    const bool last = x + 16 >= state.padded_width && (y + 16 >= state.padded_height || slice_starts_at(state, y + 16));
    const bool skippable_position = !header.coded && !first && !last;
    header.skipped = skippable_position && (zero_forward || same_as_previous);
    header.send_vectors = !intra && (!zero_forward || !header.coded);
    return header;
}

int macroblock_header_bits(const encoder_state& state, const macroblock_header& header, int cbp)
{
    const int type = state.picture.picture_type;
    const macroblock_mode mode = state.mb_mode;
    if (type == picture_type_i) return 1;
    if (mode == macroblock_mode::intra) return 5;
    int bits = 0;
    if (type == picture_type_p) {
        bits = !header.coded ? 3 : !header.send_vectors ? 2 : 1;
    } else {
        bits = mode == macroblock_mode::forward ? 4 : mode == macroblock_mode::backward ? 3 : 2;
    }
    if (header.send_vectors) {
        const picture_params& picture = state.picture;
        if (mode != macroblock_mode::backward) {
            bits += bitstream::motion_component_bits(state.forward_mv.horizontal - state.forward_mv_pred.horizontal,
                                                     picture.forward_r_size) +
                    bitstream::motion_component_bits(state.forward_mv.vertical - state.forward_mv_pred.vertical,
                                                     picture.forward_r_size);
        }
        if (mode != macroblock_mode::forward) {
            bits += bitstream::motion_component_bits(state.backward_mv.horizontal - state.backward_mv_pred.horizontal,
                                                     picture.backward_r_size) +
                    bitstream::motion_component_bits(state.backward_mv.vertical - state.backward_mv_pred.vertical,
                                                     picture.backward_r_size);
        }
    }
    if (header.coded) bits += bitstream::coded_block_pattern_bits(cbp);
    return bits;
}

void write_macroblock_header(encoder_state& state, const macroblock_header& header, int cbp)
{
    bitstream::bit_writer& writer = state.writer;
    const int type = state.picture.picture_type;
    const macroblock_mode mode = state.mb_mode;
    if (type == picture_type_i) {
        bitstream::put_bits(writer, 1, 1);
        return;
    }
    if (mode == macroblock_mode::intra) {
        bitstream::put_bits(writer, 3, 5);  // 0001 1: intra
        return;
    }
    if (type == picture_type_p) {
        if (!header.coded) {
            bitstream::put_bits(writer, 1, 3);  // 001: forward motion compensation only
        } else if (!header.send_vectors) {
            bitstream::put_bits(writer, 1, 2);  // 01: coefficients without motion compensation
        } else {
            bitstream::put_bits(writer, 1, 1);  // 1: both
        }
    } else {
        // B: the value 2 (no coefficients) or 3, in 4, 3 or 2 bits for forward, backward, interpolated.
        const int length = mode == macroblock_mode::forward ? 4 : mode == macroblock_mode::backward ? 3 : 2;
        bitstream::put_bits(writer, header.coded ? 3 : 2, length);
    }

    if (header.send_vectors) {
        if (mode != macroblock_mode::backward) {
            bitstream::put_motion_component(writer, state.forward_mv.horizontal - state.forward_mv_pred.horizontal,
                                            state.picture.forward_r_size);
            bitstream::put_motion_component(writer, state.forward_mv.vertical - state.forward_mv_pred.vertical,
                                            state.picture.forward_r_size);
        }
        if (mode != macroblock_mode::forward) {
            bitstream::put_motion_component(writer, state.backward_mv.horizontal - state.backward_mv_pred.horizontal,
                                            state.picture.backward_r_size);
            bitstream::put_motion_component(writer, state.backward_mv.vertical - state.backward_mv_pred.vertical,
                                            state.picture.backward_r_size);
        }
    }
    if (header.coded) bitstream::put_coded_block_pattern(writer, cbp);
}

}  // namespace kavel::coder
