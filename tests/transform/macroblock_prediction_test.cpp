// The prediction of a whole macroblock against a per-pel model: every half-pel
// case of luminance and chrominance, negative and odd vectors, one direction or
// the rounded average of two.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transform/macroblock_prediction.h"

namespace kavel::transform {
namespace {

// Reference planes of 96 x 80 luminance pels with the macroblock at (32, 32);
// vectors up to 16 pels stay inside.
struct reference_picture {
    // x and y are the macroblock's luminance position. In the chrominance planes, which have half
    // the width and height, it starts at (16, 16).
    static constexpr int width = 96, height = 80, x = 32, y = 32;
    std::vector<uint8_t> planes[3];

    // Every plane from one pattern of (column, row) relative to the plane's origin.
    template <typename pattern>
    explicit reference_picture(pattern pel_at, int = 0)
    {
        // The pattern sees plane coordinates, not macroblock ones. As the block starts at an even
        // column and row in each plane, a pattern based on parity looks the same from the block's
        // corner.
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? width : width / 2, h = p == 0 ? height : height / 2;
            planes[p].resize(static_cast<size_t>(w * h));
            for (int row = 0; row < h; ++row)
                for (int column = 0; column < w; ++column)
                    planes[p][static_cast<size_t>(row * w + column)] = static_cast<uint8_t>(pel_at(column, row));
        }
    }

    // For a non-const std::mt19937 this non-template constructor is preferred to the template
    // above. It draws from the caller's generator, so pictures built one after the other differ.
    explicit reference_picture(std::mt19937& random)
    {
        std::uniform_int_distribution<int> pel(0, 255);
        for (int p = 0; p < 3; ++p) {
            planes[p].resize(p == 0 ? width * height : width * height / 4);
            for (auto& value : planes[p]) value = static_cast<uint8_t>(pel(random));
        }
    }
    int stride(int p) const { return p == 0 ? width : width / 2; }
    // Points inside the plane and not at its start, which is what lets negative vectors read to
    // the left of and above the block.
    const uint8_t* origin(int p) const
    {
        const int scale = p == 0 ? 1 : 2;
        return planes[p].data() + (y / scale) * stride(p) + x / scale;
    }
    // Column and row are relative to the block's corner and may be negative. There is no bounds
    // check, so the displacement has to stay within the margin around the block.
    int pel(int p, int column, int row) const
    {
        return planes[p][static_cast<size_t>((y / (p ? 2 : 1) + row) * stride(p) + x / (p ? 2 : 1) + column)];
    }
};

// Rounds down where plain division would truncate: -1 gives -1 and -3 gives -2, while 3 gives 1. A
// vector of minus one half pel thus lies between the pels at -1 and 0.
int floor_half(int value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

// One direction: a half-pel position averages the pels to both sides, rounded
// upwards; a whole-pel one is (4A + 2) >> 2 = A of the same sum.
int model_direction(const reference_picture& picture, int p, int column, int row, motion_vector mv, int full_pel)
{
    int h = mv.horizontal, v = mv.vertical;
    if (p != 0) {
        h = h / 2;  // towards zero
        v = v / 2;
    }
    // Full-pel vectors are brought to half-pel units only after the chrominance halving. A
    // full-pel 7 becomes 3 and then 6, three whole pels; scaling first would give 14 / 2 = 7, a
    // half-pel position.
    if (full_pel) {
        h *= 2;
        v *= 2;
    }
    // For an odd h the two positions are neighbours (3 gives 1 and 2), for an even h they coincide
    // (2 gives 1 and 1). With a half in one direction only, the sum below is 2A + 2B, and (2A + 2B
    // + 2) >> 2 equals (A + B + 1) >> 1.
    const int left = floor_half(h), right = floor_half(h + 1);
    const int top = floor_half(v), bottom = floor_half(v + 1);
    const int sum = picture.pel(p, column + left, row + top) + picture.pel(p, column + right, row + top) +
                    picture.pel(p, column + left, row + bottom) + picture.pel(p, column + right, row + bottom);
    return (sum + 2) >> 2;
}

TEST(MacroblockPrediction, MatchesThePerPelModelInEveryCase)
{
    std::mt19937 random(12);
    const reference_picture forward(random), backward(random);
    // Odd and negative values are included because halving and rounding differ there: in
    // chrominance -1 becomes 0 and -7 becomes -3. The largest displacement is 7 whole pels, well
    // within the margin.
    const int components[] = {-7, -3, -2, -1, 0, 1, 2, 3, 6};
    // Inclusive bounds that index the nine components; they must follow the size of that array.
    std::uniform_int_distribution<int> pick(0, 8);
    int cases = 0;
    // Bit 0 of use selects the forward direction and bit 1 the backward one.
    for (int use = 1; use <= 3; ++use) {  // forward, backward, both
        for (int full_pel_forward = 0; full_pel_forward <= 1; ++full_pel_forward) {
            for (int full_pel_backward = 0; full_pel_backward <= 1; ++full_pel_backward) {
                for (int trial = 0; trial < 60; ++trial) {
                    macroblock_references references;
                    // Both directions are filled in even when one is switched off. Its vector and
                    // full-pel flag vary as well, so a prediction that let the unused direction
                    // leak in would fail the comparison.
                    for (int p = 0; p < 3; ++p) {
                        references.forward[p] = forward.origin(p);
                        references.backward[p] = backward.origin(p);
                    }
                    // Only the luminance stride is passed. The chrominance planes of
                    // reference_picture have rows of half that length, and the prediction has to
                    // step through them accordingly.
                    references.luminance_stride = reference_picture::width;
                    references.use_forward = (use & 1) != 0;
                    references.use_backward = (use & 2) != 0;
                    references.forward_mv = {static_cast<int16_t>(components[pick(random)]),
                                             static_cast<int16_t>(components[pick(random)])};
                    references.backward_mv = {static_cast<int16_t>(components[pick(random)]),
                                              static_cast<int16_t>(components[pick(random)])};
                    references.full_pel_forward = full_pel_forward;
                    references.full_pel_backward = full_pel_backward;
                    // The extra last byte is a guard whose 77 must survive the call.
                    std::vector<uint8_t> prediction(macroblock_prediction_size + 1, 77);
                    predict_macroblock(references, prediction.data());
                    EXPECT_EQ(prediction[macroblock_prediction_size], 77) << "wrote beyond the buffer";
                    for (int p = 0; p < 3; ++p) {
                        const int size = p == 0 ? 16 : 8;
                        // The prediction is packed without gaps between rows: 16 x 16 luminance
                        // pels first, then an 8 x 8 block at each chrominance offset.
                        const int start = p == 0 ? 0 : p == 1 ? prediction_cb_offset : prediction_cr_offset;
                        for (int row = 0; row < size; ++row) {
                            for (int column = 0; column < size; ++column) {
                                const int f = model_direction(forward, p, column, row, references.forward_mv,
                                                              full_pel_forward);
                                const int b = model_direction(backward, p, column, row, references.backward_mv,
                                                              full_pel_backward);
                                // f and b are already rounded to whole pels, and their average
                                // rounds a half upwards again.
                                const int expected = use == 1 ? f : use == 2 ? b : (f + b + 1) >> 1;
                                ASSERT_EQ(prediction[static_cast<size_t>(start + size * row + column)], expected)
                                    << "plane " << p << " at " << column << "," << row << " use " << use << " vectors "
                                    << references.forward_mv.horizontal << "," << references.forward_mv.vertical
                                    << " / " << references.backward_mv.horizontal << ","
                                    << references.backward_mv.vertical;
                            }
                        }
                    }
                    ++cases;
                }
            }
        }
    }
    // Confirms that the nested loops ran in full, 720 cases, so the test cannot pass by comparing
    // nothing.
    EXPECT_EQ(cases, 3 * 2 * 2 * 60);
}

// Stated values: half-pel averages and the average of two directions round
// upwards, each direction before they combine. Every luminance pel must be the
// value given.
TEST(MacroblockPrediction, HalfPelAndBidirectionalAveragesRoundUpwards)
{
    // Both helpers fill all three planes. Alternating columns give the same half-pel average at
    // every position, so a single expected value covers the whole block.
    const auto flat = [](int value) { return reference_picture([=](int, int) { return value; }); };
    const auto columns = [](int even, int odd) { return reference_picture([=](int x, int) { return x % 2 ? odd : even; }); };
    // The rows on the order of rounding tell the right method from a single average. For 10|11
    // with 12, the half gives 11 and (11 + 12 + 1) >> 1 = 12, while the unrounded 11.25 would give
    // 11. For 0, 0, 0, 1 with 0, 0, 1, 1 the directions give 0 and 1 and together 1, while 0.375
    // would give 0.
    const struct {
        const char* behaviour;
        // Each case owns its pictures, so the plane pointers taken in the loop below stay valid
        // for as long as the table exists.
        reference_picture forward;
        motion_vector forward_mv;
        reference_picture backward;
        motion_vector backward_mv;
        bool use_forward, use_backward;
        int expected;
    } cases[] = {
        {"horizontal half between 10 and 13", columns(10, 13), {1, 0}, flat(0), {}, true, false, 12},
        {"horizontal half between 255 and 255", flat(255), {1, 0}, flat(0), {}, true, false, 255},
        {"vertical half between 10 and 13", reference_picture([](int, int y) { return y % 2 ? 13 : 10; }), {0, 1},
         flat(0), {}, true, false, 12},
        {"both halves over 0, 0, 0, 1", reference_picture([](int x, int y) { return x % 2 && y % 2; }), {1, 1},
         flat(0), {}, true, false, 0},
        {"both halves over 0, 0, 1, 1", reference_picture([](int, int y) { return y % 2; }), {1, 1}, flat(0), {},
         true, false, 1},
        {"backward direction alone", flat(0), {}, columns(10, 13), {-1, 0}, false, true, 12},
        {"whole-pel forward 10 and backward 13", flat(10), {}, flat(13), {}, true, true, 12},
        {"forward half 10|11 and whole-pel backward 12", columns(10, 11), {1, 0}, flat(12), {}, true, true, 12},
        {"whole-pel forward 13 and backward half 10|11", flat(13), {}, columns(10, 11), {1, 0}, true, true, 12},
        {"each direction rounded before they combine", reference_picture([](int x, int y) { return x % 2 && y % 2; }),
         {1, 1}, reference_picture([](int, int y) { return y % 2; }), {1, 1}, true, true, 1},
        {"two-position directions, 0.5 and 0 give 1", columns(0, 1), {1, 0}, flat(0), {0, 1}, true, true, 1},
    };
    for (const auto& c : cases) {
        macroblock_references references;
        for (int p = 0; p < 3; ++p) {
            references.forward[p] = c.forward.origin(p);
            references.backward[p] = c.backward.origin(p);
        }
        references.luminance_stride = reference_picture::width;
        references.forward_mv = c.forward_mv;
        references.backward_mv = c.backward_mv;
        references.use_forward = c.use_forward;
        references.use_backward = c.use_backward;
        uint8_t prediction[macroblock_prediction_size];
        predict_macroblock(references, prediction);
        // luminance only: chrominance vectors of +-1 halve to no displacement
        for (int i = 0; i < prediction_cb_offset; ++i) {
            ASSERT_EQ(prediction[i], c.expected) << c.behaviour << " at " << i;
        }
    }
}

}  // namespace
}  // namespace kavel::transform
