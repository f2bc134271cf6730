// The control file: line reading, every check in its order, the echo.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "control/control_file.h"
#include "common/fatal_error.h"
#include "common/text_file.h"
#include "support/test_support.h"

namespace kavel::control {
namespace {

// Feeds control text to the parser and compares the resulting coding scheme, the echo or the
// message carried by fatal_exit. The table cases go through a real file in a scratch directory and
// read_control_file, while the field, echo and random tests hand text straight to
// parse_control_text. A rejected text shows up as a thrown fatal_exit, so a case counts as
// accepted when the call returns. The random test then checks the properties that an accepted
// scheme must have, whatever the input was.
std::string repeat(const std::string& line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
}

struct control_case {
    // Becomes the test's name suffix through the lambda at the end of the table, so it must be
    // unique and made of letters, digits and underscores.
    const char* name;
    std::string text;
    bool xing;
    std::string failure;  // empty: accepted
    int length;           // scheme_length when accepted
};

class ControlFileCases : public ::testing::TestWithParam<control_case> {};

TEST_P(ControlFileCases, AcceptsOrReportsTheFirstFault)
{
    const control_case& c = GetParam();
    testing::scratch_dir dir;
    testing::write_file(dir.file("ctl"), c.text);
    coding_params params;
    params.xing_mode = c.xing ? 1 : 0;
    // An unexpected fatal_exit is not caught in this branch, so GoogleTest reports it as a failure
    // of the case.
    if (c.failure.empty()) {
        read_control_file(dir.file("ctl"), params);
        EXPECT_EQ(params.scheme_length, c.length);
    } else {
        try {
            read_control_file(dir.file("ctl"), params);
            FAIL() << "accepted";
        } catch (const fatal_exit& failure) {
            // The whole message is compared, including whether it ends in a line end: "invalid
            // type\n" has one, the quant_scale range message has none.
            EXPECT_EQ(failure.message, c.failure);
        }
    }
}

// The next read starts right behind these 61 characters. If only the line end is left, it reads as
// an empty line and gives "invalid type"; if "P 9 2 0" is left, that becomes entry 2.
const std::string long_padding(58, ' ');  // "I 8" plus this fills one 61-character read

// Several rows hold two faults to pin the order of the checks. "P 99 99 99" in Xing mode reports
// the P and not its numbers, "X 99" reports the type and not the quantizer, and an empty 33rd line
// reports too many lines and not a bad type. Rows with a NUL byte pass an explicit length, since
// the string would otherwise end at the NUL. Huge numbers must reach the range check as too large,
// not wrapped into 1..31.
INSTANTIATE_TEST_SUITE_P(
    Lines, ControlFileCases,
    ::testing::Values(
        control_case{"empty_file", "", false, "no or invalid coding scheme specified", 0},
        control_case{"only_ctrl_z", "\x1a", false, "no or invalid coding scheme specified", 0},
        control_case{"ctrl_z_ends_the_file", "I 8\n\x1aP x\n", false, "", 1},
        control_case{"thirty_two_lines", repeat("I 8\n", 32), false, "", 32},
        control_case{"thirty_third_empty_line", repeat("I 8\n", 32) + "\n", false, "too many lines in ctlfile", 0},
        control_case{"empty_line", "I 8\n\nP 9 2 0\n", false, "invalid type\n", 0},
        control_case{"leading_blank", " I 8\n", false, "invalid type\n", 0},
        control_case{"lower_case_letters", "i 8\nb 10 2 0 2 0\np 9 2 0\n", false, "", 3},
        control_case{"unused_numbers_not_checked", "I 8 9 9 9 9\nP 8 2 0 9 9\n", false, "", 2},
        control_case{"last_line_without_line_end", "I 8\nP 9 2 0", false, "", 2},
        control_case{"crlf_line_ends", "I 8\r\nB 10 2 0 2 0\r\nP 9 2 0\r\n", false, "", 3},
        control_case{"nul_bytes_skipped", std::string("I\0 8\n", 5), false, "", 1},
        control_case{"xing_accepts_i", "I 5\n", true, "", 1},
        control_case{"xing_rejects_p_before_numbers", "I 5\nP 99 99 99\n", true, "no P frames allowed in Xing mode", 0},
        control_case{"xing_rejects_b", "I 5\nb\n", true, "no B frames allowed in Xing mode", 0},
        control_case{"type_reported_before_quant", "X 99\n", false, "invalid type\n", 0},
        control_case{"quant_zero", "I 0\n", false, "invalid quant_scale, must be in range 1..31", 0},
        control_case{"quant_32", "I 32\n", false, "invalid quant_scale, must be in range 1..31", 0},
        control_case{"quant_huge", "I 999999999999999999999999\n", false, "invalid quant_scale, must be in range 1..31", 0},
        control_case{"forward_r_size", "I 8\nP 9 7 0\n", false, "invalid forward_r_size, must be in range 0..6", 0},
        control_case{"full_pel_forward", "I 8\nP 9 2 2\n", false, "invalid full_pel_forward_vector, must be 0 or 1", 0},
        control_case{"backward_r_size", "I 8\nB 9 2 0 -1 0\nP 9 2 0\n", false, "invalid backward_r_size, must be in range 0..6", 0},
        control_case{"full_pel_backward", "I 8\nB 9 2 0 2 5\nP 9 2 0\n", false, "invalid full_pel_backward_vector, must be 0 or 1", 0},
        control_case{"p_before_first_i", "B 10 2 0 2 0\nP 9 2 0\nI 8\n", false, "coding scheme contains a P before the first I", 0},
        control_case{"ends_with_b", "I 8\nP 9 2 0\nB 10 2 0 2 0\n", false, "coding scheme doesn't end with I or P", 0},
        control_case{"leading_b_entries", "B 10 2 0 2 0\nB 10 2 0 2 0\nI 8\n", false, "", 3},
        control_case{"missing_quant", "I\n", false, "line 1 of ctlfile: quant_scale is missing or not a number\n", 0},
        control_case{"not_a_number", "I 8\nP 9 2 x\n", false, "line 2 of ctlfile: full_pel_forward_vector is missing or not a number\n", 0},
        control_case{"missing_backward", "I 8\nB 9 2 0\nP 9 2 0\n", false, "line 2 of ctlfile: backward_r_size is missing or not a number\n", 0},
        control_case{"long_line_continues_as_empty_line", "I 8" + long_padding + "\n", false, "invalid type\n", 0},
        control_case{"long_line_rest_is_a_line", "I 8" + long_padding + "P 9 2 0\n", false, "", 2},
        control_case{"binary_junk", std::string("\xff\xfe\x01\x02", 4), false, "invalid type\n", 0}),
    [](const ::testing::TestParamInfo<control_case>& info) { return std::string(info.param.name); });

TEST(ControlFile, MissingFileIsReported)
{
    coding_params params;
    try {
        read_control_file("/nonexistent/ctl", params);
        FAIL();
    } catch (const fatal_exit& failure) {
        EXPECT_EQ(failure.message, "Couldn't open control file");
    }
}

TEST(ControlFile, StoresTheUsedFieldsOnly)
{
    coding_params params;
    parse_control_text("B 10 2 0 3 1\nI 8 9 9 9 9\nP 9 2 1 5 5\n", params);
    // Must stop the test on failure, because the checks below read entries 0 to 2.
    ASSERT_EQ(params.scheme_length, 3);
    const auto& b = params.scheme[0];
    EXPECT_EQ(b.picture_type, 3);
    EXPECT_EQ(b.quant_scale, 10);
    EXPECT_EQ(b.forward_r_size, 2);
    EXPECT_EQ(b.full_pel_forward_vector, 0);
    EXPECT_EQ(b.backward_r_size, 3);
    EXPECT_EQ(b.full_pel_backward_vector, 1);
    const auto& i = params.scheme[1];
    EXPECT_EQ(i.picture_type, 1);
    EXPECT_EQ(i.quant_scale, 8);
    EXPECT_EQ(i.forward_r_size, 0);
    EXPECT_EQ(i.backward_r_size, 0);
    const auto& p = params.scheme[2];
    EXPECT_EQ(p.full_pel_forward_vector, 1);
    EXPECT_EQ(p.backward_r_size, 0);
    EXPECT_EQ(p.full_pel_backward_vector, 0);
}

TEST(ControlFile, EchoesEachLineAtVerbosityTwo)
{
    coding_params params;
    // Level 2 turns the echo on. The letter is printed as typed, so "i 8" gives "type=i", and only
    // the numbers that the picture type uses are printed.
    params.verbosity = 2;
    ::testing::internal::CaptureStdout();
    parse_control_text("B 10 2 0 2 0\ni 8\nP 9 2 0\n", params);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "type=B, quant=10 forw_r_size=2, full_pel_forw=0 back_r_size=2, full_pel_back=0\n"
              "type=i, quant=8\n"
              "type=P, quant=9 forw_r_size=2, full_pel_forw=0\n");

    // One level lower must print nothing, which puts the threshold for the echo exactly at 2.
    params.verbosity = 1;
    ::testing::internal::CaptureStdout();
    parse_control_text("I 8\n", params);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace kavel::control

namespace kavel::control {
namespace {

// Random bytes, long lines and huge numbers end in a message or a scheme, never in a crash.
TEST(ControlFile, ArbitraryBytesNeverCrash)
{
    // A fixed seed gives the same 3000 texts on every run, so a failing trial can be repeated.
    std::mt19937 random(5);
    // Pieces of valid syntax let some trials get past the first checks, which purely random bytes
    // would seldom do. The NUL is built by count because "\0" as a literal would convert to an
    // empty string, and the 70 blanks are longer than one 61-character read.
    const std::string pieces[] = {"I", "P", "B", "i", " ", "\n", "\r", std::string(1, '\0'), "\x1a", "-",
                                  "99999999999999999999999999", "2", "0", "1", "31", "\t", "x", std::string(70, ' ')};
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        const int length = static_cast<int>(random() % 200);
        for (int i = 0; i < length; ++i) {
            // About one step in three adds a random byte, the others a whole piece, so length
            // counts steps and the text can be much longer than 200 bytes.
            text += random() % 3 == 0 ? std::string(1, static_cast<char>(random() % 256)) : pieces[random() % std::size(pieces)];
        }
        coding_params params;
        // Odd trials run in Xing mode, even ones in normal mode.
        params.xing_mode = static_cast<int16_t>(trial % 2);
        try {
            parse_control_text(clean_text(text), params);
            // What the sequence loop relies on.
            ASSERT_GE(params.scheme_length, 1);
            // Both bounds are fatal assertions because the length is used as an index through a
            // raw pointer below; a length of 0 would read the entry before the first.
            ASSERT_LE(params.scheme_length, max_scheme_length);
            const auto* entries = params.scheme.data();
            EXPECT_NE(entries[params.scheme_length - 1].picture_type, picture_type_b);
            // Steps over leading B entries, which are allowed before the first I, as in B, B, I.
            // The entry found must be an I, since a P there would have no earlier picture to refer
            // to.
            int first = 0;
            while (entries[first].picture_type == picture_type_b) ++first;
            EXPECT_EQ(entries[first].picture_type, picture_type_i);
            for (int i = 0; i < params.scheme_length; ++i) {
                if (params.xing_mode) {
                    EXPECT_EQ(entries[i].picture_type, picture_type_i);
                }
                EXPECT_GE(entries[i].quant_scale, 1);
                EXPECT_LE(entries[i].quant_scale, 31);
            }
        } catch (const fatal_exit& failure) {
            // Any exception other than fatal_exit escapes and fails the test, so rejection has to
            // come with a message.
            EXPECT_FALSE(failure.message.empty());
        }
    }
}

}  // namespace
}  // namespace kavel::control
