// The cost of a P or B macroblock as it would be written, for block match type 2.
#include "decisions/macroblock_cost.h"

#include <algorithm>
#include <bit>

#include "bitstream/code_lengths.h"
#include "bitstream/macroblock_coding.h"
#include "decisions/coded_levels.h"
#include "decisions/predicted_macroblock.h"
#include "transform/forward_dct.h"
#include "transform/quantizer.h"
#include "transform/zero_blocks.h"

namespace kavel::coder {

namespace {

// Block b of the macroblock at column x of the row's source, and its line stride.
const uint8_t* source_block(const strip_buffers& strip, int padded_width, int b, int x, int& stride)
{
    // Luminance blocks 0 to 3 lie in raster order, 8 pels apart: block 3 starts 8 lines down and 8
    // pels right of column x. Nothing is copied; the caller walks the strip with the stride
    // returned.
    if (b < 4) {
        stride = padded_width;
        return strip.luminance.data() + x + 8 * (b / 2) * padded_width + 8 * (b % 2);
    }
    // Chrominance has half the width, so both the stride and the column are halved.
    stride = padded_width / 2;
    return (b == 4 ? strip.cb.data() : strip.cr.data()) + x / 2;
}

// The prediction is a packed buffer of its own, so its strides are fixed at 16 and 8 and do not
// follow the picture's width as the source's do.
const uint8_t* prediction_block(const uint8_t* prediction, int b, int& stride)
{
    if (b < 4) {
        stride = 16;
        return prediction + 8 * (b / 2) * 16 + 8 * (b % 2);
    }
    stride = 8;
    return prediction + (b == 4 ? transform::prediction_cb_offset : transform::prediction_cr_offset);
}

// The pointers mark the macroblock's own position in both reference frames; the vectors are handed
// on beside them, not added in here.
transform::macroblock_references candidate_references(const encoder_state& decider, const macroblock_candidate& c,
                                                      int x, int y)
{
    transform::macroblock_references references;
    const int width = decider.padded_width;
    const ptrdiff_t luminance = static_cast<ptrdiff_t>(y) * width + x;
    const ptrdiff_t chroma = static_cast<ptrdiff_t>(width) * y / 4 + x / 2;
    const frame_store& older = *decider.row_references.older;
    const frame_store& newer = *decider.row_references.newer;
    references.forward[0] = older.luminance.data() + luminance;
    references.forward[1] = older.cb.data() + chroma;
    references.forward[2] = older.cr.data() + chroma;
    references.backward[0] = newer.luminance.data() + luminance;
    references.backward[1] = newer.cb.data() + chroma;
    references.backward[2] = newer.cr.data() + chroma;
    references.luminance_stride = width;
    references.forward_mv = c.forward_mv;
    references.full_pel_forward = decider.picture.full_pel_forward_vector;
    references.backward_mv = c.backward_mv;
    references.full_pel_backward = decider.picture.full_pel_backward_vector;
    // A mode that is neither forward nor backward turns on both directions, so the candidate must
    // not be an intra one.
    references.use_forward = c.mode != macroblock_mode::backward;
    references.use_backward = c.mode != macroblock_mode::forward;
    return references;
}

// What the macroblock's header costs, written or skipped: a written one pays
// its address increment after the run of skipped ones before it; a skipped
// one lengthens the next written one's.
int header_bits(const encoder_state& decider, const macroblock_header& header, int cbp)
{
    // With a run of 2, a written macroblock pays the code for increment 3, a skipped one the
    // difference between the codes for 4 and 3.
    const int run = decider.rate_aware.row.skipped_run;
    if (header.skipped) return bitstream::address_increment_bits(run + 2) - bitstream::address_increment_bits(run + 1);
    return bitstream::address_increment_bits(run + 1) + macroblock_header_bits(decider, header, cbp);
}

// Block i of an inter macroblock at quant_scale: its levels from its
// coefficients, its costs coded and not, and whether it may be coded.
void level_inter_block(const encoder_state& decider, size_t i, int quant_scale, const costing& weights,
                       costed_macroblock& out)
{
    block& values = out.levels[i];
    // With both costs 0 and its bit missing from allowed, such a block has no influence on the
    // pattern choice. Its coefficients hold untransformed differences, so they must not be
    // quantized.
    if (out.untransformed & (32 >> i)) {
        values.fill(0);  // zero at the row's scale, and so at any coarser one
        out.coded[i] = out.uncoded[i] = 0;
        return;
    }
    // Quantization works in place, so it gets a copy: the coefficients are needed again by the
    // trellis, for the error, and for other quantizers.
    values = out.coefficients[i];
    const bool any = transform::quantize_non_intra(values, decider.non_intra_matrix, quant_scale);
    const int lambda16 = weights.lambda16;
    // Without a level there is nothing for the trellis to improve; quantized_block still supplies
    // the error of leaving the block out.
    const kernels::trellis_outcome outcome =
        weights.trellis && any
            ? trellis_block(values, out.coefficients[i], decider.non_intra_matrix, quant_scale, lambda16, false)
            : quantized_block(values, out.coefficients[i], decider.non_intra_matrix, quant_scale, lambda16, false);
    out.uncoded[i] = uncoded_cost(outcome);
    out.coded[i] = any ? coded_cost(outcome, lambda16) : out.uncoded[i];
    // Bits are only ever added here, so a caller must clear allowed before its loop over the
    // blocks.
    if (any) out.allowed |= 32 >> i;
}

// The same for block i of an intra macroblock (its AC levels; the DC's level
// does not depend on quant_scale): returns its cost.
int64_t level_intra_block(const encoder_state& decider, size_t i, int quant_scale, const costing& weights,
                          costed_macroblock& out)
{
    block& values = out.levels[i];
    values = out.coefficients[i];
    transform::quantize_intra(values, decider.intra_matrix, quant_scale);
    // intra_lambda16 only steers which levels the trellis keeps; the cost below is weighed with
    // lambda16, so that it compares with those of inter candidates.
    const kernels::trellis_outcome outcome =
        weights.trellis
            ? trellis_block(values, out.coefficients[i], decider.intra_matrix, quant_scale, weights.intra_lambda16, true)
            : quantized_block(values, out.coefficients[i], decider.intra_matrix, quant_scale, weights.lambda16, true);
    out.coded[i] = coded_cost(outcome, weights.lambda16);
    return out.coded[i];
}

}  // namespace

namespace {

// The pattern and cost of an inter macroblock from its blocks' costs.
void choose_pattern(costed_macroblock& mb, int lambda16)
{
    // cheapest_pattern takes the difference of the header bits off pattern 0, and coded_bits is
    // then added to whatever wins. With 10 bits coded and 3 uncoded, pattern 0 gets -7 + 10 = 3
    // times lambda16, and any other pattern 10 plus its own code.
    const pattern_choice pattern =
        cheapest_pattern(mb.coded, mb.uncoded, mb.allowed, lambda16, mb.coded_bits - mb.uncoded_bits);
    mb.cbp = pattern.pattern;
    mb.cost = pattern.cost + int64_t{lambda16} * mb.coded_bits;
}

// Keeps the levels in step with cbp. Blocks outside allowed need no clearing, as quantization left
// them without a level.
void clear_left_out(costed_macroblock& mb)
{
    for (size_t b = 0; b < 6; ++b) {
        if ((mb.allowed & (32 >> b)) && !(mb.cbp & (32 >> b))) mb.levels[b].fill(0);
    }
}

}  // namespace

// The order matters: the differences need the prediction, level_inter_block needs untransformed,
// and the pattern choice needs both the block costs and the header bits.
void cost_inter(encoder_state& decider, const macroblock_at& at, const costing& weights,
                const macroblock_candidate& candidate, costed_macroblock& out)
{
    const int x = at.x, y = at.y, lambda16 = weights.lambda16;
    out.candidate = candidate;
    transform::predict_macroblock(candidate_references(decider, candidate, x, y), out.prediction);
    out.allowed = 0;
    out.untransformed = 0;
    const int quant_scale = decider.picture.quant_scale;
    // Alone (not compared), the blocks that provably quantize to zero (bit
    // 5 - b) are not transformed; the luminance tested two blocks at a time,
    // each test leaving the differences in the coefficients. Where the row's
    // tests find few (below a quarter: fine quantizers on detail), they cost
    // more than they save: only every eighth candidate is tested then, to see.
    int zero = 0, differenced = 0;
    rate_aware_row& row = decider.rate_aware.row;
    // With no tests yet, 0 >= 0 holds and testing starts. After 24 tests, 6 zero blocks keep it
    // going (24 >= 24), while 5 (20 < 24) leave it to every eighth costing.
    const bool test = !weights.compared && (4 * row.zero_found >= row.zero_tests || row.alone_costings % 8 == 0);
    if (!weights.compared) ++row.alone_costings;
    if (test) {
        const transform::zero_block_limits limits = transform::zero_block_limits_for(decider.non_intra_matrix, quant_scale);
        // b runs through 0, 2, 4 and 5: two luminance pairs, then each chrominance block alone.
        for (int b = 0; b < 6; b += b < 4 ? 2 : 1) {
            int stride = 0, prediction_stride = 0;
            const uint8_t* source = source_block(*decider.row_strip, decider.padded_width, b, x, stride);
            const uint8_t* predicted = prediction_block(out.prediction, b, prediction_stride);
            block* differences = &out.coefficients[static_cast<size_t>(b)];
            if (b < 4) {
                const int pair = transform::difference_pair_quantizes_to_zero(source, stride, predicted, prediction_stride,
                                                                              differences, limits);
                // Bit 0 of pair is block b and bit 1 is block b + 1. For b = 2 they become bits 3
                // and 2 of zero, and 3 << 2 marks both blocks as differenced.
                zero |= ((pair & 1) << (5 - b)) | ((pair >> 1 & 1) << (4 - b));
                differenced |= 3 << (4 - b);
            } else {
                zero |= int{transform::difference_quantizes_to_zero(source, stride, predicted, prediction_stride,
                                                                    *differences, limits)}
                        << (5 - b);
                differenced |= 1 << (5 - b);
            }
        }
    }
    if (test) {
        row.zero_tests += 6;
        row.zero_found += std::popcount(static_cast<unsigned>(zero));
    }
    // Set on every costing, to 0 when nothing was tested, before level_inter_block reads it.
    out.untransformed = zero;
    for (int b = 0; b < 6; ++b) {
        const size_t i = static_cast<size_t>(b);
        block& values = out.coefficients[i];
        // A tested block already holds its differences, whether or not it proved to be zero; the
        // others get theirs here.
        if (!(differenced & (32 >> b))) {
            int stride = 0, prediction_stride = 0;
            const uint8_t* source = source_block(*decider.row_strip, decider.padded_width, b, x, stride);
            const uint8_t* predicted = prediction_block(out.prediction, b, prediction_stride);
            get_difference(values, source, stride, predicted, prediction_stride);
        }
        // In place: from here on the block holds coefficients, except where zero is set and the
        // differences stay.
        if (!(zero & (32 >> b))) transform::forward_dct(values);
        level_inter_block(decider, i, quant_scale, weights, out);
    }
    // The header decision is handed no candidate, only the decider, so the mode and vectors have
    // to be in place before the two calls below.
    decider.mb_mode = candidate.mode;
    decider.forward_mv = candidate.forward_mv;
    decider.backward_mv = candidate.backward_mv;
    // Two headers stand for all patterns: 63 for any pattern with coefficients, 0 for none, which
    // is the one that may come out as skipped.
    const macroblock_header with = decide_macroblock_header(decider, x, y, 63, at.previous_mode);
    const macroblock_header without = decide_macroblock_header(decider, x, y, 0, at.previous_mode);
    // The pattern's own code is counted by the pattern choice.
    out.coded_bits = header_bits(decider, with, 63) - bitstream::coded_block_pattern_bits(63);
    out.uncoded_bits = header_bits(decider, without, 0);
    choose_pattern(out, lambda16);
    clear_left_out(out);
}

void cost_intra(const encoder_state& decider, const macroblock_at& at, const costing& weights, costed_macroblock& out)
{
    const int x = at.x, lambda16 = weights.lambda16;
    // The default candidate is intra with zero vectors, and cost_at_quantizer and
    // trellis_macroblock recognise an intra macroblock by that mode.
    out.candidate = {};
    out.cbp = 63;
    out.allowed = 63;
    const int quant_scale = decider.picture.quant_scale;
    // Reset (to level 0 of the pels less 128) after any macroblock but an intra one.
    std::array<int16_t, 3> dc_predictor{};
    // A local copy: it advances block by block below, while the row's own predictors stay as they
    // were, since this is only a trial.
    if (at.previous_mode == macroblock_mode::intra) dc_predictor = decider.rate_aware.row.dc_predictor;
    int64_t dc_error = 0;
    int bits = bitstream::address_increment_bits(decider.rate_aware.row.skipped_run + 1) + 5;
    out.cost = 0;
    for (int b = 0; b < 6; ++b) {
        const size_t i = static_cast<size_t>(b);
        int stride = 0;
        const uint8_t* source = source_block(*decider.row_strip, decider.padded_width, b, x, stride);
        transform::forward_dct_of_pels(source, stride, out.coefficients[i]);
        out.cost += level_intra_block(decider, i, quant_scale, weights, out);
        const block& values = out.levels[i];
        // The DC level counts in steps of 8: a coefficient of 1003 with level 125 leaves an error
        // of 3, which adds 16 * 9 = 144 to the cost.
        const int error = out.coefficients[i][0] - 8 * values[0];
        dc_error += int64_t{error} * error;
        // The four luminance blocks share predictor 0; blocks 4 and 5 have predictors 1 and 2.
        const size_t component = b < 4 ? 0 : i - 3;
        // The clamp keeps the table index within 0 to 510. The predictor moves by the clamped
        // difference: from 120 to level 130 the difference is 10, the index 265, and the next
        // block is predicted from 130.
        const int difference = std::clamp(values[0] - dc_predictor[component], -255, 255);
        dc_predictor[component] = static_cast<int16_t>(dc_predictor[component] + difference);
        const uint32_t code =
            (b < 4 ? bitstream::dc_codes_luminance : bitstream::dc_codes_chrominance)[static_cast<size_t>(difference + 255)];
        // The low dc_code_length_bits of a table entry hold the code's length, which is all that a
        // cost needs.
        bits += static_cast<int>(code & ((1u << bitstream::dc_code_length_bits) - 1));
    }
    // Kept apart from the AC costs because none of it changes with quant_scale: cost_at_quantizer
    // and trellis_macroblock start again from it.
    out.fixed = 16 * dc_error + int64_t{lambda16} * bits;
    out.cost += out.fixed;
}

void cost_at_quantizer(const encoder_state& decider, int quant_scale, const costing& weights, costed_macroblock& mb)
{
    if (mb.candidate.mode == macroblock_mode::intra) {
        mb.cost = mb.fixed;
        for (size_t i = 0; i < 6; ++i) mb.cost += level_intra_block(decider, i, quant_scale, weights, mb);
        return;
    }
    // level_inter_block only adds bits, and a coarser scale can leave a block without levels that
    // had some before.
    mb.allowed = 0;
    for (size_t i = 0; i < 6; ++i) level_inter_block(decider, i, quant_scale, weights, mb);
    choose_pattern(mb, weights.lambda16);
    clear_left_out(mb);
}

int choose_macroblock_quantizer(const encoder_state& decider, const quantizer_choice& choice, costed_macroblock& mb,
                                costed_macroblock& trial)
{
    const int type = decider.picture.picture_type;
    const macroblock_mode mode = mb.candidate.mode;
    // False only for a P macroblock predicted with a zero forward vector; the flag goes into what
    // sending a quantizer costs.
    const bool send_vectors =
        !(type == picture_type_p && mode != macroblock_mode::intra && mb.candidate.forward_mv == motion_vector{});
    const int64_t quant_cost = int64_t{choice.weights.lambda16} * macroblock_quant_bits(type, mode, send_vectors);
    // Even the row's scale pays when another is in effect: with row_scale 8 and in_effect 9,
    // staying at 8 costs quant_cost and moving to 9 does not.
    const auto total = [&](const costed_macroblock& m, int q) { return m.cost + (q != choice.in_effect ? quant_cost : 0); };
    int best = choice.row_scale;
    // Few levels cannot save what macroblock_quant costs; trying them only takes time.
    int levels = 0;
    for (size_t b = 0; b < 6; ++b) {
        if (!(mb.cbp & (32 >> b))) continue;
        for (const int16_t level : mb.levels[b]) levels += level != 0;
    }
    if (levels < choice.fewest_levels) return best;
    int64_t best_cost = total(mb, best);
    // Only what cost_at_quantizer reads is copied; it computes the levels afresh, and the
    // prediction is not needed once the coefficients exist.
    trial.candidate = mb.candidate;
    trial.coefficients = mb.coefficients;
    trial.untransformed = mb.untransformed;
    trial.coded_bits = mb.coded_bits;
    trial.uncoded_bits = mb.uncoded_bits;
    trial.fixed = mb.fixed;
    trial.cbp = mb.cbp;
    // 31 is the largest quantizer_scale: from row_scale 30 with a reach of 2 only 31 is tried, and
    // from 31 nothing.
    for (int q = choice.row_scale + 1; q <= std::min(31, choice.row_scale + choice.reach); ++q) {
        cost_at_quantizer(decider, q, choice.weights, trial);
        // (without coefficients the quantizer is not sent: no other choice)
        if (mode != macroblock_mode::intra && trial.cbp == 0) continue;
        const int64_t cost = total(trial, q);
        // A tie keeps the finer quantizer, as q only rises.
        if (cost < best_cost) {
            best_cost = cost;
            best = q;
            // mb.cost stays without the macroblock_quant bits, which count only in the comparison.
            // The per-block costs and allowed in mb remain those of the row's scale.
            mb.levels = trial.levels;
            mb.cbp = trial.cbp;
            mb.cost = trial.cost;
        }
    }
    return best;
}

// Needs a macroblock already costed at the picture's quant_scale: its coefficients, allowed
// blocks, uncoded costs, header bits and fixed part are reused as they are.
void trellis_macroblock(const encoder_state& decider, int lambda16, int intra_lambda16, costed_macroblock& mb)
{
    const bool intra = mb.candidate.mode == macroblock_mode::intra;
    const quant_matrix& weights = intra ? decider.intra_matrix : decider.non_intra_matrix;
    const int quant_scale = decider.picture.quant_scale;
    int64_t intra_cost = mb.fixed;
    for (size_t b = 0; b < 6; ++b) {
        if (!(mb.allowed & (32 >> b))) continue;
        // Such a block gets another chance, because the trellis may make it cheap enough to be
        // coded after all.
        if (!intra && !(mb.cbp & (32 >> b))) {
            // cleared by the pattern choice: the quantizer's levels again
            mb.levels[b] = mb.coefficients[b];
            transform::quantize_non_intra(mb.levels[b], weights, quant_scale);
        }
        const kernels::trellis_outcome outcome = trellis_block(mb.levels[b], mb.coefficients[b], weights, quant_scale,
                                                               intra ? intra_lambda16 : lambda16, intra);
        // Only the coded cost is renewed; the cost of leaving the block out does not depend on its
        // levels.
        mb.coded[b] = coded_cost(outcome, lambda16);
        intra_cost += mb.coded[b];
    }
    // Intra has no pattern to choose: cbp stays 63, and the sum of the fixed part and the six
    // blocks is the whole cost.
    if (intra) {
        mb.cost = intra_cost;
        return;
    }
    // Chosen from all the allowed blocks, not just those in the earlier cbp, so the pattern can
    // gain blocks as well as lose them.
    choose_pattern(mb, lambda16);
    clear_left_out(mb);
}

}  // namespace kavel::coder
