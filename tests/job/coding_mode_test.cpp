// The mode a job's options choose: what each stage is told to do.
#include <gtest/gtest.h>

#include "job/coding_mode.h"

namespace kavel::coder {
namespace {

// Checks the mode chosen from a job's options against a table of six combinations, one
// parameterized test run per row. A row holds the three options and then the expected fields; the
// body copies the options into fresh parameters, calls choose_coding_mode and compares field by
// field. The rows are positional, so a field inserted in the middle shifts the values after it.
// The table covers block matches 0, 1 and 2, both without and with a bit rate.
struct mode_case {
    const char* name;
    int block_match, error_criterion, bit_rate_kbps;
    int search;
    bool rate_aware, constant_rate, seeded_search, vector_fields, slice_per_row, decoder_reconstruction;
};

class CodingModes : public testing::TestWithParam<mode_case> {};

TEST_P(CodingModes, FollowFromTheOptions)
{
    const mode_case& c = GetParam();
    coding_params params;
    params.block_match = static_cast<int16_t>(c.block_match);
    params.error_criterion = static_cast<int16_t>(c.error_criterion);
    params.bit_rate_kbps = static_cast<int16_t>(c.bit_rate_kbps);
    const coding_mode mode = choose_coding_mode(params);
    EXPECT_EQ(mode.search, c.search);
    // The criterion must pass through unchanged, so the option itself is the expectation: the 1 of
    // full_squared stays 1.
    EXPECT_EQ(mode.error_criterion, c.error_criterion);
    EXPECT_EQ(mode.rate_aware, c.rate_aware);
    EXPECT_EQ(mode.constant_rate, c.constant_rate);
    // Seeding is expected in one row alone, block match 0 at 1150 kbps; with block match 1 or 2 a
    // bit rate leaves it off.
    EXPECT_EQ(mode.seeded_search, c.seeded_search);
    EXPECT_EQ(mode.vector_fields, c.vector_fields);
    EXPECT_EQ(mode.slice_per_row, c.slice_per_row);
    EXPECT_EQ(mode.decoder_reconstruction, c.decoder_reconstruction);
}

// (block match, criterion, kbps) -> search, rate-aware, constant rate, seeded, fields, slice per row,
// decoder reconstruction
INSTANTIATE_TEST_SUITE_P(Jobs, CodingModes,
                         testing::Values(mode_case{"logarithmic", 0, 0, 0, 0, false, false, false, false, false, false},
                                         mode_case{"full_squared", 1, 1, 0, 1, false, false, false, false, false, false},
                                         mode_case{"rate_aware", 2, 0, 0, 0, true, false, false, true, true, true},
                                         mode_case{"logarithmic_at_rate", 0, 0, 1150, 0, false, true, true, true, true, true},
                                         mode_case{"full_at_rate", 1, 0, 1150, 1, false, true, false, false, true, true},
                                         mode_case{"rate_aware_at_rate", 2, 1, 800, 0, true, true, false, true, true, true}),
                         [](const testing::TestParamInfo<mode_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::coder
