// The lookahead's analysis: a picture that moves on from the one before costs far
// less than its intra cost and is no cut; another shot costs about its intra cost.
#include "rate_control/lookahead.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kavel::coder
