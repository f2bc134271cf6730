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
