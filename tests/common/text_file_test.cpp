// Text helpers shared by the readers: white space, numbers as scanf's %d reads
// them, and the cleaning of text files.
#include <gtest/gtest.h>

#include "common/text_file.h"

namespace kavel {
namespace {

// Checks the three text helpers on fixed inputs, with no files and no state shared between tests.
// The scan table drives one loop.
TEST(TextHelpers, WhiteSpaceIsTheCLocaleSet)
{
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_space(c)) << c;
    for (const int c : {-1, 0, int{'a'}, int{'0'}, int{'#'}, 0x1a, 0xa0}) EXPECT_FALSE(is_space(c)) << c;
}

TEST(TextHelpers, NumbersScanLikePercentD)
{
    struct scan_case {
        const char* text;
        size_t position;
        bool found;
        long long value;
        // Index just past the last digit, counted from the start of text and not from position:
        // "ab 5" scanned from 2 ends at 4. Compared only when found is true.
        size_t end;
    };
    const scan_case cases[] = {
        {"12", 0, true, 12, 2},
        {" \t\n-7x", 0, true, -7, 5},
        {"+31", 0, true, 31, 3},
        {"ab 5", 2, true, 5, 4},
        {"-", 0, false, 0, 1},
        {"  x", 0, false, 0, 2},
        {"", 0, false, 0, 0},
        {"99999999999999999999999", 0, true, 10000000000000LL, 23},  // saturates, never wraps
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.text);
        const number_scan scan = scan_number(c.text, c.position);
        EXPECT_EQ(scan.found, c.found);
        if (c.found) {
            EXPECT_EQ(scan.end, c.end);
            // Only the saturating row exceeds 1LL << 40, so the exact limit may change as long as
            // it stays at or above that.
            if (c.value < (1LL << 40)) {
                EXPECT_EQ(scan.value, c.value);
            } else {
                EXPECT_GE(scan.value, 1LL << 40);
            }
        }
    }
}

TEST(TextHelpers, CleaningDropsCarriageReturnsAndNulsAndStopsAtCtrlZ)
{
    // The length 8 keeps the embedded NUL in the view, and the literal is split so that d is not
    // taken as part of the hex escape.
    EXPECT_EQ(clean_text(std::string_view("a\r\nb\0c\x1a" "d", 8)), "a\nbc");
    EXPECT_EQ(clean_text("plain"), "plain");
}

}  // namespace
}  // namespace kavel
