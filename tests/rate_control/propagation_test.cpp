// The propagation: what later pictures inherit of each macroblock, walked back
// through their references; the lookahead's macroblock costs it starts from.
#include "rate_control/propagation.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace kavel::coder {
namespace {

// A picture of columns x 1 blocks, each of intra cost 1000, predicting from
// reference 0 with these inter costs (1000: as intra, nothing inherited).
picture_dependence picture(const std::vector<int32_t>& inter, int64_t forward, int64_t backward = -1)
{
    picture_dependence dependence;
    dependence.costs.columns = static_cast<int>(inter.size());
    dependence.costs.rows = 1;
    dependence.costs.intra.assign(inter.size(), 1000);
    dependence.costs.inter = inter;
    dependence.costs.vectors.assign(2 * inter.size(), 0);
    for (const int32_t cost : inter) dependence.costs.reference.push_back(forward >= 0 && cost < 1000 ? 0 : -1);
    dependence.references[0] = forward;
    dependence.references[1] = backward;
    return dependence;
}

TEST(Propagation, AStaticAreaCollectsWhatEveryLaterPictureInheritsAReplacedOneNothing)
{
    // I P P B: block 0 static (inter 0), block 1 new in every picture, block 2 half predicted.
    std::deque<picture_dependence> pictures = {picture({1000, 1000, 1000}, -1), picture({0, 1000, 500}, 0),
                                               picture({0, 1000, 500}, 1), picture({0, 1000, 500}, 2)};
    const auto propagated = propagate(pictures, 0, 0, 4);
    ASSERT_EQ(propagated.size(), 4u);
    // The B picture passes on nothing; the second P inherits all of the B's
    // static block, half of its half-predicted one; the first P all of the
    // second's with what that inherits, and the I picture all of the first's.
    EXPECT_EQ(propagated[3], (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(propagated[2], (std::vector<int64_t>{1000, 0, 500}));
    EXPECT_EQ(propagated[1], (std::vector<int64_t>{2000, 0, 750}));
    EXPECT_EQ(propagated[0], (std::vector<int64_t>{3000, 0, 875}));

    // 3875 inherited of 3000; a block that lives on in three pictures more
    // would have the multiplier 1/2 (the inverse square root of 4), a replaced one 1.
    EXPECT_EQ(propagation_ratio(pictures[0].costs, propagated[0]), 4096 + 3875 * 4096 / 3000);
    EXPECT_EQ(propagation_multiplier(4 * 4096), 2048);
    EXPECT_EQ(propagation_multiplier(4096), 4096);
    EXPECT_EQ(propagation_multiplier(0), 4096);
    const int64_t whole = propagation_ratio(pictures[0].costs, propagated[0]);
    EXPECT_GT(whole, propagation_ratio(pictures[1].costs, propagated[1]));
    EXPECT_GT(propagation_ratio(pictures[1].costs, propagated[1]),
              propagation_ratio(pictures[3].costs, propagated[3]));

    // Pictures already coded (before from) get nothing: the walk starts at the second P.
    const auto later = propagate(pictures, 0, 2, 4);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0], propagated[2]);
}

TEST(Propagation, AVectorSharesTheAmountByTheAreaItCovers)
{
    // The dependent's block 0 points 4 half-size pels right (half a block),
    // and a quarter of a block down: over blocks 0 and 1 of the two rows.
    picture_dependence reference = picture({1000, 1000, 1000, 1000}, -1);
    reference.costs.columns = 2;
    reference.costs.rows = 2;
    picture_dependence dependent = picture({0, 1000, 1000, 1000}, 0);
    dependent.costs.columns = 2;
    dependent.costs.rows = 2;
    dependent.costs.vectors[0] = 4;
    dependent.costs.vectors[1] = 2;
    const auto propagated = propagate({reference, dependent}, 0, 0, 2);
    EXPECT_EQ(propagated[0], (std::vector<int64_t>{375, 375, 125, 125}));

    // Pointing out of the picture to the left and up: only the part inside counts.
    dependent.costs.vectors[0] = -4;
    dependent.costs.vectors[1] = -4;
    EXPECT_EQ(propagate({reference, dependent}, 0, 0, 2)[0], (std::vector<int64_t>{250, 0, 0, 0}));
}

std::vector<uint8_t> texture(int width, int height, int shift)
{
    std::vector<uint8_t> pels(static_cast<size_t>(width * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int u = x + shift;
            pels[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>((u * 7 + y * 3 + ((u * y) % 23) * 9) & 0xFF);
        }
    }
    return pels;
}

TEST(Propagation, TheLookaheadFindsEachMacroblocksBetterReference)
{
    constexpr int width = 64, height = 32;
    const half_picture forward = halve_picture(texture(width, height, 0).data(), width, height, width);
    const half_picture backward = halve_picture(texture(width, height, 4).data(), width, height, width);
    // Two pels on from the forward reference: one at half size.
    const half_picture current = halve_picture(texture(width, height, 2).data(), width, height, width);
    ASSERT_EQ(current.columns, 4);
    ASSERT_EQ(current.rows, 2);
    const int reach[2] = {12, 12};

    const macroblock_costs intra = analyse_macroblocks(current, nullptr, nullptr, reach);
    EXPECT_EQ(intra.inter, intra.intra);
    EXPECT_EQ(intra.reference, std::vector<int8_t>(8, -1));

    const macroblock_costs predicted = analyse_macroblocks(current, &forward, nullptr, reach);
    // Every block but the last column (its vector would leave the picture)
    // finds the texture one half-size pel to the right.
    for (size_t b = 0; b < predicted.intra.size(); ++b) {
        if (b % 4 == 3) continue;
        EXPECT_EQ(predicted.inter[b], 0) << b;
        EXPECT_EQ(predicted.reference[b], 0) << b;
        EXPECT_EQ(predicted.vectors[2 * b], 1) << b;
        EXPECT_EQ(predicted.vectors[2 * b + 1], 0) << b;
    }
    const macroblock_costs both = analyse_macroblocks(current, &forward, &backward, reach);
    for (size_t b = 0; b < both.intra.size(); ++b) EXPECT_LE(both.inter[b], predicted.inter[b]) << b;
    // the last column finds it one pel to the left in the backward reference
    EXPECT_EQ(both.inter[3], 0);
    EXPECT_EQ(both.reference[3], 1);
    EXPECT_EQ(both.vectors[6], -1);
    // (a picture of another size is no reference)
    const half_picture other = halve_picture(texture(32, 32, 0).data(), 32, 32, 32);
    EXPECT_EQ(analyse_macroblocks(current, &other, nullptr, reach).inter, intra.intra);
}

// Noise moved by eight pels (four at half size): the steps from the zero vector
// find no slope to follow, the rings round it find the move.
TEST(Propagation, TheLookaheadFindsAFarMoveInNoise)
{
    constexpr int width = 64, height = 32;
    std::mt19937 random(3);
    std::vector<uint8_t> noise(static_cast<size_t>((width + 8) * height));
    for (uint8_t& pel : noise) pel = static_cast<uint8_t>(random() & 0xFF);
    const int stride = width + 8;
    const half_picture reference = halve_picture(noise.data(), width, height, stride);
    const half_picture moved = halve_picture(noise.data() + 8, width, height, stride);
    const int reach[2] = {12, 12};
    const macroblock_costs costs = analyse_macroblocks(moved, &reference, nullptr, reach);
    for (size_t b = 0; b < costs.intra.size(); ++b) {
        if (b % 4 == 3) continue;  // its move would leave the picture
        EXPECT_EQ(costs.inter[b], 0) << b;
        EXPECT_EQ(costs.vectors[2 * b], 4) << b;
        EXPECT_EQ(costs.vectors[2 * b + 1], 0) << b;
    }
    // Out of reach (r_size 0 of a P picture three frames on would allow 7): an intra cost.
    const int near[2] = {3, 3};
    const macroblock_costs short_reach = analyse_macroblocks(moved, &reference, nullptr, near);
    EXPECT_GT(short_reach.inter[0] * 2, short_reach.intra[0]);
}

}  // namespace
}  // namespace kavel::coder
