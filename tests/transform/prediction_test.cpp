// Motion-compensated prediction: vector conversion, half-pel and bidirectional
// rounding, the kernels behind their names, and bit-identity of the fast kernels.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "transform/prediction.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

// A reference plane of 64 x 48 pels; the test block sits at (16, 16), so
// vectors up to 16 pels in any direction stay inside.
struct plane {
    static constexpr int width = 64, height = 48;
    std::vector<uint8_t> pels = std::vector<uint8_t>(width * height);

    explicit plane(const std::function<int(int x, int y)>& pel = [](int, int) { return 0; })
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pels[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(pel(x, y));
    }
    int operator()(int x, int y) const { return pels[static_cast<size_t>(y * width + x)]; }
    const uint8_t* block_origin() const { return pels.data() + 16 * width + 16; }
};

plane random_plane(std::mt19937& random)
{
    std::uniform_int_distribution<int> pel(0, 255);
    return plane([&](int, int) { return pel(random); });
}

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
    for (auto& v : b) v = static_cast<int16_t>(v + 128);
    return b;
}

TEST(Prediction, VectorsBecomeDisplacementsAndHalfPelFlags)
{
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
    std::mt19937 random(5);
    const plane reference = random_plane(random);
    for (const auto& c : cases) {
        const block p = prediction_of(forward_only(reference, c.mv, c.full_pel, c.chroma));
        for (int r = 0; r < 8; ++r) {
            for (int col = 0; col < 8; ++col) {
                const int x = 16 + c.dx + col, y = 16 + c.dy + r;
                const int a = reference(x, y), b = reference(x + 1, y), cc = reference(x, y + 1), d = reference(x + 1, y + 1);
                const int expected = c.half_x && c.half_y ? (a + b + cc + d + 2) >> 2
                                     : c.half_x           ? (a + b + 1) >> 1
                                     : c.half_y           ? (a + cc + 1) >> 1
                                                          : a;
                ASSERT_EQ(p[static_cast<size_t>(8 * r + col)], expected) << c.behaviour << " row " << r << " column " << col;
            }
        }
    }
}

block constant_block(int value)
{
    block b;
    b.fill(static_cast<int16_t>(value));
    return b;
}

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
    for (const simd_level level : {simd_level::scalar, detected_simd_level()}) {
        set_simd_level(level);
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
    set_simd_level(detected_simd_level());
}

TEST(Prediction, SubtractAndAddAtTheRangeLimits)
{
    const plane white([](int, int) { return 255; });
    const prediction_source s = forward_only(white, {2, -4}, 0, false);
    block b = constant_block(-128);  // pel 0
    subtract_prediction(b, s);
    EXPECT_EQ(b, constant_block(-255));
    b = constant_block(127);  // the largest reconstructed error
    add_prediction(b, s);
    EXPECT_EQ(b, constant_block(254));
    b = block{};
    add_prediction(b, s);
    EXPECT_EQ(b, constant_block(127));
}

TEST(Prediction, SubtractThenAddRestoresTheBlock)
{
    std::mt19937 random(7);
    const plane forward = random_plane(random), backward = random_plane(random);
    std::uniform_int_distribution<int> component(-16, 16), flag(0, 1), mode(2, 4);
    for (const simd_level level : {simd_level::scalar, detected_simd_level()}) {
        set_simd_level(level);
        for (int n = 0; n < 5000; ++n) {
            prediction_source s;
            s.forward = forward.block_origin();
            s.backward = backward.block_origin();
            s.stride = plane::width;
            // whole-pel vectors of 16 would leave the plane with a half-pel flag; halve their range
            s.full_pel_forward = flag(random);
            s.full_pel_backward = flag(random);
            const int fd = s.full_pel_forward ? 2 : 1, bd = s.full_pel_backward ? 2 : 1;
            s.forward_mv = {static_cast<int16_t>(component(random) / fd), static_cast<int16_t>(component(random) / fd)};
            s.backward_mv = {static_cast<int16_t>(component(random) / bd), static_cast<int16_t>(component(random) / bd)};
            const int m = mode(random);
            s.use_forward = m != 3;
            s.use_backward = m != 2;
            s.chroma = flag(random) != 0;
            const block original = testing::random_block(random, -128, 127);
            block b = original;
            subtract_prediction(b, s);
            for (int16_t v : b) ASSERT_TRUE(v >= -255 && v <= 255);
            add_prediction(b, s);
            ASSERT_EQ(b, original) << "level " << static_cast<int>(level) << " case " << n;
        }
    }
    set_simd_level(detected_simd_level());
}

// Each named kernel, positions in planes of distinct constant pels: which
// positions belong to which direction decides the result.
TEST(PredictionKernels, NamedKernelsAverageTheirPositionsByDirection)
{
    const int values[8] = {10, 13, 20, 7, 40, 50, 0, 255};
    std::vector<plane> planes;
    for (int v : values) planes.emplace_back([v](int, int) { return v; });
    const uint8_t* p[8];
    for (size_t i = 0; i < 8; ++i) p[i] = planes[i].block_origin();
    const int s = plane::width;
    const struct {
        const char* name;
        std::function<void(block&)> subtract, add;
        int prediction;
    } cases[] = {
        {"1", [&](block& b) { pred_subtract_1(b, p[0], s); }, [&](block& b) { pred_add_1(b, p[0], s); }, 10},
        {"2", [&](block& b) { pred_subtract_2(b, p[0], p[1], s); }, [&](block& b) { pred_add_2(b, p[0], p[1], s); }, 12},
        {"4", [&](block& b) { pred_subtract_4(b, p[0], p[1], p[2], p[3], s); },
         [&](block& b) { pred_add_4(b, p[0], p[1], p[2], p[3], s); }, 13},
        {"2_1", [&](block& b) { pred_subtract_2_1(b, p[0], p[1], p[4], s); },
         [&](block& b) { pred_add_2_1(b, p[0], p[1], p[4], s); }, 26},
        {"2_2", [&](block& b) { pred_subtract_2_2(b, p[0], p[1], p[4], p[5], s); },
         [&](block& b) { pred_add_2_2(b, p[0], p[1], p[4], p[5], s); }, 29},
        {"4_1", [&](block& b) { pred_subtract_4_1(b, p[0], p[1], p[2], p[3], p[4], s); },
         [&](block& b) { pred_add_4_1(b, p[0], p[1], p[2], p[3], p[4], s); }, 27},
        {"4_2", [&](block& b) { pred_subtract_4_2(b, p[0], p[1], p[2], p[3], p[4], p[5], s); },
         [&](block& b) { pred_add_4_2(b, p[0], p[1], p[2], p[3], p[4], p[5], s); }, 29},
        {"4_4", [&](block& b) { pred_subtract_4_4(b, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], s); },
         [&](block& b) { pred_add_4_4(b, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], s); }, 50},
    };
    for (const simd_level level : {simd_level::scalar, detected_simd_level()}) {
        set_simd_level(level);
        for (const auto& c : cases) {
            block b = constant_block(5);
            c.subtract(b);
            EXPECT_EQ(b, constant_block(5 - (c.prediction - 128))) << "pred_subtract_" << c.name;
            b = constant_block(5);
            c.add(b);
            EXPECT_EQ(b, constant_block(5 + c.prediction - 128)) << "pred_add_" << c.name;
        }
    }
    set_simd_level(detected_simd_level());
}

// Reference areas of 9 x 9 pels placed at the very start and the very end of
// their buffers (so that a sanitizer build sees any read beyond them), every
// kernel of every level against the plain one, on random and extreme pels and
// block values, with guards around the block.
TEST(PredictionKernels, FastKernelsMatchThePlainOnesBitForBit)
{
    if (detected_simd_level() == simd_level::scalar) GTEST_SKIP() << "no SIMD kernels on this processor";
    const prediction_kernels& plain = prediction_kernels_for(simd_level::scalar);
    std::mt19937 random(9);
    std::uniform_int_distribution<int> pel(0, 255), stride_choice(9, 40);
    for (int n = 0; n < 4000; ++n) {
        const int stride = stride_choice(random);
        // 8 areas, each its own buffer of 9 lines; a 9 x 9 area starts at its first
        // byte or ends at its last
        std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(static_cast<size_t>(9 * stride)));
        const uint8_t* positions[8];
        for (size_t k = 0; k < 8; ++k) {
            for (auto& v : buffers[k]) v = static_cast<uint8_t>(n % 3 == 0 ? 255 : n % 3 == 1 ? pel(random) : (pel(random) & 1) * 255);
            const size_t start = n % 2 ? 0 : static_cast<size_t>(stride - 9);
            positions[k] = buffers[k].data() + start;
        }
        // the 2- and 4-position directions of a real area are S, S + 1, S + stride, S + stride + 1
        const uint8_t* area[8] = {positions[0], positions[0] + 1, positions[0] + stride, positions[0] + stride + 1,
                                  positions[4], positions[4] + 1, positions[4] + stride, positions[4] + stride + 1};
        const block input = n % 4 == 0 ? testing::random_block(random, -32768, 32767) : testing::random_block(random, -255, 255);
        for (int shape = 0; shape < shape_count; ++shape) {
            const uint8_t* const* chosen = n % 5 == 0 ? area : positions;
            for (const simd_level level : {simd_level::sse41, simd_level::avx2}) {
                if (level > detected_simd_level()) continue;
                const prediction_kernels& fast = prediction_kernels_for(level);
                for (const bool subtract : {true, false}) {
                    block expected = input;
                    (subtract ? plain.subtract : plain.add)[shape](expected.data(), chosen, stride);
                    testing::guarded_block g(input);
                    (subtract ? fast.subtract : fast.add)[shape](g.values.data(), chosen, stride);
                    ASSERT_EQ(g.values, expected) << "shape " << shape << " level " << static_cast<int>(level);
                    ASSERT_TRUE(g.guards_intact()) << "shape " << shape << " level " << static_cast<int>(level);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kavel::transform
