// Logarithmic and full-search block matching: agreement with a brute-force model
// on random pictures, candidates at the picture border, the number of candidates
// of each method, tie order, the reach of the steps and the half-pel passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "motion/distortion.h"
#include "motion/motion_search.h"
#include "motion_model.h"
#include "support/simd_level_guard.h"

namespace kavel::motion {
namespace {

using model::picture;

const char* method_name(int block_match) { return block_match == full_search_block_match ? "full" : "logarithmic"; }

// The strip of the macroblock row at line y: 16 lines of the current picture.
std::vector<uint8_t> strip_of(const picture& current, int y)
{
    const auto begin = current.storage.begin() + static_cast<std::ptrdiff_t>(current.guard + y) * current.width;
    return std::vector<uint8_t>(begin, begin + 16 * current.width);
}

struct search_setup {
    int x = 0, y = 0, r_size = 0, full_pel = 0, block_match = 0, error_criterion = 0;
};

search_result run_search(const std::vector<uint8_t>& strip, const picture& reference, const search_setup& s,
                         const std::vector<motion_vector>& seeds = {})
{
    search_request request;
    request.current = strip.data() + s.x;
    request.reference = reference.data();
    request.padded_width = reference.width;
    request.padded_height = reference.height;
    request.x = s.x;
    request.y = s.y;
    request.r_size = s.r_size;
    request.full_pel = s.full_pel;
    request.block_match = s.block_match;
    request.error_criterion = s.error_criterion;
    for (const motion_vector seed : seeds) request.seeds[static_cast<size_t>(request.seed_count++)] = seed;
    return motion_search(request);
}

model::search_outcome run_model(const std::vector<uint8_t>& strip, const picture& reference, const search_setup& s)
{
    return model::search(strip.data() + s.x, reference, s.x, s.y, s.r_size, s.full_pel, s.block_match,
                         s.error_criterion);
}

void expect_same(const search_result& got, const model::search_outcome& expected)
{
    EXPECT_EQ(got.d0, expected.d0);
    EXPECT_EQ(got.dmin, expected.dmin);
    EXPECT_EQ(got.mv.horizontal, expected.mv.horizontal);
    EXPECT_EQ(got.mv.vertical, expected.mv.vertical);
    EXPECT_EQ(got.evaluations, expected.evaluations);
}

// How the current picture relates to the reference.
enum class content { independent_noise, noise_moved, smooth_moved_half_pel, low_contrast_ties, flat };

struct content_case {
    const char* name;
    content kind;
};

const content_case contents[] = {
    {"independent noise", content::independent_noise},
    {"noise moved by (5, -3) pels", content::noise_moved},
    {"smooth texture moved by (2.5, -1.5) pels", content::smooth_moved_half_pel},
    {"pels 0..3, many equal errors", content::low_contrast_ties},
    {"flat pictures of one value", content::flat},
};

void make_pictures(content kind, picture& reference, picture& current, std::mt19937& random)
{
    switch (kind) {
    case content::independent_noise:
        model::fill_random(reference, random);
        model::fill_random(current, random);
        return;
    case content::noise_moved:
        model::fill_random(reference, random);
        model::fill_random(current, random);
        for (int r = 0; r < current.height; ++r) {
            for (int c = 0; c < current.width; ++c) {
                if (c + 5 < reference.width && r - 3 >= 0) current.at(c, r) = reference.at(c + 5, r - 3);
            }
        }
        return;
    case content::smooth_moved_half_pel: {
        // Guard lines give the moved picture the pels above the reference's first line.
        model::fill_smooth(reference, random);
        for (int r = 0; r < current.height; ++r) {
            for (int c = 0; c < current.width; ++c) {
                current.at(c, r) = static_cast<uint8_t>(model::predict(reference, c, r, 5, -3, 0, 0, 0));
            }
        }
        return;
    }
    case content::low_contrast_ties:
        model::fill_random(reference, random, 0, 3);
        model::fill_random(current, random, 0, 3);
        return;
    case content::flat:
        std::fill(reference.storage.begin(), reference.storage.end(), 128);
        std::fill(current.storage.begin(), current.storage.end(), 128);
        return;
    }
}

// Every macroblock of small pictures, both methods, both criteria, both units,
// r_size 0, 1 and 6: the search returns exactly what the brute-force model finds.
TEST(MotionSearch, MatchesTheBruteForceModel)
{
    std::mt19937 random(23);
    for (const content_case& c : contents) {
        picture reference(64, 48, 8);
        picture current(64, 48, 8);
        make_pictures(c.kind, reference, current, random);
        for (int y = 0; y <= 32; y += 16) {
            const std::vector<uint8_t> strip = strip_of(current, y);
            for (int x = 0; x <= 48; x += 16) {
                for (int block_match : {logarithmic_block_match, full_search_block_match}) {
                    for (int full_pel : {0, 1}) {
                        for (int r_size : {0, 1, 6}) {
                            for (int criterion : {absolute_criterion, squared_criterion}) {
                                const search_setup s{x, y, r_size, full_pel, block_match, criterion};
                                SCOPED_TRACE(::testing::Message()
                                             << c.name << ", (" << x << "," << y << "), " << method_name(block_match)
                                             << ", full_pel " << full_pel << ", r_size " << r_size << ", criterion "
                                             << criterion);
                                const search_result got = run_search(strip, reference, s);
                                expect_same(got, run_model(strip, reference, s));
                                const int reach = (16 << r_size) - 1;
                                EXPECT_LE(std::abs(got.mv.horizontal), reach);
                                EXPECT_LE(std::abs(got.mv.vertical), reach);
                                if (c.kind == content::flat) {
                                    EXPECT_EQ(got.mv, motion_vector{});
                                    EXPECT_EQ(got.dmin, got.d0);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// The same with the plain kernels, on moving content.
TEST(MotionSearch, PlainKernelsGiveTheSameSearch)
{
    std::mt19937 random(29);
    picture reference(80, 64, 8);
    picture current(80, 64, 8);
    make_pictures(content::smooth_moved_half_pel, reference, current, random);
    const testing::simd_level_guard guard(simd_level::scalar);
    for (int block_match : {logarithmic_block_match, full_search_block_match}) {
        for (int full_pel : {0, 1}) {
            for (int criterion : {absolute_criterion, squared_criterion}) {
                const search_setup s{32, 16, 0, full_pel, block_match, criterion};
                SCOPED_TRACE(::testing::Message() << method_name(block_match) << ", full_pel " << full_pel
                                                << ", criterion " << criterion);
                const std::vector<uint8_t> strip = strip_of(current, s.y);
                expect_same(run_search(strip, reference, s), run_model(strip, reference, s));
            }
        }
    }
}

// The current block is what a candidate just outside the plane would predict (the
// reference has spare lines, so it can be computed). Were that candidate
// evaluated it would win with error 0.
struct border_case {
    const char* name;
    int width, height, x, y, full_pel;
    motion_vector trap;
};

const border_case border_cases[] = {
    {"column 0, half pels: h = -1 reads column -1", 64, 48, 0, 16, 0, {-1, 0}},
    {"column 0, whole pels: h = -1", 64, 48, 0, 16, 1, {-1, 0}},
    {"last column, half pels: h = +1 reads one column beyond", 64, 48, 48, 16, 0, {1, 0}},
    {"last column, whole pels: h = +1", 64, 48, 48, 16, 1, {1, 0}},
    {"first row, half pels: v = -1", 64, 48, 16, 0, 0, {0, -1}},
    {"last row, half pels: v = +1 reads one line beyond", 64, 48, 16, 32, 0, {0, 1}},
    {"last row, whole pels: v = +1", 64, 48, 16, 32, 1, {0, 1}},
    {"last column and last row, half pels: (1, 1)", 64, 48, 48, 32, 0, {1, 1}},
};

TEST(MotionSearch, NeverEvaluatesCandidatesReadingOutsideThePlane)
{
    std::mt19937 random(31);
    for (const border_case& row : border_cases) {
        picture reference(row.width, row.height, 4);
        model::fill_random(reference, random);
        picture current(row.width, row.height, 4);
        model::fill_random(current, random);
        for (int j = 0; j < 16; ++j) {
            for (int i = 0; i < 16; ++i) {
                current.at(row.x + i, row.y + j) = static_cast<uint8_t>(model::predict(
                    reference, row.x, row.y, row.trap.horizontal, row.trap.vertical, row.full_pel, i, j));
            }
        }
        const std::vector<uint8_t> strip = strip_of(current, row.y);
        for (int block_match : {logarithmic_block_match, full_search_block_match}) {
            for (int criterion : {absolute_criterion, squared_criterion}) {
                SCOPED_TRACE(::testing::Message() << row.name << ", " << method_name(block_match) << ", criterion "
                                                << criterion);
                const search_setup s{row.x, row.y, 0, row.full_pel, block_match, criterion};
                const search_result got = run_search(strip, reference, s);
                EXPECT_NE(got.mv, row.trap);
                EXPECT_GT(got.dmin, 0u);
                EXPECT_TRUE(model::reads_inside(row.width, row.height, row.x, row.y, got.mv.horizontal,
                                                got.mv.vertical, row.full_pel));
                expect_same(got, run_model(strip, reference, s));
            }
        }
    }
}

// A 16x16 picture admits only the zero vector. The planes are exactly 256 bytes,
// so any read outside shows up under AddressSanitizer.
TEST(MotionSearch, SingleMacroblockPictureKeepsTheZeroVector)
{
    std::mt19937 random(37);
    picture reference(16, 16);
    model::fill_random(reference, random);
    picture current(16, 16);
    model::fill_random(current, random);
    const std::vector<uint8_t> strip = strip_of(current, 0);
    for (int block_match : {logarithmic_block_match, full_search_block_match}) {
        for (int full_pel : {0, 1}) {
            for (int r_size : {0, 6}) {
                for (int criterion : {absolute_criterion, squared_criterion}) {
                    const search_result got = run_search(strip, reference, {0, 0, r_size, full_pel, block_match, criterion});
                    EXPECT_EQ(got.mv, motion_vector{});
                    EXPECT_EQ(got.dmin, got.d0);
                    EXPECT_GT(got.d0, 0u);
                    EXPECT_EQ(got.evaluations, 0);
                }
            }
        }
    }
}

// Away from the borders: (16f - 1)^2 - 1 + 8 for full search in half pels (the
// even grid, then eight neighbours), (32f - 1)^2 - 1 in whole pels, 8 (r_size + 4)
// for logarithmic search.
struct count_case {
    int block_match, full_pel, r_size, evaluations;
};

const count_case count_cases[] = {
    {full_search_block_match, 0, 0, 232},  {full_search_block_match, 1, 0, 960},
    {full_search_block_match, 0, 1, 968},  {full_search_block_match, 1, 1, 3968},
    {logarithmic_block_match, 0, 0, 32},   {logarithmic_block_match, 1, 0, 32},
    {logarithmic_block_match, 0, 3, 56},   {logarithmic_block_match, 1, 3, 56},
    {logarithmic_block_match, 0, 6, 80},   {logarithmic_block_match, 1, 6, 80},
};

TEST(MotionSearch, CandidateCountsAwayFromTheBorders)
{
    std::mt19937 random(41);
    picture reference(2080, 2080);
    model::fill_random(reference, random);
    picture current(2080, 16);
    model::fill_random(current, random);
    const std::vector<uint8_t> strip = strip_of(current, 0);
    for (const count_case& row : count_cases) {
        SCOPED_TRACE(::testing::Message() << method_name(row.block_match) << ", full_pel " << row.full_pel << ", r_size "
                                        << row.r_size);
        search_request request;
        request.current = strip.data() + 1024;
        request.reference = reference.data();
        request.padded_width = 2080;
        request.padded_height = 2080;
        request.x = 1024;
        request.y = 1024;
        request.r_size = row.r_size;
        request.full_pel = row.full_pel;
        request.block_match = row.block_match;
        EXPECT_EQ(motion_search(request).evaluations, row.evaluations);
    }
}

// Full search in half pels tests only whole-pel displacements first. An exact
// match at an odd vector that comes earlier in raster order loses to an exact
// match at an even vector, which the first pass finds.
TEST(MotionSearch, FullSearchHalfPelFirstPassVisitsEvenVectorsOnly)
{
    std::mt19937 random(43);
    const int x = 48, y = 48;
    picture reference(128, 112);
    model::fill_random(reference, random);
    picture current(128, 112);
    model::fill_random(current, random);
    // The block is the prediction at the odd vector (-25, -20) (reference columns
    // x - 13 .. x + 3, lines y - 10 .. y + 5) and a plain copy at the even vector
    // (8, 4) (columns x + 4 .. x + 19, lines y + 2 .. y + 17); the two do not overlap.
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
            current.at(x + i, y + j) = static_cast<uint8_t>(model::predict(reference, x, y, -25, -20, 0, i, j));
        }
    }
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) reference.at(x + 4 + i, y + 2 + j) = current.at(x + i, y + j);
    }
    const std::vector<uint8_t> strip = strip_of(current, y);
    for (int criterion : {absolute_criterion, squared_criterion}) {
        const search_setup s{x, y, 1, 0, full_search_block_match, criterion};
        ASSERT_EQ(model::block_error(strip.data() + x, 128, reference, x, y, -25, -20, 0, criterion), 0u);
        const search_result got = run_search(strip, reference, s);
        EXPECT_EQ(got.mv, (motion_vector{8, 4}));
        EXPECT_EQ(got.dmin, 0u);
        expect_same(got, run_model(strip, reference, s));
    }
}

// Ties: the candidate visited first keeps the place. A flat current block over a
// flat patch of the same value gives error 0 at every vector inside the patch.
struct tie_case {
    const char* name;
    int block_match, full_pel;
    motion_vector expected;
};

const tie_case tie_cases[] = {
    {"full search, whole pels: top row of the patch, leftmost", full_search_block_match, 1, {4, 4}},
    {"full search, half pels: first even vector in the patch", full_search_block_match, 0, {8, 8}},
    {"logarithmic, whole pels: the first stage's hit stays", logarithmic_block_match, 1, {8, 8}},
    {"logarithmic, half pels: the first stage's hit stays", logarithmic_block_match, 0, {8, 8}},
};

TEST(MotionSearch, FirstCandidateWithTheSmallestErrorWins)
{
    std::mt19937 random(47);
    const int x = 32, y = 32;
    picture reference(96, 96);
    model::fill_random(reference, random, 150, 255);
    // Whole-pel offsets 4..12 in both directions see only the patch.
    for (int r = y + 4; r < y + 28; ++r) {
        for (int c = x + 4; c < x + 28; ++c) reference.at(c, r) = 100;
    }
    picture current(96, 96);
    std::fill(current.storage.begin(), current.storage.end(), 100);
    const std::vector<uint8_t> strip = strip_of(current, y);
    for (const tie_case& row : tie_cases) {
        for (int criterion : {absolute_criterion, squared_criterion}) {
            SCOPED_TRACE(::testing::Message() << row.name << ", criterion " << criterion);
            const search_setup s{x, y, 0, row.full_pel, row.block_match, criterion};
            const search_result got = run_search(strip, reference, s);
            EXPECT_EQ(got.mv, row.expected);
            EXPECT_EQ(got.dmin, 0u);
            expect_same(got, run_model(strip, reference, s));
        }
    }
}

// Two exact copies of the block: the upper one wins, and in one row the left one.
TEST(MotionSearch, FullSearchTieGoesToTheUpperThenLeftCandidate)
{
    struct copies {
        motion_vector first, second;
    };
    const copies rows[] = {{{-20, 3}, {4, 3}}, {{6, -18}, {-10, 5}}};
    std::mt19937 random(53);
    const int x = 48, y = 48;
    for (const copies& row : rows) {
        picture reference(112, 112);
        model::fill_random(reference, random);
        picture current(112, 112);
        model::fill_random(current, random);
        for (const motion_vector& copy : {row.second, row.first}) {
            for (int j = 0; j < 16; ++j) {
                for (int i = 0; i < 16; ++i) {
                    reference.at(x + copy.horizontal + i, y + copy.vertical + j) = current.at(x + i, y + j);
                }
            }
        }
        const std::vector<uint8_t> strip = strip_of(current, y);
        const search_setup s{x, y, 1, 1, full_search_block_match, absolute_criterion};
        const search_result got = run_search(strip, reference, s);
        EXPECT_EQ(got.mv, row.first);
        EXPECT_EQ(got.dmin, 0u);
    }
}

// A reference whose errors fall steadily towards a target vector: a flat 0 current
// block over a + b with a = |2 (c - tc) - 1| in the column and b likewise in the line.
// The block error is then separable with its unique smallest value at
// (tc - 7 - x, tr - 7 - y), so the steps can be followed exactly.
struct reach_case {
    const char* name;
    int block_match, full_pel, r_size;
    motion_vector target_pels;
    motion_vector expected;
};

const reach_case reach_cases[] = {
    {"logarithmic, whole pels, r_size 0: 8 + 4 + 2 + 1 reach 15", logarithmic_block_match, 1, 0, {15, -15}, {15, -15}},
    {"logarithmic, whole pels, r_size 0: no further than 15", logarithmic_block_match, 1, 0, {21, 3}, {15, 3}},
    {"logarithmic, half pels, r_size 0: the last stage is the half-pel step", logarithmic_block_match, 0, 0,
     {5, -6}, {10, -12}},
    {"logarithmic, half pels, r_size 0: no further than 15 half pels", logarithmic_block_match, 0, 0, {12, 0}, {15, 0}},
    {"logarithmic, half pels, r_size 1", logarithmic_block_match, 0, 1, {15, -15}, {30, -30}},
    {"full search, half pels, r_size 0: within 15 half pels", full_search_block_match, 0, 0, {12, -9}, {15, -15}},
    {"full search, whole pels, r_size 0: within 15", full_search_block_match, 1, 0, {21, 3}, {15, 3}},
};

TEST(MotionSearch, StepsReachTheirRangeAndNoFurther)
{
    const int x = 64, y = 64;
    for (const reach_case& row : reach_cases) {
        SCOPED_TRACE(row.name);
        picture reference(160, 160);
        const int tc = x + 7 + row.target_pels.horizontal;
        const int tr = y + 7 + row.target_pels.vertical;
        for (int r = 0; r < 160; ++r) {
            for (int c = 0; c < 160; ++c) {
                const int value = std::abs(2 * (c - tc) - 1) + std::abs(2 * (r - tr) - 1);
                reference.at(c, r) = static_cast<uint8_t>(value > 255 ? 255 : value);
            }
        }
        picture current(160, 160);
        const std::vector<uint8_t> strip = strip_of(current, y);
        for (int criterion : {absolute_criterion, squared_criterion}) {
            const search_setup s{x, y, row.r_size, row.full_pel, row.block_match, criterion};
            const search_result got = run_search(strip, reference, s);
            EXPECT_EQ(got.mv, row.expected) << "criterion " << criterion;
            expect_same(got, run_model(strip, reference, s));
        }
    }
}

// With seeds (a constant rate's left and field vectors), on every content, at
// the detected kernels and the plain ones: exactly the model's seeded search.
// The seeds include one twice, one beyond the range and half-pel ones.
TEST(MotionSearch, SeededSearchMatchesTheModel)
{
    const std::vector<motion_vector> seeds = {{10, -6}, {17, -2}, {-40, 3}, {10, -6}, {-3, 5}};
    std::mt19937 random(31);
    for (const content_case& c : contents) {
        picture reference(64, 48, 8);
        picture current(64, 48, 8);
        make_pictures(c.kind, reference, current, random);
        for (simd_level level : {detected_simd_level(), simd_level::scalar}) {
            const testing::simd_level_guard guard(level);
            for (int y = 0; y <= 32; y += 16) {
                const std::vector<uint8_t> strip = strip_of(current, y);
                for (int x = 0; x <= 48; x += 16) {
                    for (int full_pel : {0, 1}) {
                        for (int r_size : {0, 1}) {
                            for (int criterion : {absolute_criterion, squared_criterion}) {
                                SCOPED_TRACE(::testing::Message()
                                             << c.name << ", (" << x << "," << y << "), full_pel " << full_pel
                                             << ", r_size " << r_size << ", criterion " << criterion << ", level "
                                             << static_cast<int>(level));
                                const search_setup s{x, y, r_size, full_pel, logarithmic_block_match, criterion};
                                const search_result got = run_search(strip, reference, s, seeds);
                                expect_same(got, model::seeded_search(strip.data() + x, reference, x, y, r_size,
                                                                      full_pel, criterion, seeds));
                                EXPECT_LE(got.dmin, run_search(strip, reference, s).dmin);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Noise panned by whole pels: a seed near the pan (the left macroblock's
// vector) leads to it, where the search from zero, whose first step of 4 pels
// meets only unrelated noise, ends elsewhere. A seed beyond the range of 15 half
// pels is left out even where it would predict exactly.
struct pan_case {
    const char* name;
    motion_vector pan, seed;
};

const pan_case pan_cases[] = {
    {"pan (7, -5) pels, seed 1 pel off", {14, -10}, {12, -8}},
    {"pan (7, -5) pels, seed on it", {14, -10}, {14, -10}},
    {"pan (-6, 4) pels, seed 1.5 and 0.5 pels off", {-12, 8}, {-9, 7}},
    {"pan (9, 0) pels, beyond the range", {18, 0}, {18, 0}},
};

TEST(MotionSearch, SeedsFollowAPanTheSearchFromZeroMisses)
{
    std::mt19937 random(37);
    for (const pan_case& c : pan_cases) {
        SCOPED_TRACE(c.name);
        picture reference(96, 80, 24);
        model::fill_random(reference, random);
        picture current(96, 80);
        for (int r = 0; r < 80; ++r) {
            for (int col = 0; col < 96; ++col) {
                current.at(col, r) = static_cast<uint8_t>(
                    model::predict(reference, col, r, c.pan.horizontal, c.pan.vertical, 0, 0, 0));
            }
        }
        const search_setup s{32, 32, 0, 0, logarithmic_block_match, absolute_criterion};
        const std::vector<uint8_t> strip = strip_of(current, s.y);
        const search_result plain = run_search(strip, reference, s);
        const search_result seeded = run_search(strip, reference, s, {c.seed});
        EXPECT_GT(plain.dmin, 0u);
        if (std::abs(c.pan.horizontal) <= 15 && std::abs(c.pan.vertical) <= 15) {
            EXPECT_EQ(seeded.mv, c.pan);
            EXPECT_EQ(seeded.dmin, 0u);
        } else {
            EXPECT_LE(std::abs(seeded.mv.horizontal), 15);
            EXPECT_GT(seeded.dmin, 0u);
        }
    }
}

}  // namespace
}  // namespace kavel::motion
