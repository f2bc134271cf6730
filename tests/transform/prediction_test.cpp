// Motion-compensated prediction: vector conversion, half-pel and bidirectional
// rounding at every kernel level, and what each kernel shape averages.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "kernels/kernel_table.h"
#include "support/simd_level_guard.h"
#include "transform/prediction.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

// A reference plane of 64 x 48 pels; the test block sits at (16, 16), so
// vectors up to 16 pels in any direction stay inside.
struct plane {
    // An 8 x 8 block at 16 with a displacement of 16 and one extra pel for a half reaches index
    // 40, still inside the 48 rows.
    static constexpr int width = 64, height = 48;
    std::vector<uint8_t> pels = std::vector<uint8_t>(width * height);

    // Without an argument the plane is all zeros. The function is called once per pel, row by row
    // from the left, so one that draws random numbers fills the plane in a fixed order.
    explicit plane(const std::function<int(int x, int y)>& pel = [](int, int) { return 0; })
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pels[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(pel(x, y));
    }
    // Takes plane coordinates; the test block's own pel (0, 0) is at (16, 16).
    int operator()(int x, int y) const { return pels[static_cast<size_t>(y * width + x)]; }
    const uint8_t* block_origin() const { return pels.data() + 16 * width + 16; }
};

plane random_plane(std::mt19937& random)
{
    std::uniform_int_distribution<int> pel(0, 255);
    // Capturing by reference is sound here because the plane calls the function only inside its
    // constructor and does not keep it.
    return plane([&](int, int) { return pel(random); });
}

// Sets only the fields of the forward direction, the stride and the chroma flag. The source keeps
// a pointer into the reference plane, which must outlive it.
prediction_source forward_only(const plane& reference, motion_vector mv, int full_pel, bool chroma)
{
    prediction_source s;
    s.forward = reference.block_origin();
    s.stride = plane::width;
    s.forward_mv = mv;
    s.full_pel_forward = full_pel;
    s.use_forward = true;
    s.chroma = chroma;
    return s;
}

// The prediction that add_prediction forms, read back from an all-zero error.
block prediction_of(const prediction_source& source)
{
    block b{};
    add_prediction(b, source);
    // Blocks hold pels less 128, so an all-zero error comes back as prediction - 128; adding 128
    // restores 0..255.
    for (auto& v : b) v = static_cast<int16_t>(v + 128);
    return b;
}

TEST(Prediction, VectorsBecomeDisplacementsAndHalfPelFlags)
{
    // dx and dy are the displacement rounded down to whole pels, and a half flag brings in the
    // next pel to the right or below. For chrominance, {3, -3} in half pels halves to {1, -1}: dx
    // 0 plus a half, dy -1 plus a half.
    const struct {
        const char* behaviour;
        motion_vector mv;
        int full_pel;
        bool chroma;
        int dx, dy;
        bool half_x, half_y;
    } cases[] = {
        {"whole-pel luminance", {3, -2}, 1, false, 3, -2, false, false},
        {"half-pel luminance", {3, -2}, 0, false, 1, -1, true, false},
        {"minus one half pel is the pel before plus a half", {-1, -1}, 0, false, -1, -1, true, true},
        {"vertical half pel only", {4, 7}, 0, false, 2, 3, false, true},
        {"chrominance halves towards zero", {-3, 5}, 0, true, -1, 1, true, false},
        {"chrominance of +-1 is no displacement", {1, -1}, 0, true, 0, 0, false, false},
        {"chrominance of 3, -3", {3, -3}, 0, true, 0, -1, true, true},
        {"whole-pel chrominance", {-3, 5}, 1, true, -1, 2, false, false},
        {"whole-pel chrominance, odd halves", {7, -7}, 1, true, 3, -3, false, false},
    };
    // Random pels make neighbouring positions differ, so a displacement wrong by one pel shows up,
    // which a flat plane would hide.
    std::mt19937 random(5);
    const plane reference = random_plane(random);
    for (const auto& c : cases) {
        // The chrominance cases use the same plane, stride and 8 x 8 block as the others; the flag
        // changes only how the vector is converted.
        const block p = prediction_of(forward_only(reference, c.mv, c.full_pel, c.chroma));
        for (int r = 0; r < 8; ++r) {
            for (int col = 0; col < 8; ++col) {
                const int x = 16 + c.dx + col, y = 16 + c.dy + r;
                const int a = reference(x, y), b = reference(x + 1, y), cc = reference(x, y + 1), d = reference(x + 1, y + 1);
                // The three averages each round once, upwards. Applying the horizontal and
                // vertical averages one after the other would differ: 0, 0, 0, 1 gives (1 + 2) >>
                // 2 = 0, but 1 in two rounded steps.
                const int expected = c.half_x && c.half_y ? (a + b + cc + d + 2) >> 2
                                     : c.half_x           ? (a + b + 1) >> 1
                                     : c.half_y           ? (a + cc + 1) >> 1
                                                          : a;
                ASSERT_EQ(p[static_cast<size_t>(8 * r + col)], expected) << c.behaviour << " row " << r << " column " << col;
            }
        }
    }
}

using testing::constant_block;

TEST(Prediction, HalfPelAndBidirectionalAveragesRoundUpwards)
{
    const auto alternating_columns = [](int even, int odd) { return plane([=](int x, int) { return x % 2 ? odd : even; }); };
    const struct {
        const char* behaviour;
        plane forward;
        motion_vector forward_mv;
        plane backward;
        motion_vector backward_mv;
        bool use_forward, use_backward;
        int expected;
    } cases[] = {
        {"horizontal half between 10 and 13", alternating_columns(10, 13), {1, 0}, plane(), {}, true, false, 12},
        {"horizontal half between 255 and 255", plane([](int, int) { return 255; }), {1, 0}, plane(), {}, true, false, 255},
        {"vertical half between 10 and 13", plane([](int, int y) { return y % 2 ? 13 : 10; }), {0, 1}, plane(), {}, true, false, 12},
        {"both halves over 0, 0, 0, 1", plane([](int x, int y) { return x % 2 && y % 2; }), {1, 1}, plane(), {}, true, false, 0},
        {"both halves over 0, 0, 1, 1", plane([](int, int y) { return y % 2; }), {1, 1}, plane(), {}, true, false, 1},
        {"backward direction alone", plane(), {}, alternating_columns(10, 13), {-1, 0}, false, true, 12},
        {"whole-pel forward 10 and backward 13", plane([](int, int) { return 10; }), {}, plane([](int, int) { return 13; }), {}, true, true, 12},
        {"forward half 10|11 and whole-pel backward 12", alternating_columns(10, 11), {1, 0}, plane([](int, int) { return 12; }), {}, true, true, 12},
        {"whole-pel forward 13 and backward half 10|11", plane([](int, int) { return 13; }), {}, alternating_columns(10, 11), {1, 0}, true, true, 12},
        {"each direction rounded before they combine", plane([](int x, int y) { return x % 2 && y % 2; }), {1, 1}, plane([](int, int y) { return y % 2; }), {1, 1}, true, true, 1},
        {"two-position directions, 0.5 and 0 give 1", alternating_columns(0, 1), {1, 0}, plane(), {0, 1}, true, true, 1},
    };
    for (const simd_level level : testing::available_simd_levels()) {
        // add_prediction takes no level argument, so the guard has to stay in scope for the whole
        // inner loop that calls it.
        const testing::simd_level_guard guard(level);
        for (const auto& c : cases) {
            prediction_source s;
            s.forward = c.forward.block_origin();
            s.backward = c.backward.block_origin();
            s.stride = plane::width;
            s.forward_mv = c.forward_mv;
            s.backward_mv = c.backward_mv;
            s.use_forward = c.use_forward;
            s.use_backward = c.use_backward;
            EXPECT_EQ(prediction_of(s), constant_block(c.expected)) << c.behaviour << " at level " << static_cast<int>(level);
        }
    }
}

TEST(Prediction, SubtractAndAddAtTheRangeLimits)
{
    const plane white([](int, int) { return 255; });
    // In half-pel units {2, -4} is a whole displacement of (1, -2), so no averaging takes part and
    // the prediction is 255 throughout.
    const prediction_source s = forward_only(white, {2, -4}, 0, false);
    block b = constant_block(-128);  // pel 0
    subtract_prediction(b, s);
    // The prediction is subtracted less 128: -128 - (255 - 128) = -255, the lowest possible
    // difference.
    EXPECT_EQ(b, constant_block(-255));
    b = constant_block(127);  // the largest reconstructed error
    add_prediction(b, s);
    // 127 + 127 = 254 is left as it is: add_prediction does not limit its result to -128..127, so
    // code that needs this range has to clamp afterwards.
    EXPECT_EQ(b, constant_block(254));
    b = block{};
    add_prediction(b, s);
    EXPECT_EQ(b, constant_block(127));
}

TEST(Prediction, SubtractThenAddRestoresTheBlock)
{
    std::mt19937 random(7);
    const plane forward = random_plane(random), backward = random_plane(random);
    // Mode 2 stands for forward only, 3 for backward only and 4 for both, as the two comparisons
    // below decode it.
    std::uniform_int_distribution<int> component(-16, 16), flag(0, 1), mode(2, 4);
    for (const simd_level level : testing::available_simd_levels()) {
        const testing::simd_level_guard guard(level);
        for (int n = 0; n < 5000; ++n) {
            prediction_source s;
            s.forward = forward.block_origin();
            s.backward = backward.block_origin();
            s.stride = plane::width;
            // whole-pel vectors of 16 would leave the plane with a half-pel flag; halve their range
            s.full_pel_forward = flag(random);
            s.full_pel_backward = flag(random);
            // Halving the components of full-pel vectors limits them to 8 pels, the same distance
            // that 16 half pels cover.
            const int fd = s.full_pel_forward ? 2 : 1, bd = s.full_pel_backward ? 2 : 1;
            s.forward_mv = {static_cast<int16_t>(component(random) / fd), static_cast<int16_t>(component(random) / fd)};
            s.backward_mv = {static_cast<int16_t>(component(random) / bd), static_cast<int16_t>(component(random) / bd)};
            const int m = mode(random);
            s.use_forward = m != 3;
            s.use_backward = m != 2;
            s.chroma = flag(random) != 0;
            // Pels less 128 lie in -128..127, and so does the prediction less 128, which bounds
            // every difference to -255..255.
            const block original = testing::random_block(random, -128, 127);
            block b = original;
            subtract_prediction(b, s);
            for (int16_t v : b) ASSERT_TRUE(v >= -255 && v <= 255);
            // Both calls get the same source, so an error common to both would cancel out. This
            // shows that subtracting and adding form the same prediction, while the tests above
            // check its values.
            add_prediction(b, s);
            ASSERT_EQ(b, original) << "level " << static_cast<int>(level) << " case " << n;
        }
    }
}

// Each kernel shape, positions in planes of distinct constant pels: which
// positions belong to which direction decides the result.
TEST(PredictionKernels, EachShapeAveragesItsPositionsByDirection)
{
    // The values are chosen so that the grouping of positions matters: 10, 13, 40, 50 as two pairs
    // give 12 and 45 and then 29, while a flat average of four gives 115 >> 2 = 28.
    const int values[8] = {10, 13, 20, 7, 40, 50, 0, 255};
    std::vector<plane> planes;
    for (int v : values) planes.emplace_back([v](int, int) { return v; });
    const uint8_t* p[8];
    // The pointers refer to pels owned by the planes, so they are taken once all eight exist, and
    // the planes must outlive the kernel calls.
    for (size_t i = 0; i < 8; ++i) p[i] = planes[i].block_origin();
    // first direction from p[0], second from p[4]
    const struct {
        kernels::kernel_shape shape;
        std::vector<const uint8_t*> positions;
        int prediction;
    } cases[] = {
        {kernels::shape_1, {p[0]}, 10},
        {kernels::shape_2, {p[0], p[1]}, 12},
        {kernels::shape_4, {p[0], p[1], p[2], p[3]}, 13},
        {kernels::shape_2_1, {p[0], p[1], p[4]}, 26},
        {kernels::shape_2_2, {p[0], p[1], p[4], p[5]}, 29},
        {kernels::shape_4_1, {p[0], p[1], p[2], p[3], p[4]}, 27},
        {kernels::shape_4_2, {p[0], p[1], p[2], p[3], p[4], p[5]}, 29},
        {kernels::shape_4_4, {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]}, 50},
    };
    for (int level = 0; level <= static_cast<int>(detected_simd_level()); ++level) {
        const kernels::kernel_table& table = kernels::table_for(static_cast<simd_level>(level));
        for (const auto& c : cases) {
            // The kernel receives a bare pointer without a count, so a list shorter than its shape
            // would make it read past the end.
            ASSERT_EQ(c.positions.size(), static_cast<size_t>(kernels::shape_positions[c.shape]));
            block b = constant_block(5);
            // The block starts at 5 and not at 0, which shows that the kernel combines the
            // prediction with the block. For shape_2 the result is 5 - (12 - 128) = 121.
            table.predict_subtract[c.shape](b.data(), c.positions.data(), plane::width);
            EXPECT_EQ(b, constant_block(5 - (c.prediction - 128))) << "shape " << c.shape << " level " << level;
            // The kernel worked in place, so the block is set back to 5 before the adding kernel
            // runs; shape_2 then gives 5 + 12 - 128 = -111.
            b = constant_block(5);
            table.predict_add[c.shape](b.data(), c.positions.data(), plane::width);
            EXPECT_EQ(b, constant_block(5 + c.prediction - 128)) << "shape " << c.shape << " level " << level;
        }
    }
}

}  // namespace
}  // namespace kavel::transform
