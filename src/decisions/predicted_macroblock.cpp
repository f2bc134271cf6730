// Decisions and header bits of P- and B-picture macroblocks: skipping,
// macroblock_type, vector differences and coded_block_pattern.
#include "decisions/predicted_macroblock.h"

#include "bitstream/bit_writer.h"
#include "bitstream/code_lengths.h"
#include "bitstream/macroblock_coding.h"

namespace kavel::coder {

// Settles how a predicted macroblock is coded and produces its header bits.
// decide_macroblock_header turns the coded-block pattern, the chosen mode and the vectors in the
// encoder state into a macroblock_header. macroblock_header_bits then prices that header and
// write_macroblock_header puts it in the bitstream; both branch alike on picture type, mode and
// flags, so a change to one needs the same change in the other. The vector predictors must still
// hold the values from before this macroblock at all three steps, since none of them updates the
// predictors.
bool skip_reuses_full_pel_vector(const picture_params& picture, macroblock_mode mode)
{
    // An interpolated macroblock passes both mode tests, so a whole-pel flag in either direction
    // is enough; a single direction looks only at its own flag.
    return (mode != macroblock_mode::backward && picture.full_pel_forward_vector) ||
           (mode != macroblock_mode::forward && picture.full_pel_backward_vector);
}

// Takes a luminance line, not a row number: y = 2784 is row 174 and can start a slice, y = 2800 is
// row 175 and stays in the slice before it.
bool slice_starts_at(const encoder_state& state, int y)
{
    // Rows from 175 on cannot start a slice: slice_vertical_position stops at 175.
    return y == 0 || (state.mode.slice_per_row && y / 16 < 175);
}

// Leaves quant and quant_scale at their defaults; they have to be set afterwards, before the
// header is priced or written with a new quantizer.
macroblock_header decide_macroblock_header(const encoder_state& state, int x, int y, int cbp, macroblock_mode previous_mode)
{
    macroblock_header header;
    const int type = state.picture.picture_type;
    const macroblock_mode mode = state.mb_mode;
    const bool intra = mode == macroblock_mode::intra;
    header.coded = cbp != 0;
    // Intra pictures have neither skips nor vectors, so only the coded flag is filled in.
    if (type == picture_type_i) return header;

    // A skipped P macroblock is decoded with a zero vector, whatever the predictor holds, so the
    // test is against zero. In B pictures a skip repeats the previous mode and vectors, hence the
    // comparison with the predictors of the directions in use.
    const bool zero_forward = type == picture_type_p && !intra && state.forward_mv == motion_vector{};
    const bool same_as_previous = type == picture_type_b && !intra && mode == previous_mode &&
                                  (mode == macroblock_mode::backward || state.forward_mv == state.forward_mv_pred) &&
                                  (mode == macroblock_mode::forward || state.backward_mv == state.backward_mv_pred) &&
                                  !(state.mode.rate_aware && skip_reuses_full_pel_vector(state.picture, mode));
    // The first and last macroblocks of a slice are always written.
    const bool first = x == 0 && slice_starts_at(state, y);
    // The right edge ends a slice only if the picture ends there or the next row starts a new one.
    // With a single slice per picture that leaves just the bottom right macroblock.
    const bool last = x + 16 >= state.padded_width && (y + 16 >= state.padded_height || slice_starts_at(state, y + 16));
    const bool skippable_position = !header.coded && !first && !last;
    header.skipped = skippable_position && (zero_forward || same_as_previous);
    // A P macroblock with a zero vector omits it only when it has coefficients (type 01). Without
    // coefficients, and where it may not be skipped, the only inter type left is 001, which
    // carries vectors even if they are zero. B macroblocks that are not intra always send theirs.
    header.send_vectors = !intra && (!zero_forward || !header.coded);
    return header;
}

// Assumes a macroblock with coefficients, as the inter types with macroblock_quant all imply a
// coded_block_pattern.
int macroblock_quant_bits(int picture_type, macroblock_mode mode, bool send_vectors)
{
    // I: 1 to 01; intra in P and B: 0001 1 to 0000 01; P: 1 (with vectors) or
    // 01 to 0001 0 or 0000 1; B: 11, 0011, 011 (interpolated, forward,
    // backward) to 0001 0, 0000 11, 0000 10
    int longer = 1;
    if (picture_type != picture_type_i && mode != macroblock_mode::intra) {
        if (picture_type == picture_type_p) {
            // With vectors 1 grows to 0001 0, from 1 to 5 bits; without them 01 grows to 0000 1,
            // from 2 to 5.
            longer = send_vectors ? 4 : 3;
        } else {
            // Forward goes from 4 to 6 bits, backward from 3 to 6 and interpolated from 2 to 5.
            longer = mode == macroblock_mode::forward ? 2 : 3;
        }
    }
    // quantizer_scale itself takes 5 bits, so a P macroblock with vectors pays 4 + 5 = 9 more.
    return longer + 5;
}

int macroblock_header_bits(const encoder_state& state, const macroblock_header& header, int cbp)
{
    const int type = state.picture.picture_type;
    const macroblock_mode mode = state.mb_mode;
    // Kept apart from the type length below, which is always that of the type without
    // macroblock_quant.
    const int quant_bits = header.quant ? macroblock_quant_bits(type, mode, header.send_vectors) : 0;
    if (type == picture_type_i) return 1 + quant_bits;
    // Intra macroblocks carry no vectors or pattern, so the type and quantizer are the whole
    // header.
    if (mode == macroblock_mode::intra) return 5 + quant_bits;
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
        // Interpolated macroblocks enter both branches and pay for four components.
        if (mode != macroblock_mode::forward) {
            bits += bitstream::motion_component_bits(state.backward_mv.horizontal - state.backward_mv_pred.horizontal,
                                                     picture.backward_r_size) +
                    bitstream::motion_component_bits(state.backward_mv.vertical - state.backward_mv_pred.vertical,
                                                     picture.backward_r_size);
        }
    }
    if (header.coded) bits += bitstream::coded_block_pattern_bits(cbp);
    return bits + quant_bits;
}

// Changes nothing in the state but the writer.
void write_macroblock_header(encoder_state& state, const macroblock_header& header, int cbp)
{
    bitstream::bit_writer& writer = state.writer;
    const int type = state.picture.picture_type;
    const macroblock_mode mode = state.mb_mode;
    const uint32_t quant_scale = static_cast<uint32_t>(header.quant_scale);
    if (type == picture_type_i) {
        bitstream::put_bits(writer, 1, header.quant ? 2 : 1);  // 1: intra, 01: with macroblock_quant
        if (header.quant) bitstream::put_bits(writer, quant_scale, 5);
        return;
    }
    if (mode == macroblock_mode::intra) {
        bitstream::put_bits(writer, header.quant ? 1 : 3, header.quant ? 6 : 5);  // 0001 1, or 0000 01 with quant
        if (header.quant) bitstream::put_bits(writer, quant_scale, 5);
        return;
    }
    // These types all announce a pattern, so quant may only be set together with coded; otherwise
    // the pattern would be announced but not written.
    if (header.quant) {
        // P: 0001 0 with vectors, 0000 1 without; B: 0001 0, 0000 11, 0000 10
        // (interpolated, forward, backward)
        if (type == picture_type_p) {
            bitstream::put_bits(writer, header.send_vectors ? 2 : 1, 5);
        } else if (mode == macroblock_mode::interpolated) {
            bitstream::put_bits(writer, 2, 5);
        } else {
            bitstream::put_bits(writer, mode == macroblock_mode::forward ? 3 : 2, 6);
        }
        bitstream::put_bits(writer, quant_scale, 5);
    } else if (type == picture_type_p) {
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

    // The order is fixed by the bitstream syntax: forward before backward, horizontal before
    // vertical, and the pattern last.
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
    // Has to agree with the type written above, which tells the decoder whether a pattern follows;
    // a zero pattern has no code here.
    if (header.coded) bitstream::put_coded_block_pattern(writer, cbp);
}

}  // namespace kavel::coder
