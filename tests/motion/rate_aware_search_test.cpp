// Rate-aware search: the cost it reports is that of the vector it returns, it
// follows real motion from a poor start, it stays inside the plane and the
// f_code range, and in flat areas the bits decide.
#include "motion/rate_aware_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "motion/distortion.h"
#include "motion_model.h"
#include "support/simd_level_guard.h"

namespace kavel::motion {
namespace {

using model::picture;

// Any table will do for the search: |delta| + 1 bits, for r_size up to 2.
const std::vector<uint8_t>& test_bits()
{
    // Entry delta + 128 holds the length for delta, so delta 0 sits in the middle at index 128 and
    // the largest value, 129, still fits a byte. Being static, the table outlives each request
    // that keeps a pointer into it.
    static const std::vector<uint8_t> bits = [] {
        std::vector<uint8_t> table(2 * 128 + 1);
        for (int delta = -128; delta <= 128; ++delta) table[static_cast<size_t>(delta + 128)] = static_cast<uint8_t>(std::abs(delta) + 1);
        return table;
    }();
    return bits;
}

struct setup {
    int x = 0, y = 0, r_size = 1, full_pel = 0, lambda16 = 16;
    motion_vector predictor;
    std::vector<motion_vector> candidates;
    int window = 0;
    int error_criterion = absolute_criterion;
    uint32_t skip_window_below = 0;
};

rate_aware_result run(const picture& current, const picture& reference, const setup& s)
{
    rate_aware_request request;
    request.area.current = current.data() + static_cast<ptrdiff_t>(s.y) * current.width + s.x;
    request.area.reference = reference.data();
    request.area.padded_width = reference.width;
    request.area.padded_height = reference.height;
    request.area.x = s.x;
    request.area.y = s.y;
    request.area.r_size = s.r_size;
    request.area.full_pel = s.full_pel;
    request.predictor = s.predictor;
    for (const motion_vector c : s.candidates) request.candidates[static_cast<size_t>(request.candidate_count++)] = c;
    request.lambda16 = s.lambda16;
    // The table above is for r_size 2; centre it for smaller ones.
    request.rate = {test_bits().data() + (128 - (32 << s.r_size)), s.r_size};
    request.window = s.window;
    request.area.error_criterion = s.error_criterion;
    request.skip_window_below = s.skip_window_below;
    return rate_aware_search(request);
}

// The current picture is the reference moved by (2.5, -1.5) pels: vector (5, -3) in half pels.
void make_moved(picture& reference, picture& current, std::mt19937& random)
{
    // The reference must be filled first, since each current pel is predicted from it. A block
    // compared at (5, -3) then has error 0, which gives the tests a known answer.
    model::fill_smooth(reference, random);
    for (int r = 0; r < current.height; ++r) {
        for (int c = 0; c < current.width; ++c) {
            current.at(c, r) = static_cast<uint8_t>(model::predict(reference, c, r, 5, -3, 0, 0, 0));
        }
    }
}

// Works out the bits without the table, by the same rule, so the two must change together. Vector
// (5, -3) against predictor (4, -2) takes 1 + 1 + 1 + 1 = 4 bits.
uint32_t bits_of(motion_vector mv, motion_vector predictor)
{
    return static_cast<uint32_t>(std::abs(mv.horizontal - predictor.horizontal) + 1 +
                                 std::abs(mv.vertical - predictor.vertical) + 1);
}

TEST(RateAwareSearch, FollowsMotionFromTheCandidatesOrTheWindow)
{
    std::mt19937 random(7);
    picture reference(96, 96, 8), current(96, 96, 8);
    make_moved(reference, current, random);
    struct search_case {
        const char* name;
        setup s;
    };
    const search_case cases[] = {
        {"a candidate two pels off", {32, 32, 1, 0, 16, {}, {{9, -1}}, 0}},
        {"a predictor nearby", {48, 32, 1, 0, 16, {4, -2}, {}, 0}},
        {"nothing near: the window", {32, 48, 1, 0, 16, {}, {}, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rate_aware_result result = run(current, reference, c.s);
        EXPECT_EQ(result.mv, (motion_vector{5, -3}));
        EXPECT_EQ(result.error, 0u);
        EXPECT_EQ(result.cost, static_cast<uint32_t>(c.s.lambda16) * bits_of(result.mv, c.s.predictor));
    }
}

TEST(RateAwareSearch, ReportsTheCostOfItsVectorAndStaysInRange)
{
    std::mt19937 random(3);
    picture reference(64, 48), current(64, 48);
    model::fill_random(reference, random);
    model::fill_random(current, random);
    for (const int full_pel : {0, 1}) {
        for (const int r_size : {0, 1}) {
            for (int y = 0; y < 48; y += 16) {
                for (int x = 0; x < 64; x += 16) {
                    // Candidates far outside the plane and the range are left out.
                    const setup s{x, y, r_size, full_pel, 40, {3, -5}, {{-70, 0}, {0, 90}, {31, 31}, {-7, 2}}, 4};
                    const rate_aware_result result = run(current, reference, s);
                    const int limit = (16 << r_size) - 1;
                    EXPECT_LE(std::abs(result.mv.horizontal), limit);
                    EXPECT_LE(std::abs(result.mv.vertical), limit);
                    EXPECT_TRUE(model::reads_inside(64, 48, x, y, result.mv.horizontal, result.mv.vertical, full_pel));
                    const uint32_t error = model::block_error(current.data() + y * 64 + x, 64, reference, x, y,
                                                              result.mv.horizontal, result.mv.vertical, full_pel, 0);
                    EXPECT_EQ(result.error, error);
                    EXPECT_EQ(result.cost, 16 * error + 40 * bits_of(result.mv, s.predictor));
                    EXPECT_EQ(result.zero_error, model::block_error(current.data() + y * 64 + x, 64, reference, x, y,
                                                                    0, 0, full_pel, 0));
                }
            }
        }
    }
}

TEST(RateAwareSearch, InAFlatAreaTheBitsDecide)
{
    picture flat(64, 64);
    std::fill(flat.storage.begin(), flat.storage.end(), 90);
    // Every vector predicts perfectly: with a lambda the predictor's short code
    // wins; without one the zero vector, tried first, stays.
    EXPECT_EQ(run(flat, flat, {16, 16, 1, 0, 16, {6, 2}, {{1, 1}}, 4}).mv, (motion_vector{6, 2}));
    EXPECT_EQ(run(flat, flat, {16, 16, 1, 0, 0, {6, 2}, {{1, 1}}, 4}).mv, (motion_vector{}));
}

// Noise, with the block at (40, 40) matching the reference exactly 3 pels
// away (left or right, up to 2 lines up or down, by the trial): returned.
motion_vector make_jump(picture& reference, picture& current, int trial, std::mt19937& random)
{
    model::fill_random(reference, random);
    model::fill_random(current, random);
    const motion_vector exact{static_cast<int16_t>(trial % 2 ? 3 : -3), static_cast<int16_t>(trial / 2 - 1)};
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) current.at(40 + c, 40 + r) = reference.at(40 + c + exact.horizontal, 40 + r + exact.vertical);
    }
    return exact;
}

// In whole pels (no half-pel stage) the search without a window ends where the
// diamond stops; with one it must end at the cheapest of every vector within
// the window around that, found here by trying them all. The block matches
// the reference exactly three pels away, a vector the window reaches and the
// diamond, on noise, seldom does.
TEST(RateAwareSearch, TheWindowFindsTheCheapestWholePelVectorAroundTheDiamondsEnd)
{
    std::mt19937 random(17);
    const int lambda16 = 300;
    int jumps = 0;
    for (int trial = 0; trial < 8; ++trial) {
        picture reference(96, 96), current(96, 96);
        const motion_vector exact = make_jump(reference, current, trial, random);
        setup s{40, 40, 1, 1, lambda16, {}, {}, 0};
        const motion_vector end = run(current, reference, s).mv;
        for (const int window : {1, 2, 4}) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << ", window " << window);
            s.window = window;
            const rate_aware_result result = run(current, reference, s);
            uint32_t least = UINT32_MAX;
            motion_vector cheapest;
            for (int dv = -window; dv <= window; ++dv) {
                for (int dh = -window; dh <= window; ++dh) {
                    const motion_vector mv{static_cast<int16_t>(end.horizontal + dh), static_cast<int16_t>(end.vertical + dv)};
                    if (std::max(std::abs(mv.horizontal), std::abs(mv.vertical)) > 31 ||
                        !model::reads_inside(96, 96, 40, 40, mv.horizontal, mv.vertical, 1)) {
                        continue;
                    }
                    const uint32_t error = model::block_error(current.data() + 40 * 96 + 40, 96, reference, 40, 40,
                                                              mv.horizontal, mv.vertical, 1, 0);
                    const uint32_t cost = 16 * error + lambda16 * bits_of(mv, {});
                    if (cost < least) {
                        least = cost;
                        cheapest = mv;
                    }
                }
            }
            EXPECT_EQ(result.cost, least);
            EXPECT_EQ(result.mv, cheapest);
            const int distance = std::max(std::abs(exact.horizontal - end.horizontal), std::abs(exact.vertical - end.vertical));
            EXPECT_EQ(result.mv == exact, distance <= window);
            EXPECT_EQ(result.window_moved, result.mv != end);
            if (window == 4 && distance > 1 && distance <= 4) ++jumps;
        }
    }
    EXPECT_GE(jumps, 4);  // the fixture makes the window jump, not the diamond
}

// The same fixture: a diamond ending below the caller's bound keeps its
// vector; at the bound the window runs as without one.
TEST(RateAwareSearch, TheWindowIsLeftOutWhereTheDiamondEndsBelowTheBound)
{
    std::mt19937 random(17);
    int kept = 0;
    for (int trial = 0; trial < 8; ++trial) {
        picture reference(96, 96), current(96, 96);
        make_jump(reference, current, trial, random);
        setup s{40, 40, 1, 1, 300, {}, {}, 0};
        const rate_aware_result diamond = run(current, reference, s);
        s.window = 4;
        const rate_aware_result windowed = run(current, reference, s);
        s.skip_window_below = diamond.error + 1;
        const rate_aware_result below = run(current, reference, s);
        EXPECT_EQ(below.mv, diamond.mv) << trial;
        EXPECT_EQ(below.cost, diamond.cost) << trial;
        EXPECT_EQ(below.evaluations, diamond.evaluations) << trial;
        EXPECT_FALSE(below.window_moved) << trial;
        s.skip_window_below = diamond.error;
        const rate_aware_result at = run(current, reference, s);
        EXPECT_EQ(at.mv, windowed.mv) << trial;
        EXPECT_EQ(at.cost, windowed.cost) << trial;
        EXPECT_EQ(at.window_moved, windowed.mv != diamond.mv) << trial;
        kept += windowed.mv != diamond.mv;
    }
    EXPECT_GE(kept, 4);  // the window would have moved most of them
}

// The search stage by stage, every vector of a stage tried in turn, those
// tried before again too: what the search must find, with fewer tries.
rate_aware_result every_vector_again(const picture& current, const picture& reference, const setup& s)
{
    const uint8_t* block = current.data() + static_cast<ptrdiff_t>(s.y) * current.width + s.x;
    const int limit = (16 << s.r_size) - 1;
    rate_aware_result best;
    const auto cost_of = [&](uint32_t error, motion_vector mv) {
        return 16 * error + static_cast<uint32_t>(s.lambda16) * bits_of(mv, s.predictor);
    };
    best.zero_error =
        model::block_error(block, current.width, reference, s.x, s.y, 0, 0, s.full_pel, s.error_criterion);
    best.error = best.zero_error;
    best.cost = cost_of(best.zero_error, {});
    const auto consider = [&](int h, int v) {
        const int scale = s.full_pel ? 1 : 2;
        if (h < std::max(-limit, -scale * s.x) || h > std::min(limit, scale * (reference.width - 16 - s.x)) ||
            v < std::max(-limit, -scale * s.y) || v > std::min(limit, scale * (reference.height - 16 - s.y))) {
            return;
        }
        ++best.evaluations;
        const motion_vector mv{static_cast<int16_t>(h), static_cast<int16_t>(v)};
        const uint32_t error =
            model::block_error(block, current.width, reference, s.x, s.y, h, v, s.full_pel, s.error_criterion);
        if (cost_of(error, mv) >= best.cost) return;
        best.mv = mv;
        best.error = error;
        best.cost = cost_of(error, mv);
    };
    consider(s.predictor.horizontal, s.predictor.vertical);
    for (size_t i = 0; i < s.candidates.size(); ++i) {
        const motion_vector c = s.candidates[i];
        if (c != motion_vector{} && c != s.predictor && std::find(s.candidates.begin(), s.candidates.begin() + i, c) ==
                                                            s.candidates.begin() + i) {
            consider(c.horizontal, c.vertical);
        }
    }
    const int step = s.full_pel ? 1 : 2;
    if (!s.full_pel && ((best.mv.horizontal | best.mv.vertical) & 1)) {
        consider(best.mv.horizontal & ~1, best.mv.vertical & ~1);
    }
    for (int n = 0; n < 16; ++n) {
        const motion_vector centre = best.mv;
        consider(centre.horizontal - step, centre.vertical);
        consider(centre.horizontal + step, centre.vertical);
        consider(centre.horizontal, centre.vertical - step);
        consider(centre.horizontal, centre.vertical + step);
        if (best.mv == centre) break;
    }
    const auto square = [&](motion_vector centre, int reach, int spacing) {
        for (int dv = -reach; dv <= reach; dv += spacing) {
            for (int dh = -reach; dh <= reach; dh += spacing) {
                if (dh != 0 || dv != 0) consider(centre.horizontal + dh, centre.vertical + dv);
            }
        }
    };
    if (s.window > 0 && best.error >= s.skip_window_below) {
        const motion_vector diamond_end = best.mv;
        // around the whole-pel vector at or below the best
        const motion_vector whole{static_cast<int16_t>(best.mv.horizontal & ~(step - 1)),
                                  static_cast<int16_t>(best.mv.vertical & ~(step - 1))};
        if (whole != best.mv) consider(whole.horizontal, whole.vertical);
        square(whole, s.window * step, step);
        best.window_moved = best.mv != diamond_end;
    }
    if (!s.full_pel) square(best.mv, 1, 1);
    return best;
}

// Moving and noisy pictures, every place of a small plane (its edges too,
// where the window's lines are tried one by one), both vector units, three
// ranges, with and without the window, both error criteria, lambdas
// from none to large, predictors and candidates near and far.
TEST(RateAwareSearch, FindsWhatTryingEveryVectorAgainFinds)
{
    std::mt19937 random(19);
    picture reference(96, 80, 8), current(96, 80, 8), noisy(96, 80, 8);
    make_moved(reference, current, random);
    model::fill_random(noisy, random);
    int fewer = 0, skipped = 0;
    for (const picture* source : {&current, &noisy}) {
        for (int trial = 0; trial < 1000; ++trial) {
            setup s;
            s.x = 16 * static_cast<int>(random() % 5);
            s.y = 16 * static_cast<int>(random() % 4);
            s.r_size = static_cast<int>(random() % 3);
            s.full_pel = static_cast<int>(random() % 2);
            // tiny lambdas: costs just above a multiple of 16
            s.lambda16 = trial % 3 == 0 ? 0 : static_cast<int>(trial % 3 == 1 ? 1 + random() % 4 : random() % 300);
            s.window = trial % 2 == 0 ? (trial % 4 == 0 ? 4 : 6) : 0;  // two lines at a time, or one
            s.error_criterion = trial % 5 == 0 ? squared_criterion : absolute_criterion;
            // a bound for the window, below or above where the diamond ends
            if (trial % 3 == 2) s.skip_window_below = static_cast<uint32_t>(random() % (source == &noisy ? 30000 : 3000));
            const int reach = 8 << s.r_size;
            const auto near = [&] {
                return motion_vector{static_cast<int16_t>(static_cast<int>(random() % (2 * reach + 1)) - reach),
                                     static_cast<int16_t>(static_cast<int>(random() % (2 * reach + 1)) - reach)};
            };
            s.predictor = near();
            // a half-pel best before the whole-pel diamond, now and then
            if (trial % 4 == 1) s.predictor.horizontal = static_cast<int16_t>(s.predictor.horizontal | 1);
            for (int c = static_cast<int>(random() % 4); c > 0; --c) s.candidates.push_back(near());
            const rate_aware_result expected = every_vector_again(*source, reference, s);
            const rate_aware_result actual = run(*source, reference, s);
            ASSERT_EQ(actual.mv, expected.mv) << trial;
            ASSERT_EQ(actual.error, expected.error) << trial;
            ASSERT_EQ(actual.cost, expected.cost) << trial;
            ASSERT_EQ(actual.zero_error, expected.zero_error) << trial;
            ASSERT_EQ(actual.window_moved, expected.window_moved) << trial;
            skipped += s.window > 0 && s.skip_window_below > 0 && expected.evaluations < every_vector_again(*source, reference, [&] {
                setup all = s;
                all.skip_window_below = 0;
                return all;
            }()).evaluations;
            ASSERT_LE(actual.evaluations, expected.evaluations) << trial;
            fewer += actual.evaluations < expected.evaluations;
        }
    }
    EXPECT_GT(fewer, 0);  // the cases do reach vectors tried before
    EXPECT_GT(skipped, 50);  // and windows left out
}

TEST(RateAwareSearch, PlainKernelsGiveTheSameResult)
{
    std::mt19937 random(11);
    picture reference(96, 96, 8), current(96, 96, 8);
    make_moved(reference, current, random);
    for (int i = 0; i < 96 * 96; i += 7) current.data()[i] = static_cast<uint8_t>(random());
    const setup s{32, 32, 2, 0, 30, {1, 1}, {{-3, 4}}, 4};
    rate_aware_result plain;
    {
        const testing::simd_level_guard guard(simd_level::scalar);
        plain = run(current, reference, s);
    }
    for (const simd_level level : testing::available_simd_levels()) {
        const testing::simd_level_guard guard(level);
        const rate_aware_result fast = run(current, reference, s);
        EXPECT_EQ(plain.mv, fast.mv) << static_cast<int>(level);
        EXPECT_EQ(plain.cost, fast.cost) << static_cast<int>(level);
        EXPECT_EQ(plain.evaluations, fast.evaluations) << static_cast<int>(level);
    }
}


TEST(RateAwareSearch, PairRefinementFindsTheVectorsOfAnAverage)
{
    // current = average of the forward reference at (4, 2) and the backward one
    // at (-3, 1) half pels; the refinement starts one unit off in each.
    std::mt19937 random(5);
    picture forward(96, 96, 8), backward(96, 96, 8), current(96, 96, 8);
    model::fill_smooth(forward, random);
    model::fill_smooth(backward, random);
    for (int r = 0; r < 96; ++r) {
        for (int c = 0; c < 96; ++c) {
            const int pf = model::predict(forward, c, r, 4, 2, 0, 0, 0);
            const int pb = model::predict(backward, c, r, -3, 1, 0, 0, 0);
            current.at(c, r) = static_cast<uint8_t>((pf + pb + 1) / 2);
        }
    }
    pair_request request;
    for (search_request* area : {&request.forward_area, &request.backward_area}) {
        area->current = current.data() + 32 * 96 + 32;
        area->padded_width = 96;
        area->padded_height = 96;
        area->x = 32;
        area->y = 32;
        area->r_size = 1;
    }
    request.forward_area.reference = forward.data();
    request.backward_area.reference = backward.data();
    request.forward_rate = request.backward_rate = {test_bits().data() + 64, 1};
    request.lambda16 = 4;
    struct pair_case {
        int rounds;
        motion_vector forward_start, backward_start;
        bool reaches;
    };
    // Each round moves a vector by one unit across or up and down: a diagonal
    // start is two rounds away.
    const pair_case cases[] = {{2, {5, 2}, {-3, 0}, true},  {1, {4, 1}, {-4, 1}, true}, {0, {5, 2}, {-3, 0}, false},
                               {1, {4, 1}, {-4, 2}, false}, {2, {4, 1}, {-4, 2}, true}, {1, {5, 3}, {-3, 1}, false}};
    for (const auto& c : cases) {
        request.rounds = c.rounds;
        const pair_result result = refine_pair(request, c.forward_start, c.backward_start);
        // the same from the start already costed, as refining it no round costs it
        pair_request none = request;
        none.rounds = 0;
        const pair_result start = refine_pair(none, c.forward_start, c.backward_start);
        EXPECT_EQ(start.forward_mv, c.forward_start);
        EXPECT_EQ(start.backward_mv, c.backward_start);
        const pair_result from_start = refine_pair(request, start);
        EXPECT_EQ(from_start.forward_mv, result.forward_mv);
        EXPECT_EQ(from_start.backward_mv, result.backward_mv);
        EXPECT_EQ(from_start.cost, result.cost);
        const motion_vector f = result.forward_mv, b = result.backward_mv;
        EXPECT_EQ(f == (motion_vector{4, 2}) && b == (motion_vector{-3, 1}), c.reaches) << c.rounds;
        const uint32_t error = model::bidirectional_error(current.data() + 32 * 96 + 32, 96, forward, backward, 32, 32,
                                                          f, 0, b, 0, 0);
        EXPECT_EQ(result.error, error);
        EXPECT_EQ(result.cost, 16 * error + 4 * (bits_of(f, {}) + bits_of(b, {})));
        if (c.reaches) {
            EXPECT_EQ(result.error, 0u);
        }
    }
}

}  // namespace
}  // namespace kavel::motion
