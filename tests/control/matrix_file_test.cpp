// Quantizer matrix files: 64 values 1..255, the echo, the failures.
#include <gtest/gtest.h>

#include <string>

#include "common/fatal_error.h"
#include "control/matrix_file.h"
#include "support/test_support.h"

namespace kavel::control {
namespace {

// Builds matrix texts by repeating a number and a separator, writes them to scratch files and runs
// read_matrix_file on them. Accepted files are judged by the stored values or the captured echo,
// rejected ones by the message in fatal_exit. Most tests pass verbosity 0 to keep the reader
// quiet; the two echo tests pass 2.
std::string numbers(int count, const std::string& value, const std::string& separator)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += value + separator;
    return text;
}

// Returns the message of the failure, or an empty string when the file is accepted. Each call has
// its own scratch directory, and path_name can be chosen because the message contains the file's
// path.
std::string failure_of(const std::string& text, const std::string& path_name = "m.mat")
{
    testing::scratch_dir dir;
    const auto path = dir.file(path_name);
    testing::write_file(path, text);
    matrix_file_values values{};
    try {
        read_matrix_file(path, values, 0);
    } catch (const fatal_exit& failure) {
        return failure.message;
    }
    return "";
}

TEST(MatrixFile, FlatMatrixEchoesEightLinesOfEight)
{
    testing::scratch_dir dir;
    testing::write_file(dir.file("flat.mat"), numbers(64, "16", " "));
    matrix_file_values values{};
    ::testing::internal::CaptureStdout();
    read_matrix_file(dir.file("flat.mat"), values, 2);
    // Each value is right-aligned in three columns and followed by a blank, except that a line end
    // replaces the blank after every eighth value.
    const std::string line = " 16  16  16  16  16  16  16  16\n";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), numbers(8, line, ""));
    for (const auto value : values) EXPECT_EQ(value, 16);
}

TEST(MatrixFile, LayoutOfNumbersDoesNotMatter)
{
    testing::scratch_dir dir;
    std::string one_line, one_per_line;
    for (int i = 1; i <= 64; ++i) {
        // Alternates blanks and tabs, while the other file has one number per line with CRLF line
        // ends.
        one_line += std::to_string(i) + (i % 2 ? " " : "\t");
        one_per_line += std::to_string(i) + "\r\n";
    }
    // 300 would be out of range if it were read, so this also shows that reading stops after 64
    // values.
    one_line += "300 junk after the 64th number is ignored";
    testing::write_file(dir.file("a.mat"), one_line);
    testing::write_file(dir.file("b.mat"), one_per_line);
    matrix_file_values a{}, b{};
    read_matrix_file(dir.file("a.mat"), a, 0);
    read_matrix_file(dir.file("b.mat"), b, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[63], 64);
}

TEST(MatrixFile, FirstValueIsKeptAsRead)
{
    testing::scratch_dir dir;
    testing::write_file(dir.file("m.mat"), "99 " + numbers(63, "16", " "));
    matrix_file_values values{};
    read_matrix_file(dir.file("m.mat"), values, 0);
    EXPECT_EQ(values[0], 99);  // the encoder, not the reader, puts 8 in the intra DC position
}

TEST(MatrixFile, Failures)
{
    // 10 + 1 + 53 makes exactly 64 numbers, so the 0 at index 10 is the only fault and the count
    // cannot be what is reported.
    EXPECT_EQ(failure_of(numbers(10, "16", " ") + "0 " + numbers(53, "16", " ")),
              "quantization coefficient out of range\n");
    EXPECT_EQ(failure_of(numbers(63, "16", " ") + "256"), "quantization coefficient out of range\n");
    EXPECT_EQ(failure_of("-16 " + numbers(63, "16", " ")), "quantization coefficient out of range\n");
    EXPECT_EQ(failure_of(numbers(63, "16", " ") + "99999999999999999999"), "quantization coefficient out of range\n");

    testing::scratch_dir dir;
    const auto short_file = dir.file("short.mat");
    testing::write_file(short_file, numbers(63, "16", " "));
    matrix_file_values values{};
    try {
        read_matrix_file(short_file, values, 0);
        FAIL();
    } catch (const fatal_exit& failure) {
        EXPECT_EQ(failure.message, short_file + " holds fewer than 64 numbers (or something that is not a number)\n");
    }
    // The scan finds no number at "x16", so the file counts as having five values; text that is
    // not a number and a file that ends early share one message.
    EXPECT_NE(failure_of(numbers(5, "16", " ") + "x16").find("fewer than 64 numbers"), std::string::npos);
    EXPECT_NE(failure_of("").find("fewer than 64 numbers"), std::string::npos);
    // A name is text, never a format.
    EXPECT_NE(failure_of("", "%s%n.mat").find("%s%n.mat holds"), std::string::npos);

    try {
        read_matrix_file("/nonexistent/m.mat", values, 0);
        FAIL();
    } catch (const fatal_exit& failure) {
        EXPECT_EQ(failure.message, "Couldn't open /nonexistent/m.mat\n");
    }
}

TEST(MatrixFile, ValuesEchoedBeforeAFailureStay)
{
    testing::scratch_dir dir;
    // The third number is out of range and the file is also too short. Values are checked and
    // echoed one at a time, so 1 and 2 are already printed when 300 stops the reader, and 300
    // itself is not printed.
    testing::write_file(dir.file("m.mat"), "1 2 300");
    matrix_file_values values{};
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(read_matrix_file(dir.file("m.mat"), values, 2), fatal_exit);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  1   2 ");
}

}  // namespace
}  // namespace kavel::control
