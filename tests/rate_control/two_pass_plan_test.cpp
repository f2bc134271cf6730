// The whole sequence's plan of -p2 on small made-up first passes whose answer
// is known: one quality where the buffer allows it, more bits where the
// pictures are more complex, and a buffer that holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rate_control/two_pass_plan.h"

namespace kavel::coder {
namespace {

// count pictures, I P P P ..., each a P picture of complexity (bits at scale 8)
// and an I picture every cycle of three times that and half the quality's scale.
std::vector<first_pass_picture> sequence(int count, int cycle, const std::vector<int64_t>& bits_at_8)
{
    std::vector<first_pass_picture> pictures;
    for (int j = 0; j < count; ++j) {
        first_pass_picture picture;
        const bool intra = j % cycle == 0;
        picture.picture_type = static_cast<int8_t>(intra ? picture_type_i : picture_type_p);
        picture.quality256 = (intra ? 5 : 10) * 256;
        picture.scale16 = 8 * 16;
        picture.slice_bits = bits_at_8[static_cast<size_t>(j)] * (intra ? 3 : 1);
        picture.other_bits = 100;
        pictures.push_back(picture);
    }
    return pictures;
}

buffer_budget budget_of(int64_t picture_bits, int64_t buffer_bits, int count)
{
    buffer_budget budget;
    budget.picture_bits = picture_bits;
    budget.buffer_bits = buffer_bits;
    budget.start_bits = buffer_bits / 8 * 7;
    budget.underflow_margin = buffer_bits / 8;
    budget.overflow_margin = picture_bits / 2;
    budget.total_bits = picture_bits * count;
    return budget;
}

int64_t total_bits(const std::vector<first_pass_picture>& pictures, const std::vector<picture_target>& targets)
{
    int64_t total = 0;
    for (size_t j = 0; j < targets.size(); ++j) total += targets[j].slice_bits + pictures[j].other_bits;
    return total;
}

// With a buffer that never binds, every picture is planned at one quality (its
// scale in proportion to its quant_scale) and the total is the budget.
TEST(TwoPassPlan, OneQualityWhereTheBufferAllowsIt)
{
    std::vector<int64_t> bits(48);
    for (size_t j = 0; j < bits.size(); ++j) bits[j] = 10000 + static_cast<int64_t>(j % 5) * 3000;
    const auto pictures = sequence(48, 12, bits);
    const buffer_budget budget = budget_of(12000, 4000000, 48);
    const auto targets = plan_two_pass(pictures, budget);
    ASSERT_EQ(targets.size(), pictures.size());
    EXPECT_NEAR(static_cast<double>(total_bits(pictures, targets)), 48.0 * 12000, 48.0);
    const int32_t p_scale = targets[1].scale16;
    for (size_t j = 0; j < targets.size(); ++j) {
        const int32_t expected = pictures[j].picture_type == picture_type_i ? p_scale / 2 : p_scale;
        EXPECT_NEAR(targets[j].scale16, expected, 1) << j;
    }
}

// The second half twice as complex: the buffer (which starts and ends seven
// eighths full) cannot carry enough bits from one half to the other for one
// quality, so the second half gets more bits and a coarser quality, and the
// simulated buffer holds within its margins.
TEST(TwoPassPlan, TheMoreComplexHalfGetsMoreBitsAndTheBufferHolds)
{
    const int count = 96;
    std::vector<int64_t> bits(count, 6000);
    std::fill(bits.begin() + count / 2, bits.end(), 12000);
    const auto pictures = sequence(count, 12, bits);
    const buffer_budget budget = budget_of(10000, 800000, count);
    const auto targets = plan_two_pass(pictures, budget);
    int64_t first = 0, second = 0;
    for (int j = 0; j < count; ++j) (j < count / 2 ? first : second) += targets[static_cast<size_t>(j)].slice_bits;
    EXPECT_GT(second, first * 5 / 4);
    EXPECT_NEAR(static_cast<double>(total_bits(pictures, targets)), count * 10000.0, count);
    // the quality is coarser in the second half, yet not twice as coarse
    EXPECT_GT(targets[count - 11].scale16, targets[11].scale16);
    EXPECT_LT(targets[count - 11].scale16, 2 * targets[11].scale16);
    const buffer_extremes extremes = simulate_buffer(pictures, targets, budget);
    EXPECT_GE(extremes.lowest, budget.underflow_margin - 1);
    EXPECT_LE(extremes.highest, budget.buffer_bits - budget.overflow_margin + 1);

    // Without the buffer's bounds both halves would be at one quality: with them
    // the buffer is what the plan meets.
    const buffer_budget large = budget_of(10000, 8000000, count);
    const auto free = plan_two_pass(pictures, large);
    EXPECT_NEAR(free[count - 11].scale16, free[11].scale16, 1);
    EXPECT_GT(simulate_buffer(pictures, free, budget).highest, budget.buffer_bits);
}

// A picture far more complex than the buffer can take at the sequence's quality:
// the pictures before it save for it (coarser than without it) and it fits.
TEST(TwoPassPlan, ThePicturesBeforeALargeOneSaveForIt)
{
    const int count = 40;
    std::vector<int64_t> bits(count, 8000);
    bits[24] = 60000;  // an I picture (every 12th): 180,000 bits at scale 8
    const auto pictures = sequence(count, 12, bits);
    const buffer_budget budget = budget_of(10000, 160000, count);
    const auto targets = plan_two_pass(pictures, budget);
    const buffer_extremes extremes = simulate_buffer(pictures, targets, budget);
    EXPECT_GE(extremes.lowest, budget.underflow_margin - 1);
    EXPECT_GT(targets[24].slice_bits, 100000);
    bits[24] = 8000;
    const auto plain = plan_two_pass(sequence(count, 12, bits), budget);
    EXPECT_GT(targets[23].scale16, plain[23].scale16);
}

// I P P P ... where the P pictures (all of one content) were coded at scales
// 4 and 8 in turn, their bits falling as scale^-3 (noisy content, whose noise
// is coded at 4 and dropped at 8); the I pictures at 8.
std::vector<first_pass_picture> wandering_scales(int count, int bits_exponent)
{
    std::vector<first_pass_picture> pictures = sequence(count, 12, std::vector<int64_t>(count, 8000));
    for (int j = 0; j < count; ++j) {
        first_pass_picture& picture = pictures[static_cast<size_t>(j)];
        if (picture.picture_type == picture_type_i || j % 2 == 0) continue;
        picture.scale16 = 4 * 16;
        picture.slice_bits = bits_exponent == 3 ? 8000 * 8 : 8000 * 2;  // (8 / 4)^exponent
    }
    return pictures;
}

TEST(TwoPassPlan, TheModelLearnsHowSteeplyPPicturesBitsFall)
{
    const int count = 48;
    EXPECT_EQ(fit_rate_model(wandering_scales(count, 3)).exponent16[1], 48);
    EXPECT_EQ(fit_rate_model(wandering_scales(count, 1)).exponent16[1], 16);
    // I pictures as 1/scale
    EXPECT_EQ(fit_rate_model(wandering_scales(count, 3)).exponent16[0], 16);
    // bits that change with the content more than with the scale (pairs of
    // pictures 16 times as complex as the pairs beside them): as 1/scale
    std::vector<first_pass_picture> content = wandering_scales(count, 3);
    for (int j = 0; j < count; ++j) {
        if ((j / 2) % 2 == 1) content[static_cast<size_t>(j)].slice_bits *= 16;
    }
    EXPECT_EQ(fit_rate_model(content).exponent16[1], 16);
    // B pictures as 1/scale, even where their bits fall steeply
    std::vector<first_pass_picture> b_pictures = wandering_scales(count, 3);
    for (size_t j = 0; j < b_pictures.size(); ++j) {
        if (b_pictures[j].picture_type == picture_type_p) b_pictures[j].picture_type = picture_type_b;
    }
    const rate_model b_model = fit_rate_model(b_pictures);
    EXPECT_EQ(b_model.exponent16[2], 16);
    EXPECT_EQ(b_model.exponent16[3], 16);
    EXPECT_EQ(picture_kind(b_pictures, 1), 2);
    EXPECT_EQ(picture_kind(b_pictures, 2), 3);
    // steeper than scale^-4 is taken as scale^-4
    std::vector<first_pass_picture> cliff = wandering_scales(count, 3);
    for (first_pass_picture& picture : cliff) {
        if (picture.scale16 == 64) picture.slice_bits *= 8;
    }
    EXPECT_EQ(fit_rate_model(cliff).exponent16[1], 64);
    // at most what the rows showed (k in 1/256), at least 1 / scale
    EXPECT_EQ(fit_rate_model(wandering_scales(count, 3), 512).exponent16[1], 32);
    EXPECT_EQ(fit_rate_model(wandering_scales(count, 3), 1024).exponent16[1], 48);
    EXPECT_EQ(fit_rate_model(wandering_scales(count, 3), 256).exponent16[1], 16);
    EXPECT_EQ(fit_rate_model(wandering_scales(count, 1), 1024).exponent16[1], 16);

    EXPECT_EQ(picture_kind(cliff, 0), 0);
    EXPECT_EQ(picture_kind(cliff, 1), 1);
}

TEST(TwoPassPlan, BitsAndScalesMoveAlongTheModel)
{
    // (as 1/scale exactly; else within the logs' 1/256)
    EXPECT_EQ(bits_at_scale(10000, 64, 128, 16), 5000);
    EXPECT_EQ(scale_for_bits(128, 10000, 20000, 16), 64);
    EXPECT_NEAR(static_cast<double>(bits_at_scale(10000, 64, 128, 48)), 1250.0, 7.0);
    EXPECT_NEAR(static_cast<double>(bits_at_scale(10000, 128, 64, 48)), 80000.0, 400.0);
    EXPECT_NEAR(static_cast<double>(scale_for_bits(64, 10000, 1250, 48)), 128.0, 1.0);
    EXPECT_EQ(scale_for_bits(100, 7777, 7777, 40), 100);
}

// Pictures of one content coded at wandering scales are planned alike: one
// scale and the same bits for every P picture (their bits times their scale
// differ by a factor of four, which planned the pictures coded at 4 with four
// times the bits of the others).
TEST(TwoPassPlan, PicturesOfOneContentAtWanderingScalesArePlannedAlike)
{
    const int count = 48;
    const auto pictures = wandering_scales(count, 3);
    const buffer_budget budget = budget_of(12000, 4000000, count);
    const auto targets = plan_two_pass(pictures, budget);
    ASSERT_EQ(targets.size(), pictures.size());
    EXPECT_NEAR(static_cast<double>(total_bits(pictures, targets)), count * 12000.0, count);
    for (int j = 3; j < count; ++j) {
        if (pictures[static_cast<size_t>(j)].picture_type == picture_type_i) continue;
        EXPECT_NEAR(targets[static_cast<size_t>(j)].scale16, targets[1].scale16, 1) << j;
        EXPECT_NEAR(static_cast<double>(targets[static_cast<size_t>(j)].slice_bits),
                    static_cast<double>(targets[1].slice_bits), targets[1].slice_bits / 50.0) << j;
        EXPECT_EQ(targets[static_cast<size_t>(j)].exponent16, 48);
    }
    // and the scale is the one at which the model's bits spend the budget
    const int64_t p_bits = bits_at_scale(8000, 128, targets[1].scale16, 48);
    EXPECT_NEAR(static_cast<double>(targets[1].slice_bits), static_cast<double>(p_bits), p_bits / 20.0);
}

// -p2 corrects each picture by what the pictures before took beyond the plan,
// over the window that follows.
TEST(TwoPassPlan, DriftIsMadeUpOverTheWindow)
{
    std::vector<picture_target> targets(10, picture_target{1000, 128, 128000, 16});
    EXPECT_EQ(corrected_target_bits(targets, 0, 0, 4000), 1000);
    EXPECT_EQ(corrected_target_bits(targets, 0, 1000, 4000), 750);   // 4000 bits of window, 1000 too many
    EXPECT_EQ(corrected_target_bits(targets, 0, -2000, 4000), 1500);
    EXPECT_EQ(corrected_target_bits(targets, 0, 100000, 4000), 500);  // at most half
    // the last picture: the window counts as a whole one all the same
    EXPECT_EQ(corrected_target_bits(targets, 9, 500, 4000), 875);
}

}  // namespace
}  // namespace kavel::coder
