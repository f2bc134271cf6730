// The same input gives the same bytes: with the plain kernels or the fastest
// ones, in every build type, on every machine. And the console lines of a job.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "control/cpu_features.h"
#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

const std::string mixed_scheme =
    "B 6 1 0 1 0\nI 4\nB 6 1 0 2 1\nP 5 1 0\nB 7 2 1 1 0\nP 5 2 1\n";

uint64_t fnv1a(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
    return hash;
}

struct exact_case {
    int block_match, error_criterion;
    uint64_t stream_hash;  // the stream every build and machine must write
};

TEST(Exactness, PlainAndFastKernelsWriteTheSameStream)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 99, 77, 9, {-27, 13, 45, -18, 14});
    const exact_case cases[] = {{0, 0, 949335417836342400ull},
                                {1, 0, 3657796449821214985ull},
                                {0, 1, 15584514042517685626ull},
                                {1, 1, 10256186342943458404ull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "-m" << c.block_match << " -d" << c.error_criterion);
        set_simd_level(simd_level::scalar);
        encode_in_process(folder, mixed_scheme, dir.file("plain.mpg"), false, c.block_match, c.error_criterion);
        set_simd_level(detected_simd_level());
        encode_in_process(folder, mixed_scheme, dir.file("fast.mpg"), false, c.block_match, c.error_criterion);
        const auto plain = read_file(dir.file("plain.mpg"));
        EXPECT_EQ(plain, read_file(dir.file("fast.mpg")));
        EXPECT_EQ(fnv1a(plain), c.stream_hash);
        ::testing::Test::RecordProperty("stream_hash_m" + std::to_string(c.block_match) + "_d" + std::to_string(c.error_criterion), std::to_string(fnv1a(plain)));
    }
}

TEST(ConsoleLines, VerbosityOneJob)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 16, 16, 1, {});
    write_file(dir.file("i.ctl"), "I 8\n");
    const auto result = run_kavel({"-v1", "i.ctl", "frames.txt", "out.mpg"}, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex("Image type: PPM\n"
                                                        "Image size: 16x16\n"
                                                        "Encoding 1 frames\n"
                                                        "Encoding frame 0 \\(I,q=8\\)\n"
                                                        "  0 seconds, [0-9]+ bits\n"
                                                        "total encoding time: 0s\n")))
        << result.out;
}

TEST(ConsoleLines, MacroblockAndMotionLines)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 48, 32, 3, {24, 8, -40, 12, 10});
    write_file(dir.file("j.ctl"), "I 8\nB 10 1 0 1 0\nP 9 1 0\n");
    const auto result = run_kavel({"-v3", "j.ctl", "frames.txt", "out.mpg"}, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::regex intra_line(R"(\(\s*\d+,\s*\d+\) I \d+ bits)");
    const std::regex p_decision(R"(var=\d+, d0=\d+, dmin=\d+)");
    const std::regex b_decision(R"(var=\d+, dminf=\d+, dminb=\d+, dmind=\d+)");
    const std::regex predicted_line(
        R"(\(\s*\d+,\s*\d+\) [IPBD]( CBP:[0-9a-f]{2}( FV:[ -]*\d+,[ -]*\d+| {11})( BV:[ -]*\d+/[ -]*\d+| {11})( skipped)?)? \d+ bits)");
    std::istringstream lines(result.out);
    std::string line, picture;
    int macroblock_lines = 0, decision_lines = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("Encoding frame", 0) == 0) {
            picture = line.substr(line.find('(') + 1, 1);
            continue;
        }
        if (line.rfind("var=", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, picture == "P" ? p_decision : b_decision)) << line;
            ++decision_lines;
            continue;
        }
        if (line[0] != '(') continue;
        EXPECT_TRUE(std::regex_match(line, picture == "I" ? intra_line : predicted_line)) << line;
        ++macroblock_lines;
    }
    EXPECT_EQ(macroblock_lines, 3 * 6);  // every macroblock of every picture, skipped or not
    EXPECT_EQ(decision_lines, 2 * 6);    // every macroblock of the P and the B picture
}

}  // namespace
}  // namespace kavel::testing
