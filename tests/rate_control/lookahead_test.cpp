// The lookahead's analysis: a picture that moves on from the one before costs far
// less than its intra cost and is no cut; another shot costs about its intra cost.
#include "rate_control/lookahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kavel::coder {
namespace {

std::vector<uint8_t> texture(int width, int height, int shift, int seed)
{
    std::vector<uint8_t> pels(static_cast<size_t>(width * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int u = x + shift;
            pels[static_cast<size_t>(y * width + x)] =
                static_cast<uint8_t>((u * 7 + y * 3 + ((u * y + seed) % 23) * 9 + (seed * 31) % 97) & 0xFF);
        }
    }
    return pels;
}

TEST(Lookahead, APanIsNoCutAnotherShotIs)
{
    constexpr int width = 97, height = 61;  // odd sizes: the half-size picture repeats its edges
    lookahead state;
    const picture_analysis first = analyse_picture(state, texture(width, height, 0, 1).data(), width, height, width);
    EXPECT_EQ(first.inter_cost, first.intra_cost);
    EXPECT_GT(first.intra_cost, 0);
    // Two pels a picture: one pel at half size, which the search follows.
    for (int frame = 1; frame < 4; ++frame) {
        const picture_analysis next =
            analyse_picture(state, texture(width, height, 2 * frame, 1).data(), width, height, width);
        EXPECT_LT(next.inter_cost * 4, next.intra_cost) << frame;
        EXPECT_FALSE(is_scene_cut(next)) << frame;
    }
    const picture_analysis cut = analyse_picture(state, texture(width, height, 0, 5).data(), width, height, width);
    EXPECT_TRUE(is_scene_cut(cut));
    EXPECT_LE(cut.inter_cost, cut.intra_cost);

    // The same pictures give the same figures, and the intra cost alone is the analysis's.
    lookahead again;
    EXPECT_EQ(analyse_picture(again, texture(width, height, 0, 1).data(), width, height, width).intra_cost,
              first.intra_cost);
    EXPECT_EQ(intra_cost(texture(width, height, 0, 1).data(), width, height, width), first.intra_cost);
}

// A texture moved by whole pels, with noise anew in each picture (uniform,
// either way up to amplitude; none at 0).
std::vector<uint8_t> noisy_texture(int width, int height, int shift, int amplitude, uint32_t seed)
{
    std::vector<uint8_t> pels = texture(width, height, shift, 1);
    for (uint8_t& pel : pels) {
        seed = seed * 1664525 + 1013904223;
        const int noise = static_cast<int>((seed >> 16) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
        pel = static_cast<uint8_t>(std::clamp(pel + noise, 0, 255));
    }
    return pels;
}

// The noise floor is the error that no vector removes: none for a clean pan
// (found through the half-size vector), a little below the mean difference
// of two noises where each picture has its own (uniform from -6 to 6: 4.3
// levels a pel, 1103 in 1/256; from -3 to 3: 2.3, 585).
TEST(Lookahead, NoiseLeavesEveryMacroblockAnErrorNoVectorRemoves)
{
    constexpr int width = 128, height = 96;
    const int reach[2] = {12, 12};
    struct noise_case {
        int amplitude, shift;
        int32_t least, most;
    };
    for (const noise_case c : {noise_case{0, 4, 0, 0}, noise_case{0, 7, 0, 0}, noise_case{6, 4, 960, 1103},
                               noise_case{3, 4, 480, 585}}) {
        const std::vector<uint8_t> reference = noisy_texture(width, height, 0, c.amplitude, 1);
        const std::vector<uint8_t> current = noisy_texture(width, height, c.shift, c.amplitude, 2);
        const half_picture half_reference = halve_picture(reference.data(), width, height, width);
        const macroblock_costs costs =
            analyse_macroblocks(halve_picture(current.data(), width, height, width), &half_reference, nullptr, reach);
        const int32_t floor = noise_floor(current.data(), reference.data(), width, height, costs);
        EXPECT_GE(floor, c.least) << c.amplitude << " " << c.shift;
        EXPECT_LE(floor, c.most) << c.amplitude << " " << c.shift;
    }
    // smaller than a macroblock: nothing to measure
    const std::vector<uint8_t> tiny(8 * 8, 128);
    const half_picture half_tiny = halve_picture(tiny.data(), 8, 8, 8);
    EXPECT_EQ(noise_floor(tiny.data(), tiny.data(), 8, 8, analyse_macroblocks(half_tiny, &half_tiny, nullptr, reach)),
              -1);
}

TEST(Lookahead, AFlatPictureStillCountsItsBlocks)
{
    const std::vector<uint8_t> grey(64 * 32, 128);
    lookahead state;
    EXPECT_EQ(analyse_picture(state, grey.data(), 64, 32, 64).intra_cost, 64 * 8);  // 8 blocks of 64
    const picture_analysis same = analyse_picture(state, grey.data(), 64, 32, 64);
    EXPECT_EQ(same.inter_cost, 0);
    EXPECT_FALSE(is_scene_cut(same));
}

// The intra cost as the lookahead defines it, pel by pel: the picture at half
// size (rounded means of 2 x 2 pels, the last line and column repeated), in
// whole blocks of 8 x 8 with the edges repeated, each block's absolute
// differences from its rounded mean plus 64.
int64_t intra_cost_by_definition(const std::vector<uint8_t>& pels, int width, int height, int stride)
{
    const int columns = std::max(1, (width / 2 + 7) / 8), rows = std::max(1, (height / 2 + 7) / 8);
    const auto pel = [&](int x, int y) { return int{pels[static_cast<size_t>(std::min(y, height - 1) * stride + std::min(x, width - 1))]}; };
    const auto half = [&](int x, int y) {
        return (pel(2 * x, 2 * y) + pel(2 * x + 1, 2 * y) + pel(2 * x, 2 * y + 1) + pel(2 * x + 1, 2 * y + 1) + 2) / 4;
    };
    int64_t cost = 0;
    for (int by = 0; by < rows * 8; by += 8) {
        for (int bx = 0; bx < columns * 8; bx += 8) {
            int sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) sum += half(bx + x, by + y);
            }
            const int mean = (sum + 32) / 64;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) cost += std::abs(half(bx + x, by + y) - mean);
            }
            cost += 64;
        }
    }
    return cost;
}

TEST(Lookahead, TheIntraCostIsThatOfItsDefinitionAtEverySize)
{
    for (const auto& [width, height] : {std::pair{64, 32}, {35, 19}, {17, 2}, {1, 1}, {50, 33}, {720, 528}}) {
        const int stride = width + 3;
        const std::vector<uint8_t> pels = texture(stride, height, 0, width);
        EXPECT_EQ(intra_cost(pels.data(), width, height, stride), intra_cost_by_definition(pels, width, height, stride))
            << width << "x" << height;
    }
}

}  // namespace
}  // namespace kavel::coder
