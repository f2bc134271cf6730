// The cost of a macroblock against the macroblock as written: the bits the
// writers put (address increment, header, coefficients, DC codes) and the
// squared error of what a decoder reconstructs, worked out apart here.
#include "decisions/macroblock_cost.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>

#include "bitstream/bit_writer.h"
#include "bitstream/code_lengths.h"
#include "bitstream/macroblock_coding.h"
#include "decisions/predicted_macroblock.h"
#include "motion/rate_aware_search.h"
#include "transform/forward_dct.h"
#include "transform/quantizer.h"

namespace kavel::coder {
namespace {

// A picture of 4 x 3 macroblocks: references of noise with structure, the
// current row (the middle one) a shifted copy of the older one with noise of its own.
struct fixture {
    // First luminance line of the middle of three rows, so there are 16 lines above and below it
    // for vectors to point into.
    static constexpr int row_y = 16;
    coding_params params;
    // The state keeps addresses of params, strip and both frame stores of this same object, so a
    // fixture has to stay where it was built for as long as the state is used.
    std::unique_ptr<encoder_state> state = std::make_unique<encoder_state>();
    frame_store older, newer;
    strip_buffers strip;

    fixture(int type, int quant_scale, unsigned seed)
    {
        // A fixed seed gives the same pels on each run, so a failing case can be repeated.
        std::mt19937 random(seed);
        const int width = 64, height = 48;
        // Set before choose_coding_mode, which derives the mode from params.
        params.block_match = motion::rate_aware_block_match;
        state->params = &params;
        state->mode = choose_coding_mode(params);
        state->padded_width = width;
        state->padded_height = height;
        state->intra_matrix = default_intra_matrix;
        state->non_intra_matrix.fill(16);
        for (frame_store* store : {&older, &newer}) {
            store->luminance.resize(static_cast<size_t>(width * height));
            for (size_t i = 0; i < store->luminance.size(); ++i) {
                // A ramp across the line, since 64 is the width, plus noise. The largest value is
                // 60 + 126 + 39 = 225, so the conversion to a byte never wraps.
                store->luminance[i] = static_cast<uint8_t>(60 + (i % 64) * 2 + random() % 40);
            }
            store->cb.resize(static_cast<size_t>(width * height / 4));
            store->cr.resize(static_cast<size_t>(width * height / 4));
            for (uint8_t& pel : store->cb) pel = static_cast<uint8_t>(100 + random() % 50);
            for (uint8_t& pel : store->cr) pel = static_cast<uint8_t>(120 + random() % 30);
        }
        strip.luminance.resize(static_cast<size_t>(16 * width));
        for (int line = 0; line < 16; ++line) {
            for (int x = 0; x < width; ++x) {
                // Each pel comes from one place further right in the older picture. The last
                // column would read past its line, so x = 63 reads 63 again.
                const int from = older.luminance[static_cast<size_t>((row_y + line) * width + std::min(x + 1, width - 1))];
                // The noise is -4..4 on pels of 60..225, enough to leave a residual for the
                // quantizer even where the shift is matched exactly.
                strip.luminance[static_cast<size_t>(line * width + x)] =
                    static_cast<uint8_t>(std::clamp(from + static_cast<int>(random() % 9) - 4, 0, 255));
            }
        }
        const auto chroma_row = static_cast<ptrdiff_t>(row_y / 2 * width / 2);
        strip.cb.assign(older.cb.begin() + chroma_row, older.cb.begin() + chroma_row + 8 * width / 2);
        strip.cr.assign(older.cr.begin() + chroma_row, older.cr.begin() + chroma_row + 8 * width / 2);
        state->row_strip = &strip;
        state->row_references.older = &older;
        state->row_references.newer = &newer;
        state->picture.picture_type = static_cast<int16_t>(type);
        state->picture.quant_scale = static_cast<int16_t>(quant_scale);
        // The length of a motion vector's code depends on these sizes, so both are set even though
        // some cases use one direction only.
        state->picture.forward_r_size = 1;
        state->picture.backward_r_size = 1;
        bitstream::init_bit_writer(state->writer);
    }
};

// Compares transform coefficients, not pels. Against an all-zero block it gives the whole energy
// of the residual, which is the error of a block that is predicted only.
int64_t squared_error(const block& coefficients, const block& reconstructed, size_t from)
{
    int64_t error = 0;
    for (size_t i = from; i < 64; ++i) {
        // Widened before squaring: two 16-bit values can differ by 65535, whose square does not
        // fit an int.
        const int64_t d = coefficients[i] - reconstructed[i];
        error += d * d;
    }
    return error;
}

// Inter candidates of P and B pictures, coded and skipped, at fine and coarse
// quantizers, after runs of skipped macroblocks: the cost is 16 x the error
// of the levels as a decoder reconstructs them plus lambda16 x the bits the
// writers put, the blocks outside the pattern predicted only.
TEST(MacroblockCost, InterCostIsTheMacroblockAsWritten)
{
    struct inter_case {
        int type;
        macroblock_mode mode, previous;
        motion_vector forward, backward;
        int x, quant_scale, skipped_run;
    };
    // x 0 and 48 are the first and last macroblock of a row of four. The run of 40 makes the
    // address increment 41, more than the 33 a single code can express, so the escape is costed
    // too.
    const inter_case cases[] = {
        {picture_type_p, macroblock_mode::forward, macroblock_mode::forward, {2, 0}, {}, 16, 2, 0},
        {picture_type_p, macroblock_mode::forward, macroblock_mode::forward, {}, {}, 16, 12, 3},
        {picture_type_p, macroblock_mode::forward, macroblock_mode::intra, {}, {}, 0, 31, 0},
        {picture_type_p, macroblock_mode::forward, macroblock_mode::forward, {3, 1}, {}, 32, 6, 0},
        {picture_type_p, macroblock_mode::forward, macroblock_mode::forward, {-2, -3}, {}, 48, 6, 0},
        {picture_type_b, macroblock_mode::backward, macroblock_mode::backward, {}, {2, 0}, 16, 4, 1},
        {picture_type_b, macroblock_mode::interpolated, macroblock_mode::forward, {2, 0}, {1, 1}, 32, 8, 40},
        {picture_type_b, macroblock_mode::forward, macroblock_mode::forward, {}, {}, 16, 31, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        // index has already been raised by the trace above, so the case traced as 0 uses seed 1.
        fixture f(c.type, c.quant_scale, static_cast<unsigned>(index));
        encoder_state& state = *f.state;
        // The costing reads the length of the run from here, so it is set before cost_inter; the
        // written increment below uses the same number.
        state.rate_aware.row.skipped_run = c.skipped_run;
        // Lambda times 16, to match errors that are multiplied by 16. At quant_scale 2 it is 112,
        // so one bit weighs as much as 112 / 16 = 7 units of squared error.
        const int lambda16 = 28 * c.quant_scale * c.quant_scale;
        costed_macroblock mb;
        cost_inter(state, {c.x, fixture::row_y, c.previous}, {lambda16, 0, true}, {c.mode, c.forward, c.backward}, mb);

        // The call gets the pattern but neither mode nor vectors, which it finds in the state, so
        // it has to follow the costing of the same candidate.
        const macroblock_header header = decide_macroblock_header(state, c.x, fixture::row_y, mb.cbp, c.previous);
        int64_t bits = 0;
        if (header.skipped) {
            // it lengthens the next macroblock's increment
            bits = bitstream::address_increment_bits(c.skipped_run + 2) - bitstream::address_increment_bits(c.skipped_run + 1);
        } else {
            bitstream::put_address_increment(state.writer, c.skipped_run + 1);
            write_macroblock_header(state, header, mb.cbp);
            for (size_t b = 0; b < 6; ++b) {
                // Bit 32 is block 0 and bit 1 is block 5, so a pattern of 33 writes the first and
                // the last block. The order of writing is the order of the bitstream.
                if (mb.cbp & (32 >> b)) bitstream::code_coefficients(state.writer, mb.levels[b], false);
            }
            // The writer was started by the fixture and each case builds a new one, so the count
            // covers this macroblock alone.
            bits = bitstream::bit_count(state.writer);
        }
        int64_t error = 0;
        for (size_t b = 0; b < 6; ++b) {
            // A copy, because the inverse quantizer overwrites its argument and the levels are
            // still wanted.
            block reconstructed = mb.levels[b];
            if (mb.cbp & (32 >> b)) {
                transform::dequantize_non_intra(reconstructed, state.non_intra_matrix, c.quant_scale);
            } else {
                // Dropping a block from the pattern must also clear its levels, or they would
                // disagree with what a decoder sees.
                EXPECT_EQ(mb.levels[b], block{});
                reconstructed.fill(0);
            }
            error += squared_error(mb.coefficients[b], reconstructed, 0);
        }
        EXPECT_EQ(mb.cost, 16 * error + lambda16 * bits);
    }
}

// Intra macroblocks after an inter one (reset DC predictors) and after an
// intra one (the row's): DC codes, AC codes and end_of_block, type and increment.
TEST(MacroblockCost, IntraCostIsTheMacroblockAsWritten)
{
    for (const macroblock_mode previous : {macroblock_mode::forward, macroblock_mode::intra}) {
        for (const int quant_scale : {1, 5, 20}) {
            fixture f(picture_type_p, quant_scale, static_cast<unsigned>(quant_scale));
            encoder_state& state = *f.state;
            // Values other than zero in each component, so that using the row's predictors and
            // using reset ones give different differences to code.
            state.rate_aware.row.dc_predictor = {-20, 7, -3};
            const int lambda16 = 28 * quant_scale * quant_scale;
            costed_macroblock mb;
            // The second weight is 4/10 of lambda in whole numbers: 280 for 700 at quant_scale 5,
            // 11 for 28 at 1. The cost expected below counts bits with lambda16 alone, whatever
            // part this weight plays in choosing levels.
            cost_intra(state, {16, fixture::row_y, previous}, {lambda16, lambda16 * 4 / 10, true}, mb);

            std::array<int16_t, 3> predictor{};
            // Intra prediction of DC carries on only from an intra neighbour; after any other mode
            // the zeros above stand as the reset values.
            if (previous == macroblock_mode::intra) predictor = state.rate_aware.row.dc_predictor;
            bitstream::put_address_increment(state.writer, 1);
            bitstream::put_bits(state.writer, 3, 5);  // 0001 1: intra
            int64_t error = 0;
            for (size_t b = 0; b < 6; ++b) {
                // Blocks go in order 0 to 5, since a DC level is coded as its difference from the
                // one before it in the same component. The DC code precedes the block's AC codes.
                bitstream::code_dc(state.writer, mb.levels[b][0], static_cast<int>(b), predictor);
                bitstream::code_coefficients(state.writer, mb.levels[b], true);
                block reconstructed = mb.levels[b];
                transform::dequantize_intra(reconstructed, state.intra_matrix, quant_scale);
                error += squared_error(mb.coefficients[b], reconstructed, 0);
            }
            // The count includes the increment and the type code written before the loop, so a
            // cost that left out either would not match.
            EXPECT_EQ(mb.cost, 16 * error + lambda16 * int64_t{bitstream::bit_count(state.writer)})
                << static_cast<int>(previous) << " q " << quant_scale;
        }
    }
}

// A candidate costed with the quantizer's levels and then given the trellis
// costs what the trellis gives it at once, and never more than before.
TEST(MacroblockCost, TrellisAfterwardsIsTheTrellisAtOnce)
{
    for (const int quant_scale : {2, 6, 14}) {
        fixture f(picture_type_b, quant_scale, 40u + static_cast<unsigned>(quant_scale));
        // Bits weigh more than in the cases above, 320 instead of 112 at quant_scale 2, which
        // gives the trellis more reason to drop levels.
        const int lambda16 = 80 * quant_scale * quant_scale;
        const macroblock_candidate candidate{macroblock_mode::interpolated, {1, 0}, {0, 1}};
        costed_macroblock at_once, afterwards;
        cost_inter(*f.state, {16, fixture::row_y, macroblock_mode::forward}, {lambda16, 0, true}, candidate, at_once);
        // The last flag is what differs: false keeps the quantizer's own levels, for the trellis
        // to work on afterwards.
        cost_inter(*f.state, {16, fixture::row_y, macroblock_mode::forward}, {lambda16, 0, false}, candidate, afterwards);
        // Saved now because the trellis call replaces the cost in place.
        const int64_t quantized = afterwards.cost;
        // The costing at once passed 0 as its second weight and this call passes half of lambda,
        // so the comparisons below also require that this weight does not matter for an inter
        // candidate.
        trellis_macroblock(*f.state, lambda16, lambda16 / 2, afterwards);
        EXPECT_EQ(afterwards.cost, at_once.cost) << quant_scale;
        EXPECT_EQ(afterwards.cbp, at_once.cbp) << quant_scale;
        // Cost and pattern alone would not be enough, since different levels can tie at the same
        // cost.
        EXPECT_EQ(afterwards.levels, at_once.levels) << quant_scale;
        // Equal is allowed: the trellis may find nothing better than the quantizer's levels.
        EXPECT_LE(afterwards.cost, quantized) << quant_scale;
    }
}


// Costed alone, a candidate leaves out the blocks that provably quantize to
// zero: the same levels and pattern, at its row's quant_scale and the coarser
// ones, for a cost lower by exactly those blocks' error.
TEST(MacroblockCost, AloneTheBlocksWithoutLevelsAreLeftOutAndTheChoicesStay)
{
    const macroblock_candidate candidates[] = {{macroblock_mode::forward, {2, 0}, {}},
                                               {macroblock_mode::interpolated, {1, 0}, {0, 1}},
                                               {macroblock_mode::backward, {}, {3, -1}}};
    int left_out = 0, transformed = 0;
    for (const int quant_scale : {2, 6, 14, 30}) {
        fixture f(picture_type_b, quant_scale, 70u + static_cast<unsigned>(quant_scale));
        const int lambda16 = 80 * quant_scale * quant_scale;
        for (const macroblock_candidate& candidate : candidates) {
            for (const int x : {16, 32}) {
                SCOPED_TRACE(::testing::Message() << "q " << quant_scale << ", x " << x << ", mode "
                                                  << static_cast<int>(candidate.mode));
                const macroblock_at at{x, fixture::row_y, macroblock_mode::forward};
                costed_macroblock compared, alone;
                // The fourth flag asks for every block to be transformed, which makes this the
                // reference. The next call passes false and may leave blocks out.
                cost_inter(*f.state, at, {lambda16, 0, true, true}, candidate, compared);
                cost_inter(*f.state, at, {lambda16, 0, true, false}, candidate, alone);
                EXPECT_EQ(compared.untransformed, 0);
                // A block without coefficients must not be allowed in the pattern, or the pattern
                // search could choose to code it.
                EXPECT_EQ(alone.untransformed & alone.allowed, 0);
                // Captures by reference, so the calls in the loop over coarser quantizers check
                // the results as they stand then, not those of the first costing.
                const auto check = [&] {
                    EXPECT_EQ(alone.cbp, compared.cbp);
                    EXPECT_EQ(alone.levels, compared.levels);
                    int64_t errors = 0;
                    for (size_t b = 0; b < 6; ++b) {
                        // Adds back what the reference counted for each block left out. With
                        // untransformed equal to 3, these are blocks 4 and 5.
                        if (alone.untransformed & (32 >> b)) errors += compared.uncoded[b];
                    }
                    EXPECT_EQ(alone.cost + errors, compared.cost);
                };
                check();
                // the macroblock's quantizer, chosen from each in a scratch trial that has seen other blocks
                costed_macroblock compared_choice = compared, alone_choice = alone, trial;
                const quantizer_choice choice{quant_scale, quant_scale, 2, 0, {lambda16, 0, true}};
                // Filled again before each of the two choices, so both start from the same foreign
                // contents and a result that depended on leftovers would show.
                cost_inter(*f.state, at, {lambda16, 0, true, true}, candidates[0], trial);
                const int compared_scale = choose_macroblock_quantizer(*f.state, choice, compared_choice, trial);
                cost_inter(*f.state, at, {lambda16, 0, true, true}, candidates[0], trial);
                EXPECT_EQ(choose_macroblock_quantizer(*f.state, choice, alone_choice, trial), compared_scale);
                EXPECT_EQ(alone_choice.levels, compared_choice.levels);
                EXPECT_EQ(alone_choice.cbp, compared_choice.cbp);
                for (const int coarser : {quant_scale + 1, quant_scale + 2}) {
                    // 31 is the largest quantizer scale. From 30, only 31 is tried.
                    if (coarser > 31) break;
                    cost_at_quantizer(*f.state, coarser, {lambda16, 0, true}, compared);
                    // No candidate is passed, so this works from the coefficients already held.
                    // Blocks left out stay out, which is sound because a coarser quantizer cannot
                    // bring back a level that was zero.
                    cost_at_quantizer(*f.state, coarser, {lambda16, 0, true}, alone);
                    check();
                }
                // Each macroblock adds six blocks to the two counts together. They guard against
                // fixtures in which no block, or every block, is left out and the comparison shows
                // little.
                left_out += std::popcount(static_cast<unsigned>(alone.untransformed));
                transformed += 6 - std::popcount(static_cast<unsigned>(alone.untransformed));
            }
        }
    }
    EXPECT_GT(left_out, 10);     // the fixtures have blocks without levels
    EXPECT_GT(transformed, 10);  // and blocks with some
}

// The quantizer of a B macroblock, chosen among its row's and two coarser ones,
// is the one of least cost as written, each tried here with its own costing at
// that quantizer and written with the real writers: macroblock_quant where it
// is not the one in effect, the levels, and the error a decoder reconstructs.
TEST(MacroblockCost, QuantizerOfLeastCostAsWritten)
{
    struct quantizer_case {
        macroblock_mode mode;
        motion_vector forward, backward;
        int x, quant_scale, in_effect;
    };
    // Half of the rows have a quantizer in effect that is not the row's own. With 4 and 5, the
    // scales 4, 5 and 6 are tried, and only 5 needs no macroblock_quant.
    const quantizer_case cases[] = {
        {macroblock_mode::interpolated, {2, 0}, {1, 1}, 16, 2, 2},
        {macroblock_mode::forward, {2, 0}, {}, 32, 3, 3},
        {macroblock_mode::backward, {}, {2, 0}, 16, 4, 5},
        {macroblock_mode::forward, {1, 0}, {}, 48, 1, 3},
        {macroblock_mode::interpolated, {}, {}, 32, 8, 9},
        {macroblock_mode::forward, {-3, 1}, {}, 48, 5, 5},
        {macroblock_mode::intra, {}, {}, 16, 2, 2},
        {macroblock_mode::intra, {}, {}, 32, 6, 7},
    };
    int index = 0, coarser = 0, own = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        const bool intra = c.mode == macroblock_mode::intra;
        // Lambda comes from the row's quantizer and stays the same for each one tried; otherwise
        // their costs could not be compared.
        const int lambda16 = 28 * c.quant_scale * c.quant_scale;
        const costing weights{lambda16, lambda16 * 4 / 10, true};
        const macroblock_at at{c.x, fixture::row_y, macroblock_mode::forward};
        fixture f(picture_type_b, c.quant_scale, 70u + static_cast<unsigned>(index));
        encoder_state& state = *f.state;
        // The costing functions take the quantizer from the picture, so it is replaced for one
        // call and then put back, since the choice made later starts from the row's value.
        const auto costed_at = [&](int q, costed_macroblock& mb) {
            state.picture.quant_scale = static_cast<int16_t>(q);
            if (intra) {
                cost_intra(state, at, weights, mb);
            } else {
                cost_inter(state, at, weights, {c.mode, c.forward, c.backward}, mb);
            }
            state.picture.quant_scale = static_cast<int16_t>(c.quant_scale);
        };
        // every quantizer tried, each written as a decoder reads it
        int best = 0;
        int64_t best_cost = 0;
        block best_levels[6];
        // The row's scale and up to two coarser ones, at most 31: for 2 these are 2, 3 and 4.
        for (int q = c.quant_scale; q <= std::min(31, c.quant_scale + 2); ++q) {
            costed_macroblock mb;
            costed_at(q, mb);
            // An inter macroblock without coded blocks has no type that carries a quantizer, so it
            // is not among the choices.
            if (!intra && mb.cbp == 0) continue;
            // Restarted for each quantizer, so that the bit count below belongs to this attempt
            // alone.
            bitstream::init_bit_writer(state.writer);
            // The header is decided from mode and vectors in the state, not from the costed
            // macroblock. With the vector predictors at zero, the vectors are coded in full.
            state.mb_mode = c.mode;
            state.forward_mv = intra ? motion_vector{} : c.forward;
            state.backward_mv = intra ? motion_vector{} : c.backward;
            state.forward_mv_pred = state.backward_mv_pred = {};
            macroblock_header header = decide_macroblock_header(state, c.x, fixture::row_y, mb.cbp, at.previous_mode);
            // Overrides the decided header, which was not told the quantizer in effect. With 5 in
            // effect, scale 4 must be announced and 5 need not be.
            header.quant = q != c.in_effect;
            header.quant_scale = q;
            bitstream::put_address_increment(state.writer, 1);
            write_macroblock_header(state, header, mb.cbp);
            std::array<int16_t, 3> predictor{};
            int64_t error = 0;
            for (size_t b = 0; b < 6; ++b) {
                if (!(mb.cbp & (32 >> b))) {
                    // Nothing is written for this block, so a decoder adds nothing to the
                    // prediction and the whole residual counts as error.
                    error += squared_error(mb.coefficients[b], block{}, 0);
                    continue;
                }
                if (intra) bitstream::code_dc(state.writer, mb.levels[b][0], static_cast<int>(b), predictor);
                bitstream::code_coefficients(state.writer, mb.levels[b], intra);
                block reconstructed = mb.levels[b];
                if (intra) {
                    transform::dequantize_intra(reconstructed, state.intra_matrix, q);
                } else {
                    transform::dequantize_non_intra(reconstructed, state.non_intra_matrix, q);
                }
                error += squared_error(mb.coefficients[b], reconstructed, 0);
            }
            const int64_t cost = 16 * error + int64_t{lambda16} * bitstream::bit_count(state.writer);
            // No quantizer is 0, so best == 0 marks the first attempt. On a tie the finer scale,
            // tried earlier, stays.
            if (best == 0 || cost < best_cost) {
                best = q;
                best_cost = cost;
                for (size_t b = 0; b < 6; ++b) best_levels[b] = mb.levels[b];
            }
        }
        ASSERT_NE(best, 0);
        costed_macroblock chosen, trial;
        // The choice starts from a macroblock costed at the row's quantizer and changes it in
        // place, so the levels compared below are those of the winner.
        costed_at(c.quant_scale, chosen);
        const quantizer_choice choice{c.quant_scale, c.in_effect, 2, 0, weights};
        EXPECT_EQ(choose_macroblock_quantizer(state, choice, chosen, trial), best);
        for (size_t b = 0; b < 6; ++b) EXPECT_EQ(chosen.levels[b], best_levels[b]) << b;
        (best == c.quant_scale ? own : coarser) += 1;
        // with too few levels the row's stays
        costed_macroblock kept;
        costed_at(c.quant_scale, kept);
        // The fourth value is the number of levels required before other quantizers are tried. Six
        // blocks hold at most 6 * 64 = 384, so 385 can never be reached.
        const quantizer_choice few{c.quant_scale, c.in_effect, 2, 385, weights};
        EXPECT_EQ(choose_macroblock_quantizer(state, few, kept, trial), c.quant_scale);
    }
    // both outcomes occur
    EXPECT_GT(coarser, 0);
    EXPECT_GT(own, 0);
}

}  // namespace
}  // namespace kavel::coder
