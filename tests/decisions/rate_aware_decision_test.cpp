// Rate-aware decisions on their own: the choice among costs, vector scaling,
// the lambda tables, and the choice of a macroblock on small pictures.
#include "decisions/rate_aware_decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>

#include "bitstream/code_lengths.h"
#include "job/encoder_state.h"
#include "motion/rate_aware_search.h"

namespace kavel::coder {
namespace {

TEST(RateAwareDecision, VectorScalingRoundsHalvesAwayFromZero)
{
    struct scale_case {
        motion_vector mv;
        int distance, span;
        motion_vector expected;
    };
    const scale_case cases[] = {
        {{18, 6}, 1, 3, {6, 2}},      {{18, 6}, -2, 3, {-12, -4}}, {{3, -3}, 1, 2, {2, -2}},
        {{1, -1}, 1, 3, {0, 0}},      {{5, -7}, 3, 3, {5, -7}},    {{-9, 4}, 6, 3, {-18, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(scale_vector(c.mv, c.distance, c.span), c.expected);
}

TEST(RateAwareDecision, TheWindowIsLeftOutBelowFiveFourthsOfTheLeftNeighboursErrorOrOneLevelAPel)
{
    struct bound_case {
        uint32_t left_error;
        bool left_moved;
        uint32_t bound;  // errors below it skip the window
    };
    const bound_case cases[] = {
        {1000, false, 1251}, {999, false, 1249}, {204, false, 256}, {205, false, 257}, {0, false, 256},
        {65280, false, 81601}, {UINT32_MAX, false, UINT32_MAX}, {1000, true, 256}, {0, true, 256},
    };
    for (const auto& c : cases) EXPECT_EQ(window_skip_bound(c.left_error, c.left_moved), c.bound) << c.left_error;
    // the row starts as if the window had moved a vector to the left
    const rate_aware_row row;
    EXPECT_EQ(window_skip_bound(row.left_forward_error, row.left_forward_moved), 256u);
    EXPECT_EQ(window_skip_bound(row.left_backward_error, row.left_backward_moved), 256u);
}

TEST(RateAwareDecision, LambdasGrowWithTheQuantizer)
{
    for (int q = 2; q < 32; ++q) {
        EXPECT_GT(lambda_absolute(q), lambda_absolute(q - 1));
        EXPECT_GT(lambda_squared(q), lambda_squared(q - 1));
    }
    // B pictures weigh rate more than P pictures, less so at the finest quantizers.
    coding_params params;
    const std::unique_ptr<encoder_state> owned = std::make_unique<encoder_state>();
    encoder_state& state = *owned;
    state.params = &params;
    state.mode = choose_coding_mode(params);
    struct share_case {
        int quant_scale, b_percent;
    };
    for (const share_case c : {share_case{1, 125}, share_case{2, 125}, share_case{3, 150}, share_case{31, 150}}) {
        state.picture.quant_scale = static_cast<int16_t>(c.quant_scale);
        state.picture.picture_type = picture_type_p;
        EXPECT_EQ(picture_lambda(state, true), lambda_squared(c.quant_scale));
        state.picture.picture_type = picture_type_b;
        EXPECT_EQ(picture_lambda(state, true), lambda_squared(c.quant_scale) * c.b_percent / 100) << c.quant_scale;
    }
    // Intra levels weigh 0.4 of the picture's lambda, the whole of it in I
    // pictures at quant_scale 1 and 2, except under -b.
    struct intra_case {
        int picture_type, quant_scale, kbps, percent;
    };
    for (const intra_case c : {intra_case{picture_type_i, 1, 0, 100}, intra_case{picture_type_i, 2, 0, 100},
                               intra_case{picture_type_i, 3, 0, 40}, intra_case{picture_type_p, 2, 0, 40},
                               intra_case{picture_type_b, 3, 0, 40}, intra_case{picture_type_i, 2, 1150, 40}}) {
        params.bit_rate_kbps = static_cast<int16_t>(c.kbps);
        state.mode = choose_coding_mode(params);
        state.picture.quant_scale = static_cast<int16_t>(c.quant_scale);
        state.picture.picture_type = static_cast<int16_t>(c.picture_type);
        EXPECT_EQ(intra_lambda(state), picture_lambda(state, true) * c.percent / 100)
            << c.picture_type << " " << c.quant_scale << " " << c.kbps;
    }
    EXPECT_GT(intra_cost(1000, 30), intra_cost(1000, 10));
    EXPECT_GT(intra_cost(1001, 10), intra_cost(1000, 10));
    // Under -b every type takes 0.4 of the table, noisy pictures up to 0.6.
    params.bit_rate_kbps = 1150;
    state.mode = choose_coding_mode(params);
    for (const int picture_type : {picture_type_i, picture_type_p, picture_type_b}) {
        for (const auto& [noise256, percent] : {std::pair{0, 40}, std::pair{128, 50}, std::pair{256, 60}}) {
            state.picture.quant_scale = 6;
            state.picture.picture_type = static_cast<int16_t>(picture_type);
            state.row_references.noise256 = noise256;
            EXPECT_EQ(picture_lambda(state, true), lambda_squared(6) * percent / 100) << picture_type << " " << noise256;
            EXPECT_EQ(picture_lambda(state, false), lambda_absolute(6) * percent / 100);
        }
    }
}

// With fixed quantizers a B picture, which nothing predicts from, weighs rate
// more than a P picture at the same quant_scale; under -b, where the control
// file's coarser B quant_scale already does that, every type weighs it alike,
// and less than the fixed quantizers' P pictures.
TEST(RateAwareDecision, ConstantRateLambdasAreTheSameForEveryPictureType)
{
    coding_params params;
    const std::unique_ptr<encoder_state> owned = std::make_unique<encoder_state>();
    encoder_state& state = *owned;
    state.params = &params;
    state.picture.quant_scale = 10;
    int fixed_p[2] = {0, 0};
    for (int kbps : {0, 1150}) {
        params.bit_rate_kbps = static_cast<int16_t>(kbps);
        state.mode = choose_coding_mode(params);
        for (bool squared : {false, true}) {
            state.picture.picture_type = picture_type_p;
            const int p = picture_lambda(state, squared);
            state.picture.picture_type = picture_type_b;
            const int b = picture_lambda(state, squared);
            if (kbps == 0) {
                EXPECT_GT(b, p) << squared;
                fixed_p[squared] = p;
            } else {
                EXPECT_EQ(b, p) << squared;
                EXPECT_LT(p, fixed_p[squared]) << squared;
                EXPECT_GT(p, 0) << squared;
            }
        }
    }
}

// A decider under -m2 for a picture of the given type, over its two
// references, a current row and the references' vector fields.
struct decider_picture {
    coding_params params;
    std::unique_ptr<encoder_state> state = std::make_unique<encoder_state>();
    frame_store older_store, newer_store;
    strip_buffers strip;
    vector_field older_field, newer_field;

    decider_picture()
    {
        params.block_match = motion::rate_aware_block_match;
        state->params = &params;
        state->mode = choose_coding_mode(params);
    }

    // Once the pictures are filled in: the picture's parameters and its start.
    void start(int type)
    {
        state->row_strip = &strip;
        state->row_references.older = &older_store;
        state->row_references.newer = &newer_store;
        state->picture.picture_type = static_cast<int16_t>(type);
        state->picture.quant_scale = 8;
        state->picture.forward_r_size = 1;
        state->picture.backward_r_size = 1;
        state->rate_aware.frame_number = type == picture_type_p ? 3 : 1;
        older_field.frame = 0;
        newer_field.frame = 3;
        state->rate_aware.older_field = &older_field;
        state->rate_aware.newer_field = &newer_field;
        start_rate_aware_picture(*state);
    }
};

// A picture of 3 x 2 macroblocks with both references of one grey and a current row.
struct small_picture : decider_picture {
    small_picture(int type, uint8_t current_value)
    {
        state->padded_width = 48;
        state->padded_height = 32;
        for (frame_store* store : {&older_store, &newer_store}) {
            store->luminance.assign(48 * 32, 100);
            store->cb.assign(24 * 16, 128);
            store->cr.assign(24 * 16, 128);
        }
        strip.luminance.assign(16 * 48, current_value);
        strip.cb.assign(8 * 24, 128);
        strip.cr.assign(8 * 24, 128);
        state->intra_matrix = default_intra_matrix;
        state->non_intra_matrix.fill(16);
        start(type);
    }
};

TEST(RateAwareDecision, PMacroblocksMatchingTheReferenceTakeTheZeroVector)
{
    small_picture p(picture_type_p, 100);
    p.state->forward_mv_pred = {4, 2};
    candidate_trials trials;
    choose_rate_aware_mode(*p.state, 16, 0, macroblock_mode::forward, trials);
    EXPECT_EQ(p.state->mb_mode, macroblock_mode::forward);
    EXPECT_EQ(p.state->forward_mv, motion_vector{});
    // Noise no vector can follow, in a picture with nothing to predict it from: intra.
    small_picture noisy(picture_type_p, 100);
    for (size_t i = 0; i < noisy.strip.luminance.size(); ++i) {
        noisy.strip.luminance[i] = static_cast<uint8_t>(i * 97 % 7 == 0 ? 250 : 100 + i % 3);
    }
    for (uint8_t& pel : noisy.older_store.luminance) pel = 10;
    choose_rate_aware_mode(*noisy.state, 16, 0, macroblock_mode::forward, trials);
    EXPECT_EQ(noisy.state->mb_mode, macroblock_mode::intra);
}

TEST(RateAwareDecision, BMacroblocksTakeTheSkipCandidateWhenItPredictsAsWell)
{
    struct skip_case {
        macroblock_mode previous;
        int x;
        macroblock_mode expected;
    };
    // Every prediction is perfect: the previous mode with the predictors costs
    // no bits; at the slice start, or after intra, there is no skip, and
    // backward has the shortest macroblock_type.
    const skip_case cases[] = {
        {macroblock_mode::interpolated, 16, macroblock_mode::interpolated},
        {macroblock_mode::backward, 16, macroblock_mode::backward},
        {macroblock_mode::interpolated, 0, macroblock_mode::backward},
        {macroblock_mode::intra, 16, macroblock_mode::backward},
    };
    for (const auto& c : cases) {
        small_picture b(picture_type_b, 100);
        b.state->forward_mv_pred = {2, 0};
        b.state->backward_mv_pred = {2, 2};
        candidate_trials trials;
        choose_rate_aware_mode(*b.state, c.x, 0, c.previous, trials);
        EXPECT_EQ(b.state->mb_mode, c.expected) << static_cast<int>(c.previous) << " at " << c.x;
        if (c.expected == c.previous) {
            EXPECT_EQ(b.state->forward_mv, (motion_vector{2, 0}));
            EXPECT_EQ(b.state->backward_mv, (motion_vector{2, 2}));
        }
    }
}

// Smooth textures, so that a search that starts near a vector descends to it:
// pel (x, y) of a plane of this width.
uint8_t texture(int x, int y, int phase)
{
    return static_cast<uint8_t>(128 + 50 * std::sin((x + phase) / 4.0) * std::cos((y - phase) / 5.0) +
                                30 * std::sin((x + 2 * y + 3 * phase) / 7.0));
}

// A picture of 4 x 4 macroblocks whose references carry textures (the older
// with phase 0, the newer with phase 9); the row at line 16 is coded.
struct textured_picture : decider_picture {
    static constexpr int size = 64, y = 16;

    explicit textured_picture(int type)
    {
        state->padded_width = state->padded_height = size;
        older_store.luminance.resize(size * size);
        newer_store.luminance.resize(size * size);
        for (frame_store* store : {&older_store, &newer_store}) {
            store->cb.assign(size * size / 4, 128);
            store->cr.assign(size * size / 4, 128);
        }
        strip.cb.assign(8 * size / 2, 128);
        strip.cr.assign(8 * size / 2, 128);
        state->intra_matrix = default_intra_matrix;
        state->non_intra_matrix.fill(16);
        for (int line = 0; line < size; ++line) {
            for (int column = 0; column < size; ++column) {
                older_store.luminance[static_cast<size_t>(line * size + column)] = texture(column, line, 0);
                newer_store.luminance[static_cast<size_t>(line * size + column)] = texture(column, line, 9);
            }
        }
        strip.luminance.assign(16 * size, 0);
        start(type);
    }

    // The current macroblock at x: pel by pel from a function of the picture position.
    template <typename pel_of>
    void set_current(int x, pel_of pel)
    {
        for (int line = 0; line < 16; ++line) {
            for (int column = 0; column < 16; ++column) {
                strip.luminance[static_cast<size_t>(line * size + x + column)] = pel(x + column, y + line);
            }
        }
    }

    uint8_t older(int x, int y_) const { return older_store.luminance[static_cast<size_t>(y_ * size + x)]; }
    uint8_t newer(int x, int y_) const { return newer_store.luminance[static_cast<size_t>(y_ * size + x)]; }
};

// Macroblocks made from the references with a known vector: the choice is that
// prediction and that vector (half pels). The slice's first macroblock or one
// after an intra macroblock, so that no skip competes.
TEST(RateAwareDecision, PMacroblocksTakeTheVectorTheyWereMadeWith)
{
    candidate_trials trials;
    struct p_case {
        int dx, dy;  // whole pels
    };
    for (const p_case c : {p_case{2, 1}, p_case{-3, 2}, p_case{1, -2}}) {
        textured_picture p(picture_type_p);
        p.set_current(16, [&](int x, int y) { return p.older(x + c.dx, y + c.dy); });
        choose_rate_aware_mode(*p.state, 16, textured_picture::y, macroblock_mode::intra, trials);
        EXPECT_EQ(p.state->mb_mode, macroblock_mode::forward) << c.dx << "," << c.dy;
        EXPECT_EQ(p.state->forward_mv, (motion_vector{static_cast<int16_t>(2 * c.dx), static_cast<int16_t>(2 * c.dy)}))
            << c.dx << "," << c.dy;
    }
}

TEST(RateAwareDecision, BMacroblocksTakeThePredictionTheyWereMadeWith)
{
    candidate_trials trials;
    textured_picture forward(picture_type_b);
    forward.set_current(16, [&](int x, int y) { return forward.older(x + 2, y - 1); });
    choose_rate_aware_mode(*forward.state, 16, textured_picture::y, macroblock_mode::intra, trials);
    EXPECT_EQ(forward.state->mb_mode, macroblock_mode::forward);
    EXPECT_EQ(forward.state->forward_mv, (motion_vector{4, -2}));

    textured_picture backward(picture_type_b);
    backward.set_current(16, [&](int x, int y) { return backward.newer(x - 1, y + 2); });
    choose_rate_aware_mode(*backward.state, 16, textured_picture::y, macroblock_mode::intra, trials);
    EXPECT_EQ(backward.state->mb_mode, macroblock_mode::backward);
    EXPECT_EQ(backward.state->backward_mv, (motion_vector{-2, 4}));

    // the rounded mean of both at the zero vectors, which neither predicts alone
    // (the pair is refined from the two searches' vectors, which need not end
    // at the zero pair: only the mode is certain)
    textured_picture both(picture_type_b);
    both.set_current(16, [&](int x, int y) { return static_cast<uint8_t>((both.older(x, y) + both.newer(x, y) + 1) / 2); });
    choose_rate_aware_mode(*both.state, 16, textured_picture::y, macroblock_mode::intra, trials);
    EXPECT_EQ(both.state->mb_mode, macroblock_mode::interpolated);

    // a grey far from both references, which are flat: intra
    textured_picture far(picture_type_b);
    for (uint8_t& pel : far.older_store.luminance) pel = 10;
    for (uint8_t& pel : far.newer_store.luminance) pel = 240;
    far.set_current(16, [](int x, int y) { return static_cast<uint8_t>(100 + (x + y) % 3); });
    choose_rate_aware_mode(*far.state, 16, textured_picture::y, macroblock_mode::intra, trials);
    EXPECT_EQ(far.state->mb_mode, macroblock_mode::intra);
}

}  // namespace
}  // namespace kavel::coder
