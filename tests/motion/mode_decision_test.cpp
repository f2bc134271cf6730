// Macroblock mode decision: the P and B rules on chosen values (thresholds, ties,
// predictor copies), then whole decisions on moving pictures with their
// verbosity-3 lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/value_types.h"
#include "motion/distortion.h"
#include "motion/mode_decision.h"
#include "motion/motion_search.h"
#include "motion_model.h"

namespace kavel::motion {
namespace {

using model::picture;

// Feeds chosen numbers straight into decide_p_mode, with no pictures or search involved, so each
// row pins one side of a threshold. The scene-based tests further down reach the same decisions
// through estimate_motion_p and estimate_motion_b and take their expected values from the slow
// model.
struct p_case {
    const char* name;
    // Block measure, error at the zero vector and smallest error found by the search. All three
    // must be on the same criterion, because the rules compare them with each other.
    uint32_t var, d0, dmin;
    motion_vector searched;
    macroblock_mode mode;
    motion_vector forward_mv;
};

// Two independent rules are exercised. The zero vector replaces the searched one when 5 x dmin >=
// 4 x d0, so 400 against 501 gives 2000 < 2004 and keeps (3, -2). The block turns intra when 2 x
// var < dmin, so 199 gives 398 < 400. The largest error used is 256 x 255 x 255 = 16646400.
const p_case p_cases[] = {
    {"d0 500, dmin 400 (5 x 400 = 4 x 500): zero vector", 10000, 500, 400, {3, -2}, macroblock_mode::forward, {0, 0}},
    {"d0 501, dmin 400: searched vector", 10000, 501, 400, {3, -2}, macroblock_mode::forward, {3, -2}},
    {"2 var equal to dmin: predicted", 200, 1000, 400, {3, -2}, macroblock_mode::forward, {3, -2}},
    {"2 var below dmin: intra, vector still by the threshold", 199, 1000, 400, {3, -2}, macroblock_mode::intra, {3, -2}},
    {"intra and zero-vector preference together", 10, 500, 400, {3, -2}, macroblock_mode::intra, {0, 0}},
    {"d0 0: dmin 0 and the zero vector", 0, 0, 0, {0, 0}, macroblock_mode::forward, {0, 0}},
    {"dmin 0, d0 1: searched vector", 5, 1, 0, {5, 5}, macroblock_mode::forward, {5, 5}},
    {"search returned the zero vector", 1000, 300, 300, {0, 0}, macroblock_mode::forward, {0, 0}},
    {"flat block (var 0) with dmin above 0: intra", 0, 50, 1, {-1, 0}, macroblock_mode::intra, {-1, 0}},
    {"largest squared errors do not wrap", 8323200, 16646400, 16646399, {1, 1}, macroblock_mode::forward, {0, 0}},
    {"largest squared errors, 5 x dmin just below 4 x d0", 8323200, 16646400, 13317119, {1, 1}, macroblock_mode::forward,
     {1, 1}},
};

TEST(ModeDecision, PRules)
{
    for (const p_case& row : p_cases) {
        SCOPED_TRACE(row.name);
        // Only d0, dmin and mv are filled in; the P rule is expected to need nothing else from a
        // search.
        search_result forward;
        forward.d0 = row.d0;
        forward.dmin = row.dmin;
        forward.mv = row.searched;
        const mode_decision decision = decide_p_mode(row.var, forward);
        EXPECT_EQ(decision.mode, row.mode);
        // Checked for intra rows too, since the vector is still set by the threshold when the
        // block is not predicted.
        EXPECT_EQ(decision.forward_mv, row.forward_mv);
    }
}

// The rows fix a preference order for equal errors: forward, then backward, then interpolated. A
// later choice needs a strictly smaller error, so 200, 100, 100 gives backward and 100, 100, 100
// gives forward. Intra is then decided by 2 x var against the smallest of the three.
struct b_case {
    const char* name;
    uint32_t var, dminf, dminb, dmind;
    motion_vector searched_forward, searched_backward;
    macroblock_mode mode;
    // The direction that the choice does not use must hold its predictor, not the vector its
    // search found.
    motion_vector forward_mv, backward_mv;
};

// Predictors in every row: forward (7, 7), backward (-9, -9).
const b_case b_cases[] = {
    {"all equal: forward, backward vector is its predictor", 1000, 100, 100, 100, {1, 2}, {-3, 4}, macroblock_mode::forward,
     {1, 2}, {-9, -9}},
    {"dminb = dmind < dminf: backward, forward vector is its predictor", 1000, 200, 100, 100, {1, 2}, {-3, 4},
     macroblock_mode::backward, {7, 7}, {-3, 4}},
    {"dminf = dmind < dminb: forward", 1000, 100, 200, 100, {1, 2}, {-3, 4}, macroblock_mode::forward, {1, 2}, {-9, -9}},
    {"dminf = dminb < dmind: forward", 1000, 100, 100, 200, {1, 2}, {-3, 4}, macroblock_mode::forward, {1, 2}, {-9, -9}},
    {"dminb < dminf < dmind: backward", 1000, 150, 100, 200, {1, 2}, {-3, 4}, macroblock_mode::backward, {7, 7}, {-3, 4}},
    {"dmind below both: interpolated with both searched vectors", 1000, 200, 150, 100, {1, 2}, {-3, 4},
     macroblock_mode::interpolated, {1, 2}, {-3, 4}},
    {"interpolated even with a zero searched vector", 1000, 200, 150, 100, {0, 0}, {-3, 4}, macroblock_mode::interpolated,
     {0, 0}, {-3, 4}},
    {"2 var equal to the best: predicted", 50, 100, 120, 130, {1, 2}, {-3, 4}, macroblock_mode::forward, {1, 2}, {-9, -9}},
    {"2 var below the best: intra, vectors as the choice left them", 49, 100, 120, 130, {1, 2}, {-3, 4}, macroblock_mode::intra,
     {1, 2}, {-9, -9}},
    {"intra after a backward choice keeps the forward predictor", 10, 300, 100, 200, {1, 2}, {-3, 4}, macroblock_mode::intra,
     {7, 7}, {-3, 4}},
};

TEST(ModeDecision, BRulesAndPredictorCopies)
{
    for (const b_case& row : b_cases) {
        SCOPED_TRACE(row.name);
        search_result forward;
        forward.dmin = row.dminf;
        forward.mv = row.searched_forward;
        search_result backward;
        backward.dmin = row.dminb;
        backward.mv = row.searched_backward;
        // dmind is passed on its own because it belongs to a pair of vectors, not to one search.
        // The two predictors differ from every searched vector in the table, so a wrong copy
        // cannot pass unnoticed.
        const mode_decision decision = decide_b_mode(row.var, forward, backward, row.dmind, {7, 7}, {-9, -9});
        EXPECT_EQ(decision.mode, row.mode);
        EXPECT_EQ(decision.forward_mv, row.forward_mv);
        EXPECT_EQ(decision.backward_mv, row.backward_mv);
    }
}

// Two independent noise reference pictures: each vector's prediction is unlike any other's.
struct scene {
    picture older{96, 96};
    picture newer{96, 96};

    explicit scene(std::mt19937& random)
    {
        // Both pictures draw from the caller's generator in turn, so the fill order is part of
        // what a fixed seed reproduces.
        model::fill_random(older, random);
        model::fill_random(newer, random);
    }
};

// Far enough from every border for the whole search range. Backward vectors reach 31 whole pels,
// so columns 32 - 31 = 1 to 47 + 31 = 78 are read, inside 0..95.
constexpr int mb_x = 32, mb_y = 32;

// The strip of the macroblock row: 16 lines of the picture width, the block at column mb_x.
std::vector<uint8_t> strip_with(uint8_t (*pel)(const scene&, int i, int j), const scene& s)
{
    std::vector<uint8_t> strip(16 * 96, 0);
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) strip[j * 96 + mb_x + i] = pel(s, i, j);
    }
    return strip;
}

mode_request request_for(const std::vector<uint8_t>& strip, const scene& s, int verbosity)
{
    mode_request request;
    // The request keeps pointers into the strip and the scene, so both must outlive it.
    request.current = strip.data() + mb_x;
    request.older_luminance = s.older.data();
    request.newer_luminance = s.newer.data();
    request.padded_width = 96;
    request.padded_height = 96;
    request.x = mb_x;
    request.y = mb_y;
    // r_size 0 limits forward vectors to 15 half pels and r_size 1 limits backward ones to 31
    // whole pels. The different ranges and units expose any mix-up of the two directions.
    request.picture.forward_r_size = 0;
    request.picture.backward_r_size = 1;
    request.picture.full_pel_backward_vector = 1;
    // Exhaustive search is needed because errors on noise give no slope towards the match, which a
    // logarithmic search could step past.
    request.block_match = full_search_block_match;
    request.verbosity = verbosity;
    request.forward_mv_pred = {7, 7};
    request.backward_mv_pred = {-9, -9};
    return request;
}

// Forward vector (5, -3) in half pels, backward (-4, 6) in whole pels.
uint8_t forward_moved(const scene& s, int i, int j)
{
    // Both components are odd, so each pel averages four neighbours: columns +2 and +3, lines -2
    // and -1. The even first pass can meet those four copies singly, each closer than unrelated
    // noise, and the half-pel pass then reaches (5, -3).
    return static_cast<uint8_t>(model::predict(s.older, mb_x, mb_y, 5, -3, 0, i, j));
}
uint8_t backward_moved(const scene& s, int i, int j)
{
    return static_cast<uint8_t>(model::predict(s.newer, mb_x, mb_y, -4, 6, 1, i, j));
}
// Rounds as the model's bidirectional_error does, so dmind is 0 once both searches find their own
// vectors. The sum is formed in int and cannot wrap at 255.
uint8_t interpolated(const scene& s, int i, int j) { return (forward_moved(s, i, j) + backward_moved(s, i, j) + 1) >> 1; }
uint8_t flat(const scene&, int, int) { return 90; }

std::string captured(const mode_request& request, mode_decision (*estimate)(const mode_request&),
                     mode_decision& decision)
{
    // The capture must be closed by GetCapturedStdout before another begins, so each call here is
    // a complete pair.
    testing::internal::CaptureStdout();
    decision = estimate(request);
    // Pushes buffered output into the capture before it is read back.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ModeDecision, PMacroblockOnMovingPicture)
{
    std::mt19937 random(59);
    const scene s(random);
    const std::vector<uint8_t> strip = strip_with(forward_moved, s);
    mode_decision decision;
    const std::string line = captured(request_for(strip, s, 3), estimate_motion_p, decision);
    EXPECT_EQ(decision.mode, macroblock_mode::forward);
    EXPECT_EQ(decision.forward_mv, (motion_vector{5, -3}));
    const uint32_t var = model::variance(strip.data() + mb_x, 96, absolute_criterion);
    const uint32_t d0 = model::block_error(strip.data() + mb_x, 96, s.older, mb_x, mb_y, 0, 0, 0, absolute_criterion);
    // dmin is 0 because the block is an exact prediction. With d0 above 0, 5 x 0 < 4 x d0, so the
    // zero vector is not preferred.
    EXPECT_EQ(line, "var=" + std::to_string(var) + ", d0=" + std::to_string(d0) + ", dmin=0\n");

    // Nothing is printed below verbosity 3.
    EXPECT_EQ(captured(request_for(strip, s, 2), estimate_motion_p, decision), "");
}

// A flat block is intra unless some prediction matches it exactly.
TEST(ModeDecision, FlatMacroblockIsIntraWhenNothingMatches)
{
    std::mt19937 random(61);
    const scene s(random);
    const std::vector<uint8_t> strip = strip_with(flat, s);
    // var is 0 for a flat block, so any dmin above 0 satisfies 2 x var < dmin.
    EXPECT_EQ(estimate_motion_p(request_for(strip, s, 0)).mode, macroblock_mode::intra);
    EXPECT_EQ(estimate_motion_b(request_for(strip, s, 0)).mode, macroblock_mode::intra);
}

struct b_scene_case {
    const char* name;
    uint8_t (*pel)(const scene&, int i, int j);
    macroblock_mode mode;
    motion_vector forward_mv, backward_mv;
};

// Each row makes exactly one of dminf, dminb and dmind zero, which settles the mode whatever the
// other two errors are.
const b_scene_case b_scene_cases[] = {
    {"moved older picture: forward, backward predictor kept", forward_moved, macroblock_mode::forward, {5, -3}, {-9, -9}},
    {"moved newer picture: backward, forward predictor kept", backward_moved, macroblock_mode::backward, {7, 7}, {-4, 6}},
    {"average of both: interpolated", interpolated, macroblock_mode::interpolated, {5, -3}, {-4, 6}},
};

TEST(ModeDecision, BMacroblockOnMovingPictures)
{
    std::mt19937 random(67);
    const scene s(random);
    for (const b_scene_case& row : b_scene_cases) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> strip = strip_with(row.pel, s);
        mode_decision decision;
        const mode_request request = request_for(strip, s, 3);
        const std::string line = captured(request, estimate_motion_b, decision);
        EXPECT_EQ(decision.mode, row.mode);
        EXPECT_EQ(decision.forward_mv, row.forward_mv);
        EXPECT_EQ(decision.backward_mv, row.backward_mv);

        const uint8_t* current = strip.data() + mb_x;
        // The trailing arguments are r_size, full_pel, block_match and criterion. They must agree
        // with request_for, or the model would search a different range or unit.
        const model::search_outcome forward = model::search(current, s.older, mb_x, mb_y, 0, 0, 1, 0);
        const model::search_outcome backward = model::search(current, s.newer, mb_x, mb_y, 1, 1, 1, 0);
        // Uses the vectors from the two searches, not those in the decision: after a forward
        // choice decision.backward_mv is only the predictor (-9, -9).
        const uint32_t dmind =
            model::bidirectional_error(current, 96, s.older, s.newer, mb_x, mb_y, forward.mv, 0, backward.mv, 1, 0);
        // All three errors are printed whichever mode wins.
        EXPECT_EQ(line, "var=" + std::to_string(model::variance(current, 96, 0)) + ", dminf=" +
                            std::to_string(forward.dmin) + ", dminb=" + std::to_string(backward.dmin) +
                            ", dmind=" + std::to_string(dmind) + "\n");
        EXPECT_EQ(captured(request_for(strip, s, 2), estimate_motion_b, decision), "");
    }
}

// Under the squared criterion var and the errors are all squared sums.
TEST(ModeDecision, VerboseLineUsesTheSquaredCriterionValues)
{
    std::mt19937 random(71);
    const scene s(random);
    const std::vector<uint8_t> strip = strip_with(flat, s);
    mode_request request = request_for(strip, s, 3);
    request.error_criterion = squared_criterion;
    mode_decision decision;
    const std::string line = captured(request, estimate_motion_p, decision);
    const uint8_t* current = strip.data() + mb_x;
    const model::search_outcome forward = model::search(current, s.older, mb_x, mb_y, 0, 0, 1, 1);
    // var is 0 under either criterion: 256 x 8100 - 23040 x 23040 / 256 = 0. It is d0 and dmin
    // that show the squared sums are in use.
    EXPECT_EQ(line, "var=0, d0=" + std::to_string(forward.d0) + ", dmin=" + std::to_string(forward.dmin) + "\n");
}

}  // namespace
}  // namespace kavel::motion
