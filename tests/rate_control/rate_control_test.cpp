// Rate control alone: what the sequence header declares, the buffer arithmetic
// (vbv_delay, stuffing, the fullness from one picture to the next), the rows'
// quantizers and the plan's response to the buffer and to the pictures' bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "job/sequence_plan.h"
#include "rate_control/rate_control.h"

namespace kavel::coder {
namespace {

coding_params job(int width, int height, int picture_rate, int kbps, int r_size = 1, int frames = 24)
{
    coding_params params;
    params.horizontal_size = static_cast<int16_t>(width);
    params.vertical_size = static_cast<int16_t>(height);
    params.picture_rate = static_cast<int16_t>(picture_rate);
    params.bit_rate_kbps = static_cast<int16_t>(kbps);
    params.frame_count = frames;
    params.scheme_length = 4;
    params.scheme[0] = {picture_type_i, 8, 0, 0, 0, 0};
    params.scheme[1] = {picture_type_b, 12, static_cast<int16_t>(r_size), 0, 1, 0};
    params.scheme[2] = {picture_type_b, 12, 1, 0, 1, 0};
    params.scheme[3] = {picture_type_p, 10, 1, 0, 0, 0};
    return params;
}

// The rate control of a job of known length, with its whole coding order listed first.
void start_job(rate_control& control, const coding_params& params)
{
    start_rate_control(control, params);
    input::frame_source frames;
    sequence_plan plan;
    start_plan(plan, params, frames);
    for (int64_t j = 0; const planned_picture* picture = picture_at(plan, j); ++j) list_picture(control, picture->entry);
    end_coding_order(control);
}

rate_declaration declared(const coding_params& params)
{
    rate_control control;
    start_job(control, params);
    return declare_rate(params, vectors_fit(control));
}

TEST(RateControl, DeclaresRateBufferAndConstrainedParameters)
{
    struct declaration_case {
        const char* name;
        coding_params params;
        uint32_t bit_rate_field;
        int32_t buffer_field;
        int constrained;
    };
    const declaration_case cases[] = {
        {"Video CD", job(352, 288, 3, 1150), 2875, 20, 1},
        {"largest constrained rate", job(352, 288, 3, 1856), 4640, 20, 1},
        {"just above it, rounded up", job(352, 288, 3, 1857), 4643, 112, 0},
        {"352x240 at 30 Hz: 9900 macroblocks a second", job(352, 240, 5, 1150), 2875, 20, 1},
        {"352x288 at 29.97 Hz: too many macroblocks a second", job(352, 288, 4, 1150), 2875, 112, 0},
        {"352x288 at 23.976 Hz", job(352, 288, 1, 1150), 2875, 20, 1},
        {"352x288 at 24 Hz", job(352, 288, 2, 1150), 2875, 20, 1},
        {"352x240 at 29.97 Hz", job(352, 240, 4, 1150), 2875, 20, 1},
        {"50 Hz is beyond the constrained parameters at any size", job(64, 48, 6, 1150), 2875, 112, 0},
        {"and 59.94 Hz", job(64, 48, 7, 1150), 2875, 112, 0},
        {"and 60 Hz", job(64, 48, 8, 1150), 2875, 112, 0},
        {"over 768 pels wide", job(784, 64, 3, 1000), 2500, 112, 0},
        {"over 396 macroblocks", job(768, 576, 3, 4000), 10000, 112, 0},
        {"f_code 5 in a B entry", job(352, 288, 3, 1150, 4), 2875, 20, 0},
        {"the buffer grows above 15 Mbit/s", job(64, 48, 3, 20000), 50000, 150, 0},
        {"the highest rate", job(4095, 4095, 8, 32767), 81918, 245, 0},
        {"the lowest rate", job(64, 48, 3, 1), 3, 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rate_declaration declaration = declared(c.params);
        EXPECT_EQ(declaration.bit_rate_field, c.bit_rate_field);
        EXPECT_EQ(declaration.vbv_buffer_size_field, c.buffer_field);
        EXPECT_EQ(declaration.constrained_parameters_flag, c.constrained);
    }
    // A B entry that is never coded (the only frames are I and P) does not count.
    coding_params short_job = job(352, 288, 3, 1150, 4, 1);
    EXPECT_EQ(declared(short_job).constrained_parameters_flag, 1);
}

TEST(RateControl, RowsAverageThePicturesScale)
{
    for (const int rows : {1, 3, 18, 36}) {
        for (int32_t scale16 = 16; scale16 <= 496; scale16 += 7) {
            const std::vector<int16_t> row_quant = row_quantizers(rows, scale16);
            ASSERT_EQ(row_quant.size(), static_cast<size_t>(rows));
            int sum = 0;
            for (const int16_t q : row_quant) {
                EXPECT_GE(16 * q, scale16 - 16);
                EXPECT_LE(16 * q, scale16 + 16);
                sum += q;
            }
            EXPECT_LE(std::abs(16 * sum - rows * scale16), 8) << rows << " rows at " << scale16;
        }
    }
}

TEST(RateControl, BufferArithmeticOfVbvDelayAndStuffing)
{
    rate_control control;
    start_job(control, job(352, 288, 3, 1150));
    EXPECT_EQ(control.bit_rate, 1150000);
    EXPECT_EQ(control.units_per_picture / control.units_per_bit, 46000);
    EXPECT_EQ(buffer_bits(control), 327680);

    // The first picture fixes the start: a whole number of ticks after its start code.
    const int delay = vbv_delay_for(control, 200);
    const int64_t fullness = fullness_bits(control);
    // (fullness_bits drops the fraction of a bit, so the delay may be one tick more.)
    EXPECT_NEAR(delay, (fullness - 232) * 90000 / 1150000, 1);
    EXPECT_GE(fullness, 327680 / 8 * 7 - 13);
    EXPECT_LE(fullness, 327680 / 8 * 7);

    // A picture of 100000 bits from the stream's start leaves the buffer 54000 emptier.
    picture_quantizers quantizers = plan_picture(control, picture_type_i, 8);
    EXPECT_EQ(stuffing_bytes(control, 100000), 0);
    finish_picture(control, picture_type_i, quantizers, 100000, 99800);
    EXPECT_EQ(fullness_bits(control), fullness - 54000);
    // The next one starts where it ended: its delay counts from its own start code.
    EXPECT_NEAR(vbv_delay_for(control, 100000), (fullness - 54000 - 32) * 90000 / 1150000, 1);

    // Pictures far too small for the rate: once the next arrival would overflow the
    // buffer, zero bytes after the picture make it fit exactly.
    uint32_t end = 100000;
    for (int picture = 0; picture < 4; ++picture) {
        quantizers = plan_picture(control, picture_type_b, 12);
        const int64_t before = fullness_bits(control);
        const int64_t stuffing = stuffing_bytes(control, end + 800);
        EXPECT_NEAR(stuffing, std::max<int64_t>(0, (before - 800 + 46000 - 327680 + 7) / 8), 1) << picture;
        end += static_cast<uint32_t>(800 + 8 * stuffing);
        finish_picture(control, picture_type_b, quantizers, end, 700);
        EXPECT_LE(fullness_bits(control), 327680);
        if (stuffing > 0) {
            EXPECT_GT(fullness_bits(control), 327680 - 8);
        }
    }
    EXPECT_GT(fullness_bits(control), 327680 - 8);
}

TEST(RateControl, PlanFollowsTheBitsAndTheBuffer)
{
    rate_control control;
    start_job(control, job(352, 288, 3, 1150, 1, 48));
    vbv_delay_for(control, 200);
    uint32_t position = 0;
    const auto code = [&](int type, int quality, int64_t complexity_per_scale16) {
        const picture_quantizers quantizers = plan_picture(control, type, quality);
        const int64_t bits = complexity_per_scale16 / quantizers.scale16;
        position += static_cast<uint32_t>(bits);
        finish_picture(control, type, quantizers, position, static_cast<uint32_t>(bits));
        return quantizers;
    };
    // Pictures twice as complex as the starting guess. At the rate, bits per cycle
    // = complexity / scale16 summed over I, P, B, B = 46000 * 4; each type's scale16
    // is the quality times one common scale: 11.68M / 184000 gives about 31.7 * 8 for I.
    int32_t last_i_scale = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
        for (const auto& [type, quality] : {std::pair{picture_type_i, 8}, {picture_type_p, 10}, {picture_type_b, 12},
                                            {picture_type_b, 12}}) {
            const int64_t fullness = fullness_bits(control);
            const int64_t complexity = int64_t{2} * 352 * 288 * 16 * (type == picture_type_i ? 8 : 3);
            const picture_quantizers quantizers = code(type, quality, complexity);
            // The plan never expects more than the buffer holds.
            EXPECT_LE(quantizers.expected_bits, fullness);
            if (type == picture_type_i) last_i_scale = quantizers.scale16;
        }
    }
    EXPECT_NEAR(last_i_scale, 254, 254 / 4);
    // Spent at the rate over the cycles: the buffer is back near where it began.
    EXPECT_NEAR(fullness_bits(control), 327680 / 8 * 7, 46000);
}

TEST(RateControl, FirstPictureOfATypeIsPlannedFromTheBudgetAlone)
{
    rate_control control;
    start_job(control, job(352, 288, 3, 1150, 1, 48));
    vbv_delay_for(control, 200);
    uint32_t position = 0;
    const auto code = [&](int type, int quality, int64_t bits) {
        const picture_quantizers quantizers = plan_picture(control, type, quality);
        position += static_cast<uint32_t>(bits);
        finish_picture(control, type, quantizers, position, static_cast<uint32_t>(bits));
        return quantizers;
    };
    // Flat content: the I picture takes less than half of what its guess expected, so
    // the P and B pictures, guessed from it, are cheaper too. The first P picture
    // goes as fine as the budget allows, not an eighth away from the scale of the guess.
    const picture_quantizers intra = plan_picture(control, picture_type_i, 8);
    position = 46000;
    finish_picture(control, picture_type_i, intra, position, 46000);
    EXPECT_GT(intra.expected_bits, 2 * 46000);
    const int64_t held = int64_t{intra.scale16} * 10 / 8 * 7 / 8;  // where the scale would be held
    const picture_quantizers first_p = code(picture_type_p, 10, 46000);
    EXPECT_LT(first_p.scale16, held / 2);
    // Once a type has been coded, the common scale (scale16 over the quality) moves
    // by at most an eighth per picture.
    code(picture_type_b, 12, 46000);
    const picture_quantizers second_b = code(picture_type_b, 12, 46000);
    const picture_quantizers second_p = code(picture_type_p, 10, 46000);
    const int64_t before = int64_t{second_b.scale16} * 256 / 12;
    const int64_t after = int64_t{second_p.scale16} * 256 / 10;
    EXPECT_NE(after, before);
    EXPECT_NEAR(after, before, before / 8 + 256 / 10 + 1);
}

TEST(RateControl, TheTwoBPicturesBetweenAnchorsKeepTheirOwnComplexity)
{
    rate_control control;
    start_job(control, job(352, 288, 3, 1150, 1, 48));
    vbv_delay_for(control, 200);
    uint32_t position = 0;
    const auto code = [&](int type, int quality, int64_t bits) {
        const picture_quantizers quantizers = plan_picture(control, type, quality);
        position += static_cast<uint32_t>(bits * 160 / quantizers.scale16);
        finish_picture(control, type, quantizers, position, static_cast<uint32_t>(bits * 160 / quantizers.scale16));
        return quantizers;
    };
    // In coding order I P B B: the first B picture after the anchor takes three times
    // the bits of the second at the same scale (bits given here at quant_scale 10).
    picture_quantizers first_b, second_b;
    for (int cycle = 0; cycle < 3; ++cycle) {
        code(picture_type_i, 8, 90000);
        code(picture_type_p, 10, 40000);
        first_b = code(picture_type_b, 12, 30000);
        second_b = code(picture_type_b, 12, 10000);
    }
    EXPECT_NEAR(first_b.expected_bits * first_b.scale16, 3 * second_b.expected_bits * second_b.scale16,
                first_b.expected_bits * first_b.scale16 / 10);
}

// A picture is coded again for its plan's sake when its complexity was a guess:
// the first of its type (by half again) but not the second B picture between
// anchors, planned with the first one's measured complexity (only at more than
// twice the plan and half a picture period).
TEST(RateControl, TheSecondBPictureIsNotCodedAgainForTheFirstsGuess)
{
    rate_control control;
    start_job(control, job(352, 288, 3, 1150, 1, 48));
    vbv_delay_for(control, 200);
    uint32_t position = 0;
    const auto code = [&](const picture_quantizers& quantizers, int64_t bits) {
        position += static_cast<uint32_t>(bits);
        finish_picture(control, quantizers.picture_type, quantizers, position, static_cast<uint32_t>(bits));
    };
    const picture_quantizers intra = plan_picture(control, picture_type_i, 8);
    code(intra, intra.expected_bits);
    // The first P picture is coded again when it comes out at half its plan, finer
    // (planned coarser than its I picture); the first B picture only when it comes
    // out larger: nothing predicts from it, and coded again finer (anim_720x528 at
    // 2000 kbit/s) it took 200,000 bits, at a finer scale than the I picture's,
    // that the anchors after it lacked.
    const picture_quantizers first_p = plan_picture(control, picture_type_p, 10);
    EXPECT_TRUE(picture_is_off(control, picture_type_p, first_p, first_p.expected_bits / 2));
    code(first_p, 30000);
    const picture_quantizers first_b = plan_picture(control, picture_type_b, 12);
    const int64_t half_again = first_b.expected_bits * 8 / 5;
    EXPECT_TRUE(picture_is_off(control, picture_type_b, first_b, half_again));
    EXPECT_FALSE(picture_is_off(control, picture_type_b, first_b, first_b.expected_bits / 2));
    code(first_b, first_b.expected_bits);
    const picture_quantizers second_b = plan_picture(control, picture_type_b, 12);
    EXPECT_FALSE(picture_is_off(control, picture_type_b, second_b, second_b.expected_bits * 8 / 5));
    EXPECT_FALSE(picture_is_off(control, picture_type_b, second_b, second_b.expected_bits / 2));
    EXPECT_TRUE(picture_is_off(control, picture_type_b, second_b, second_b.expected_bits * 2 + 46000));
}

// A job at 1150 kbit/s whose first I picture took what its plan expected.
picture_quantizers code_first_intra(rate_control& control)
{
    start_job(control, job(352, 288, 3, 1150, 1, 48));
    vbv_delay_for(control, 200);
    const picture_quantizers intra = plan_picture(control, picture_type_i, 8);
    const auto intra_bits = static_cast<uint32_t>(intra.expected_bits);
    finish_picture(control, picture_type_i, intra, 200 + intra_bits, intra_bits);
    return intra;
}

// The first P picture's guess from the I picture can be far above what it takes
// (animation: a tenth of the I picture): coded again finer, it is not coded finer
// than its reference (anim_720x528 -m2 at 2000 kbit/s: the second rescale chased
// the guess from 31,000 bits at quant_scale 10 to 179,000 at 5, finer than the I
// picture's 7.9).
TEST(RateControl, TheFirstPPictureIsNotCodedAgainFinerThanItsReference)
{
    rate_control control;
    const int32_t reference = mean_scale16(code_first_intra(control).row_quant);
    const picture_quantizers first_p = plan_picture(control, picture_type_p, 10);
    ASSERT_GT(first_p.scale16, reference);
    ASSERT_LT(first_p.scale16 / 2, reference);
    const int64_t tenth = first_p.expected_bits / 10;
    EXPECT_TRUE(picture_is_off(control, picture_type_p, first_p, tenth));
    EXPECT_EQ(rescale_picture(control, first_p, tenth).scale16, reference);
    picture_quantizers at_reference = first_p;
    at_reference.scale16 = reference;
    EXPECT_FALSE(picture_is_off(control, picture_type_p, at_reference, tenth));
    EXPECT_TRUE(picture_is_off(control, picture_type_p, at_reference, first_p.expected_bits * 2));
}

// A picture that came out too large for the buffer at one scale and too small at a
// coarser one is coded again half way between, not at the scale it was too large at
// or finer (a noisy first P picture went six times between quant_scale 2.5 at
// 185,000 bits and 4.6 at 40,000, where the buffer allowed 116,000).
TEST(RateControl, APictureTooLargeAtOneScaleIsCodedAgainHalfWayToIt)
{
    rate_control control;
    code_first_intra(control);
    const picture_quantizers first_p = plan_picture(control, picture_type_p, 10);
    const int64_t limit = picture_bit_limit(control, picture_type_p);
    const picture_quantizers coarser = replan_picture(control, first_p, limit + 8);
    const int64_t tenth = first_p.expected_bits / 10;
    ASSERT_TRUE(picture_is_off(control, picture_type_p, coarser, tenth));
    ASSERT_LT(rescale_picture(control, coarser, tenth).scale16, first_p.scale16);
    EXPECT_EQ(rescale_picture(control, coarser, tenth, first_p.scale16).scale16,
              (first_p.scale16 + coarser.scale16 + 1) / 2);
}

// After a cut the P picture's plan comes from the scene before: coded again at
// that plan's bits it was a near copy of its reference (anim_720x528 -m0 at
// 2000 kbit/s: quant_scale 22 after the I picture's 10, 6.6 dB below the mean,
// with the buffer 90 % full). It is kept while the buffer stays half full after
// it, the next I picture's room kept; coded again when it leaves less. A B
// picture far above its plan is coded again: nothing predicts from it.
TEST(RateControl, APPictureFarAboveItsPlanIsKeptWhileTheBufferStaysHalfFull)
{
    rate_control control;
    start_job(control, job(352, 288, 3, 4000, 1, 48));
    vbv_delay_for(control, 200);
    uint32_t position = 0;
    const auto code = [&](const picture_quantizers& quantizers, int64_t bits) {
        position += static_cast<uint32_t>(bits);
        finish_picture(control, quantizers.picture_type, quantizers, position, static_cast<uint32_t>(bits));
    };
    // a flat scene: every type seen, small pictures
    code(plan_picture(control, picture_type_i, 8), 100000);
    for (const int type : {picture_type_b, picture_type_b, picture_type_p}) {
        const picture_quantizers quantizers = plan_picture(control, type, type == picture_type_p ? 10 : 12);
        code(quantizers, type == picture_type_p ? 20000 : 8000);
    }
    for (const int type : {picture_type_b, picture_type_b}) code(plan_picture(control, type, 12), 8000);
    const picture_quantizers p = plan_picture(control, picture_type_p, 10);
    const int64_t half = buffer_bits(control) / 2;
    const int64_t limit = picture_bit_limit(control, picture_type_p);
    const int64_t half_arrival = 4000000 / 25 / 2;
    const int64_t far_more = p.expected_bits * 2 + half_arrival + 8;
    ASSERT_LT(far_more, limit - half);
    EXPECT_FALSE(picture_is_off(control, picture_type_p, p, far_more));
    EXPECT_FALSE(picture_is_off(control, picture_type_p, p, limit - half));
    EXPECT_TRUE(picture_is_off(control, picture_type_p, p, limit - half + 8));
    code(p, far_more);
    const picture_quantizers b = plan_picture(control, picture_type_b, 12);
    const int64_t b_far_more = b.expected_bits * 2 + half_arrival + 8;
    ASSERT_LT(b_far_more, picture_bit_limit(control, picture_type_b) - half);
    EXPECT_TRUE(picture_is_off(control, picture_type_b, b, b_far_more));
}

// The job's first I picture, planned from a guess of its complexity, is kept when it
// comes out at half again its plan or more but leaves the buffer half full
// (anim_720x528 at 2000 kbit/s: coded again coarser it came out 8 dB below ffmpeg's
// with 80 % of the buffer still there); one that leaves less is coded again.
TEST(RateControl, TheFirstIPictureMayTakeMoreWhileTheBufferStaysHalfFull)
{
    rate_control control;
    start_job(control, job(352, 288, 3, 4000, 1, 48));
    vbv_delay_for(control, 200);
    const picture_quantizers first = plan_picture(control, picture_type_i, 8);
    const int64_t fullness = fullness_bits(control);
    const int64_t half = buffer_bits(control) / 2;
    const int64_t half_again = first.expected_bits * 8 / 5;
    ASSERT_LT(half_again, fullness - half);
    EXPECT_FALSE(picture_is_off(control, picture_type_i, first, half_again));
    EXPECT_FALSE(picture_is_off(control, picture_type_i, first, fullness - half));
    EXPECT_TRUE(picture_is_off(control, picture_type_i, first, fullness - half + 8));
    EXPECT_TRUE(picture_is_off(control, picture_type_i, first, first.expected_bits / 2));
}

// What the plan chose for each picture of a job coded with made-up picture sizes.
struct planned_job {
    std::vector<int32_t> scale16;
    std::vector<int> vbv_delay;
    std::vector<int64_t> stuffing;
    int64_t most_listed_ahead = 0;  // pictures listed beyond the one being planned
};

// The job coded with its coding order listed first, as for files, or listed only as
// the rate control asks for it, as for a stream whose length is not known in advance.
planned_job code_job(const coding_params& params, bool listed_first)
{
    rate_control control;
    input::frame_source frames;
    sequence_plan plan;
    start_plan(plan, params, frames);
    if (listed_first) {
        start_job(control, params);
    } else {
        start_rate_control(control, params);
        list_coding_order(plan, control);
    }
    planned_job job;
    uint32_t position = 0;
    for (int64_t j = 0;; ++j) {
        if (!listed_first) list_coding_order(plan, control);
        const planned_picture* picture = picture_at(plan, j);
        if (!picture) break;
        job.most_listed_ahead = std::max(job.most_listed_ahead, listed_pictures(control) - 1 - j);
        const int type = picture->entry.picture_type;
        position += 100;  // headers
        job.vbv_delay.push_back(vbv_delay_for(control, position));
        const picture_quantizers quantizers = plan_picture(control, type, picture->entry.quant_scale);
        const int64_t complexity =
            int64_t{352} * 288 * 16 * (type == picture_type_i ? 6 : type == picture_type_p ? 2 : 1) * (6 + j % 5) / 8;
        const auto bits = static_cast<uint32_t>(complexity / quantizers.scale16);
        position = (position + bits + 7) & ~uint32_t{7};
        const int64_t stuffing = stuffing_bytes(control, position);
        position += static_cast<uint32_t>(8 * stuffing);
        finish_picture(control, type, quantizers, position, bits);
        job.scale16.push_back(quantizers.scale16);
        job.stuffing.push_back(stuffing);
    }
    return job;
}

TEST(RateControl, AJobOfUnknownLengthPlansAsOneOfKnownLength)
{
    coding_params group = job(352, 288, 3, 1150);
    // the group of 12 with two leading B entries; the last P entry beyond f_code 4
    const int8_t types[12] = {3, 3, 1, 3, 3, 2, 3, 3, 2, 3, 3, 2};
    group.scheme_length = 12;
    for (int k = 0; k < 12; ++k) {
        group.scheme[static_cast<size_t>(k)] = {types[k], static_cast<int16_t>(types[k] == 1 ? 5 : types[k] == 2 ? 10 : 16),
                                                static_cast<int16_t>(k == 11 ? 4 : 1), 0, 1, 0};
    }
    for (const auto& [name, params, cycle] : {std::tuple{"I B B P", job(352, 288, 3, 1150), 4},
                                              std::tuple{"group of 12", group, 12}}) {
        // ending after an I picture, on B and P entries, a single frame, whole groups and one more
        for (const int frames : {1, 2, 3, 4, 5, 12, 13, 14, 15, 24, 25, 26, 37, 48}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(frames) + " frames");
            coding_params sized = params;
            sized.frame_count = frames;
            const planned_job known = code_job(sized, true);
            const planned_job asked = code_job(sized, false);
            ASSERT_EQ(known.scale16.size(), static_cast<size_t>(frames));
            EXPECT_EQ(asked.scale16, known.scale16);
            EXPECT_EQ(asked.vbv_delay, known.vbv_delay);
            EXPECT_EQ(asked.stuffing, known.stuffing);
            // Read ahead by three cycles at most (to see whether the cycle after the next ends
            // the job), and the frame after them (the job's last is not an I picture).
            EXPECT_LE(asked.most_listed_ahead, 3 * cycle + 1);
        }
    }
}

// The group of 12 with two leading B entries, I 5, P 10, B 16.
coding_params group_of_12(int frames)
{
    coding_params params = job(352, 288, 3, 1150, 1, frames);
    const int8_t types[12] = {3, 3, 1, 3, 3, 2, 3, 3, 2, 3, 3, 2};
    params.scheme_length = 12;
    for (int k = 0; k < 12; ++k) {
        params.scheme[static_cast<size_t>(k)] = {types[k], static_cast<int16_t>(types[k] == 1 ? 5 : types[k] == 2 ? 10 : 16),
                                                 1, 0, 1, 0};
    }
    return params;
}

// The picture types of a job's coding order.
std::vector<int> coding_types(const coding_params& params)
{
    input::frame_source frames;
    sequence_plan plan;
    start_plan(plan, params, frames);
    std::vector<int> types;
    for (int64_t j = 0; const planned_picture* picture = picture_at(plan, j); ++j) types.push_back(picture->entry.picture_type);
    return types;
}

// Under -b the job's last frame is a P picture where the scheme has an I picture
// (on its own entry, or as the anchor the held-back B frames need): an I picture
// serving nothing after it took the bits of the pictures before (the last
// picture of anim_720x528 at 1000 kbit/s came out 8 dB below the mean). Without
// -b the scheme's order stands.
TEST(RateControl, TheLastFrameIsNotAnIPicture)
{
    // coding order: I0 P3 B1 B2 I4 ... I8 ... P12; I0 ... I12 (10) B10 B11 ... P23 (22) B21 B22
    for (const auto& [name, params, last_anchor, intra] :
         {std::tuple{"I B B P, 13 frames", job(352, 288, 3, 1150, 1, 13), 12, 3},
          std::tuple{"group of 12, 24 frames", group_of_12(24), 22, 2}}) {
        SCOPED_TRACE(name);
        std::vector<int> types = coding_types(params);
        ASSERT_GT(types.size(), static_cast<size_t>(last_anchor));
        EXPECT_EQ(types[static_cast<size_t>(last_anchor)], picture_type_p);
        EXPECT_EQ(std::count(types.begin(), types.end(), picture_type_i), intra);
        coding_params variable = params;
        variable.bit_rate_kbps = 0;
        EXPECT_EQ(coding_types(variable)[static_cast<size_t>(last_anchor)], picture_type_i);
    }
}

TEST(RateControl, AShortLastCycleHasACoarseIPicture)
{
    // The group of 12 over 27 frames ends on a cycle of five pictures (I24 B22 B23 P26 B25)
    // after cycles of twelve: coding order I0 P3 B1 B2 ... I12 (10) ... I24 (22).
    const planned_job coded = code_job(group_of_12(27), true);
    ASSERT_EQ(coded.scale16.size(), size_t{27});
    EXPECT_GE(coded.scale16[22], 2 * coded.scale16[10]);
    // a last cycle of half the length or more is planned as any other
    const planned_job longer = code_job(group_of_12(31), true);
    EXPECT_LT(longer.scale16[22], 2 * longer.scale16[10]);
}


// A first pass in which every picture of the job's coding order took the same
// bits at the same scale.
std::vector<first_pass_picture> even_first_pass(const coding_params& params, int64_t bits, int32_t scale16)
{
    input::frame_source frames;
    sequence_plan plan;
    start_plan(plan, params, frames);
    std::vector<first_pass_picture> pictures;
    for (int64_t j = 0; const planned_picture* picture = picture_at(plan, j); ++j) {
        first_pass_picture first;
        first.picture_type = static_cast<int8_t>(picture->entry.picture_type);
        first.quality256 = picture->entry.quant_scale * 256;
        first.scale16 = scale16;
        first.slice_bits = bits;
        pictures.push_back(first);
    }
    return pictures;
}

// The I picture the lookahead finds four times as detailed as the last I picture
// coded (a scene of other content) is planned with four times its complexity; one
// the lookahead did not see, with the last I picture's. Under -p2 each picture is
// planned with what the first pass found of it.
TEST(RateControl, TheLookaheadAndTheFirstPassPlanEachPicture)
{
    const coding_params params = job(352, 288, 3, 1150, 1, 48);
    const auto plan_second_intra = [&](int64_t second_cost, const std::vector<first_pass_picture>* first) {
        rate_control control;
        start_rate_control(control, params);
        if (first) plan_from_first_pass(control, *first);
        input::frame_source frames;
        sequence_plan plan;
        start_plan(plan, params, frames);
        for (int64_t j = 0; const planned_picture* picture = picture_at(plan, j); ++j) {
            list_picture(control, picture->entry, j == 0 ? 1000 : j == 4 ? second_cost : 0);
        }
        end_coding_order(control);
        vbv_delay_for(control, 200);
        uint32_t position = 0;
        picture_quantizers second;
        for (int j = 0; j < 5; ++j) {
            const int type = control.coding_types[static_cast<size_t>(j - control.first_listed)];
            const picture_quantizers quantizers = plan_picture(control, type, type == picture_type_i ? 8 : 12);
            if (j == 4) second = quantizers;
            const auto bits = static_cast<uint32_t>(20000);
            position += bits;
            finish_picture(control, type, quantizers, position, bits);
        }
        return second;
    };
    const auto complexity = [](const picture_quantizers& q) { return q.expected_bits * q.scale16; };
    const picture_quantizers same = plan_second_intra(1000, nullptr);
    const picture_quantizers detailed = plan_second_intra(4000, nullptr);
    const picture_quantizers unseen = plan_second_intra(0, nullptr);
    EXPECT_NEAR(complexity(detailed), 4 * complexity(same), 4 * detailed.scale16);
    EXPECT_NEAR(complexity(unseen), complexity(same), same.scale16);
    EXPECT_GT(detailed.scale16, same.scale16);

    // -p2: the first pass's complexities, the same for every picture, or with the
    // second I picture's three times as large (the lookahead's cost then unused).
    std::vector<first_pass_picture> known = even_first_pass(params, 20000, 8 * 16);
    const picture_quantizers even = plan_second_intra(1000, &known);
    known[4].slice_bits *= 3;
    const picture_quantizers larger = plan_second_intra(1000, &known);
    // (not exactly three times: the first I picture's plan sees the larger one
    // coming, and its scale sets how the first pass's figures are scaled)
    EXPECT_GT(complexity(larger), 2 * complexity(even));
    EXPECT_EQ(complexity(plan_second_intra(4000, &known)), complexity(larger));
}

// The quantizers follow what later pictures inherit of a picture: an I picture
// whose whole content the pictures after it predict from (a static scene) is
// planned finer than with the control file's ratio alone, one whose content
// every later picture replaces coarser.
TEST(RateControl, PicturesArePlannedFinerTheMoreOfThemLivesOn)
{
    const coding_params params = job(64, 48, 3, 40);
    enum class content { not_looked_at, static_scene, replaced };
    const auto plan_first = [&](content kind) {
        rate_control control;
        start_rate_control(control, params);
        input::frame_source frames;
        sequence_plan plan;
        start_plan(plan, params, frames);
        int64_t anchors[2] = {-1, -1};
        for (int64_t j = 0; const planned_picture* picture = picture_at(plan, j); ++j) {
            picture_dependence dependence;
            const int type = picture->entry.picture_type;
            if (type == picture_type_p) dependence.references[0] = anchors[1];
            if (type == picture_type_b) {
                dependence.references[0] = anchors[0];
                dependence.references[1] = anchors[1];
            }
            if (type != picture_type_b) {
                anchors[0] = anchors[1];
                anchors[1] = j;
            }
            if (kind != content::not_looked_at) {
                macroblock_costs& costs = dependence.costs;
                costs.columns = 4;  // 64 x 48 at half size: 4 x 3 blocks
                costs.rows = 3;
                costs.intra.assign(12, 1000);
                const bool predicted = type != picture_type_i && kind == content::static_scene;
                costs.inter.assign(12, predicted ? 0 : 1000);
                costs.reference.assign(12, predicted ? 0 : -1);
                costs.vectors.assign(24, 0);
            }
            list_picture(control, picture->entry, 0, dependence);
        }
        end_coding_order(control);
        vbv_delay_for(control, 200);
        return plan_picture(control, picture_type_i, params.scheme[0].quant_scale).scale16;
    };
    const int32_t alone = plan_first(content::not_looked_at);
    const int32_t lives_on = plan_first(content::static_scene);
    const int32_t replaced = plan_first(content::replaced);
    EXPECT_LT(lives_on, alone);
    EXPECT_GT(replaced, alone);
}


// Under -p2 the room a P or B picture leaves for the next I picture comes from
// that picture's own first pass (its bits there, at its scale there, brought
// to the coarsest scale as the square root), not from the last I picture's
// scale and how it came out: a flat I picture coded fine after a first pass at
// a coarse scale made an I picture of a detailed scene look so large that
// every picture before it was coded as a copy of its reference.
TEST(RateControl, TheRoomForTheNextIPictureComesFromItsFirstPass)
{
    const coding_params params = job(352, 288, 3, 1150, 1, 24);
    std::vector<first_pass_picture> first = even_first_pass(params, 30000, 10 * 16);
    // the second I picture: nearly the whole buffer at quant_scale 7
    int64_t second_intra = 1;
    while (first[static_cast<size_t>(second_intra)].picture_type != picture_type_i) ++second_intra;
    first[static_cast<size_t>(second_intra)].slice_bits = 300000;
    first[static_cast<size_t>(second_intra)].scale16 = 7 * 16;

    rate_control control;
    start_job(control, params);
    plan_from_first_pass(control, first);
    vbv_delay_for(control, 200);
    // the first I picture comes out at a fine scale, four times its first pass's bits
    uint32_t position = 0;
    picture_quantizers intra = plan_picture(control, picture_type_i, 8);
    intra.row_quant = row_quantizers(control.macroblock_rows, 2 * 16);
    position += 120000;
    finish_picture(control, picture_type_i, intra, position, 120000);
    const int type = control.coding_types[static_cast<size_t>(1 - control.first_listed)];
    const int64_t k = second_intra - 1;
    const int64_t at_coarsest = 300000 * 112 / static_cast<int64_t>(std::sqrt(112.0 * 496));
    const int64_t limit = picture_bit_limit(control, type);
    const int64_t per_picture = 1150000 / 25;
    // it reserves the I picture at the coarsest scale, with a quarter more, and no more,
    // counting the pictures between at their first pass's bits at the coarsest scale
    const int64_t between = int64_t{30000} * 10 * 16 / 496;
    EXPECT_NEAR(limit, fullness_bits(control) + k * per_picture - (k - 1) * between - at_coarsest * 5 / 4, 8);
    EXPECT_GT(limit, 50000);
}

// A P picture leaves room for the pictures between it and the next I picture at
// what their complexity says at the coarsest scale (at least an eighth of their
// arrival, at most half of it): counted at an eighth, the first P pictures after
// a cut to detail took what the last ones needed, and those were copies.
TEST(RateControl, ThePicturesBeforeTheNextIPictureCountAtTheCoarsestScale)
{
    const int64_t per_picture = 1150000 / 25;
    const int64_t least = per_picture / 8;
    const auto limit_with = [&](int64_t b_complexity) {
        rate_control control;
        start_job(control, job(352, 288, 3, 1150, 1, 24));
        vbv_delay_for(control, 200);
        const picture_quantizers intra = plan_picture(control, picture_type_i, 8);
        finish_picture(control, picture_type_i, intra, 100000, 100000);
        // coding order I0 P3 B1 B2 I4: two B pictures between the P picture and an I
        // picture of 400,000 bits at quant_scale 10
        control.complexity[0] = int64_t{400000} * 160;
        control.intra_scale16 = 160;
        control.complexity[2] = control.complexity[3] = b_complexity;
        return picture_bit_limit(control, picture_type_p);
    };
    const int64_t at_least = limit_with(16);
    rate_control control;
    start_job(control, job(352, 288, 3, 1150, 1, 24));
    vbv_delay_for(control, 200);
    finish_picture(control, picture_type_i, plan_picture(control, picture_type_i, 8), 100000, 100000);
    const int64_t fullness_after_intra = fullness_bits(control);
    for (const int64_t coarsest_bits : {least / 2, 2 * least, per_picture / 2, 2 * per_picture}) {
        SCOPED_TRACE(coarsest_bits);
        const int64_t counted = std::clamp(coarsest_bits, least, per_picture / 2);
        EXPECT_NEAR(limit_with(coarsest_bits * 496), at_least - 2 * (counted - least), 2);
    }
    // (within 0..fullness in every case, so that the difference shows)
    EXPECT_GT(at_least, 2 * (per_picture / 2 - least));
    EXPECT_LT(at_least, fullness_after_intra);
}


// Under -p2, pictures that come out far smaller than planned fill the buffer and
// are stuffed: those bits are gone, and the pictures after them are not asked to
// make them up (which would overspend the rate and empty the buffer). What is
// left to make up is how far the buffer is below the plan's, never more than it holds.
// A second pass planned from an even first pass of the job, its first picture's start fixed.
struct second_pass {
    std::vector<first_pass_picture> first;
    rate_control control;
};

void start_second_pass(second_pass& pass, const coding_params& params, int64_t bits, int32_t scale16)
{
    start_job(pass.control, params);
    pass.first = even_first_pass(params, bits, scale16);
    plan_from_first_pass(pass.control, pass.first);
    vbv_delay_for(pass.control, 200);
}

TEST(RateControl, StuffedBitsAreNotMadeUpLater)
{
    const coding_params params = job(352, 288, 3, 1150, 1, 24);
    second_pass pass;
    start_second_pass(pass, params, 40000, 6 * 16);
    rate_control& control = pass.control;
    uint32_t position = 200;
    for (int j = 0; j < 24; ++j) {
        const int type = control.coding_types[static_cast<size_t>(j - control.first_listed)];
        const picture_quantizers quantizers = plan_picture(control, type, 10);
        position += 2000;
        account_planned_picture(control, position - control.data_start);
        position += static_cast<uint32_t>(8 * stuffing_bytes(control, position));
        finish_picture(control, type, quantizers, position, 2000);
        EXPECT_GE(control.plan_drift, -buffer_bits(control)) << j;
    }
    EXPECT_LT(control.plan_drift, 0);
}

// Under -p2 a picture that comes out at four times its planned complexity
// moves its slot's expectation by a quarter of the way in log (the fourth root
// of four), not all the way: the next picture of the slot is planned from its
// own first pass.
TEST(RateControl, OnePicturesSurpriseMovesItsSlotAQuarterOfTheWay)
{
    second_pass pass;
    start_second_pass(pass, job(352, 288, 3, 1150, 1, 24), 20000, 8 * 16);
    rate_control& control = pass.control;
    uint32_t position = 200;
    int checked[2] = {0, 0};
    for (int j = 0; j < 8; ++j) {
        const int type = control.coding_types[static_cast<size_t>(j - control.first_listed)];
        picture_quantizers quantizers = plan_picture(control, type, 10);
        quantizers.row_quant = row_quantizers(control.macroblock_rows, 8 * 16);
        const int slot = type == picture_type_p ? 1 : 0;
        const int64_t before = control.pass_scale[slot];
        const int64_t planned = control.targets[static_cast<size_t>(j)].complexity;
        // four times the planned complexity at scale 8
        const auto bits = static_cast<uint32_t>(4 * planned / (8 * 16));
        position += bits;
        account_planned_picture(control, position - control.data_start);
        finish_picture(control, type, quantizers, position, bits);
        if (type == picture_type_b) continue;
        const double expected = static_cast<double>(before) * std::pow(16384.0 / static_cast<double>(before), 0.25);
        EXPECT_NEAR(static_cast<double>(control.pass_scale[slot]), expected, expected * 0.01) << j;
        ++checked[slot];
    }
    // (the second picture of a slot: another quarter of the way)
    EXPECT_GE(checked[0], 1);
    EXPECT_GE(checked[1], 1);
}

TEST(RateControl, Log2AndExp2In256ths)
{
    for (const auto& [value, log] : {std::pair<int64_t, int64_t>{1, 0}, {2, 256}, {3, 405}, {1000, 2551},
                                     {int64_t{1} << 40, 40 * 256}, {(int64_t{1} << 40) + 1, 40 * 256}}) {
        EXPECT_EQ(log2_256(value), log) << value;
    }
    EXPECT_EQ(exp2_256(0), 1);
    EXPECT_EQ(exp2_256(256), 2);
    EXPECT_EQ(exp2_256(40 * 256), int64_t{1} << 40);
    for (int64_t value = 16; value < 4000000; value = value * 5 / 4 + 3) {
        EXPECT_NEAR(static_cast<double>(exp2_256(log2_256(value))), static_cast<double>(value), value * 0.006 + 1)
            << value;
    }
}

// The rows of P pictures at two quant_scale values a step apart: their bits
// give how steeply bits fall (in 1/256 of the power), once enough rows differ.
TEST(RateControl, TheRowsOfPPicturesGiveTheSteepness)
{
    struct steep_case {
        double power;
        int picture_type;
        int32_t scale16;  // of every picture's rows
        int pictures;
        int64_t steepness;
        bool followed = true;
    };
    for (const steep_case& c : {steep_case{1.0, picture_type_p, 72, 4, 256}, {3.0, picture_type_p, 72, 4, 768},
                                {2.0, picture_type_p, 40, 4, 512}, {6.0, picture_type_p, 72, 4, 1024},
                                {0.5, picture_type_p, 72, 4, 256}, {1.4, picture_type_p, 72, 4, 256}, {1.6, picture_type_p, 72, 4, 410}, {3.0, picture_type_p, 64, 8, 256},
                                {3.0, picture_type_b, 72, 4, 256}, {3.0, picture_type_p, 72, 1, 256},
                                {3.0, picture_type_p, 66, 4, 256}, {3.0, picture_type_p, 72, 4, 256, false}}) {
        rate_control control;
        start_job(control, job(352, 288, 3, 1150, 1, 48));
        control.follows_steepness = c.followed;
        const std::vector<int16_t> row_quant = row_quantizers(18, c.scale16);
        std::vector<int32_t> row_bits;
        for (const int16_t q : row_quant) row_bits.push_back(static_cast<int32_t>(4.0e5 / std::pow(q, c.power)));
        for (int picture = 0; picture < c.pictures; ++picture) {
            learn_steepness(control, c.picture_type, row_quant, row_bits);
        }
        EXPECT_NEAR(bits_steepness(control), c.steepness, 8) << c.power << " " << c.scale16 << " " << c.pictures;
    }
}

// Where bits fall steeply, the qualities of the picture types draw together
// (in log, by 3 / (k + 2)) and a P picture's complexity moves by 1 / k of what
// the last one showed; at 1 / scale both are as the control file has them.
TEST(RateControl, WhereBitsFallSteeplyThePicturesDrawTogether)
{
    for (const int64_t steepness : {256, 768}) {
        rate_control control;
        start_job(control, job(352, 288, 3, 1150, 1, 48));
        control.steep_weights = int64_t{1} << 30;
        control.steep_weighted = steepness << 30;
        vbv_delay_for(control, 200);
        const picture_quantizers intra = plan_picture(control, picture_type_i, 8);
        // 2048^(3/5) * 3072^(2/5) at k = 3, the coarsest quality being the B pictures' 12
        if (steepness == 256) EXPECT_EQ(intra.quality256, 8 * 256);
        else EXPECT_NEAR(intra.quality256, 2418, 2418 / 50);
        finish_picture(control, picture_type_i, intra, 100000, 99800);
        const picture_quantizers first = plan_picture(control, picture_type_p, 10);
        finish_picture(control, picture_type_p, first, 120000, 20000);
        const int64_t before = type_complexity(control, picture_type_p);
        EXPECT_EQ(before, int64_t{20000} * mean_scale16(first.row_quant));
        const picture_quantizers second = plan_picture(control, picture_type_p, 10);
        finish_picture(control, picture_type_p, second, 180000, 60000);
        const int64_t measured = int64_t{60000} * mean_scale16(second.row_quant);
        ASSERT_EQ(bits_steepness(control), steepness);
        EXPECT_EQ(type_complexity(control, picture_type_p), before + (measured - before) * 256 / steepness);
    }
}


// A job of known length whose P pictures the lookahead found as noisy as
// floors has them, one after another (the last repeated).
void start_noisy_job(rate_control& control, const coding_params& params, const std::vector<int32_t>& floors)
{
    start_rate_control(control, params);
    control.follows_steepness = true;
    input::frame_source frames;
    sequence_plan plan;
    start_plan(plan, params, frames);
    size_t p_pictures = 0;
    for (int64_t j = 0; const planned_picture* picture = picture_at(plan, j); ++j) {
        picture_dependence dependence;
        if (picture->entry.picture_type == picture_type_p) {
            dependence.noise256 = floors[std::min(p_pictures++, floors.size() - 1)];
        }
        list_picture(control, picture->entry, 0, dependence);
    }
    end_coding_order(control);
}

// How noisy the next pictures are: the median floor of the next six P
// pictures, from 2.75 levels a pel (none) to 3.25 (all); a cut among them
// does not count; without the rate-aware decisions, none.
TEST(RateControl, TheNoiseWeightIsTheMedianFloorOfTheNextPPictures)
{
    struct weight_case {
        std::vector<int32_t> floors;
        bool follows;
        int weight;
    };
    for (const weight_case& c : {weight_case{{704}, true, 0}, weight_case{{500}, true, 0}, weight_case{{768}, true, 128},
                                 weight_case{{832}, true, 256}, weight_case{{2000}, true, 256},
                                 weight_case{{768, 10000, 768, 768, 768, 768}, true, 128},
                                 weight_case{{500, 500, 500, 900, 900, 900, 500}, true, 256},
                                 weight_case{{-1}, true, 0}, weight_case{{832}, false, 0}}) {
        rate_control control;
        start_noisy_job(control, job(352, 288, 3, 1150, 1, 48), c.floors);
        control.follows_steepness = c.follows;
        EXPECT_EQ(noise_weight(control), c.weight) << c.floors[0] << " " << c.follows;
    }
}

// Noise draws the qualities of a steep window closer (3/8 of the spread in
// log, 5/8 at k = 3 without it), and holds the I picture no finer than the P
// picture after it: at k = 3 and the control file's 8 : 10 : 12, with noise
// the I picture's quality is the P pictures' 3072 (10/12)^(3/8); half noisy,
// 3072 (8/12)^(0.49), finer than half of the P picture's.
TEST(RateControl, NoiseDrawsTheQualitiesCloserAndTheIPictureToThePPictures)
{
    struct quality_case {
        int32_t floor;
        double intra;
    };
    for (const quality_case c : {quality_case{704, 3072 * std::pow(8.0 / 12, 0.6)},
                                 quality_case{768, 3072 * std::pow(8.0 / 12, 0.4875)},
                                 quality_case{832, 3072 * std::pow(10.0 / 12, 0.375)}}) {
        rate_control control;
        start_noisy_job(control, job(352, 288, 3, 1150, 1, 48), {c.floor});
        control.steep_weights = int64_t{1} << 30;
        control.steep_weighted = int64_t{768} << 30;
        vbv_delay_for(control, 200);
        const picture_quantizers intra = plan_picture(control, picture_type_i, 8);
        EXPECT_NEAR(static_cast<double>(intra.quality256), c.intra, c.intra / 50) << c.floor;
        EXPECT_EQ(intra.noise256, (c.floor - 704) * 2);
    }
}

}  // namespace
}  // namespace kavel::coder
