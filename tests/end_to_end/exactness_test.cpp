// The same input gives the same bytes: with the plain kernels or the fastest
// ones, in every build type, on every machine. And the console lines of a job.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/cpu_features.h"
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

// " %d bits" with a non-negative count: the end of every statistics and macroblock line.
bool is_bit_count(const std::string& text)
{
    if (text.size() < 6 || text[0] != ' ' || text.substr(text.size() - 5) != " bits") return false;
    const std::string digits = text.substr(1, text.size() - 6);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

// The three-column numbers of a macroblock line, such as "(%3d,%3d)" or " FV:%3d,%3d".
bool is_field(const std::string& text, const char* format)
{
    int first = 0, second = 0;
    if (std::sscanf(text.c_str(), format, &first, &second) != 2) return false;
    char again[32];
    std::snprintf(again, sizeof again, format, first, second);
    return text == again;
}

// "(x,y) M", then for predicted macroblocks " CBP:cc", the forward and backward vectors
// or eleven blanks each, perhaps " skipped", and the bit count.
bool is_macroblock_line(const std::string& line, bool intra_only)
{
    if (line.size() < 12 || !is_field(line.substr(0, 9), "(%3d,%3d)") || line[9] != ' ') return false;
    const char mode = line[10];
    if (std::string("IPBD").find(mode) == std::string::npos) return false;
    std::string rest = line.substr(11);
    if (mode == 'I') return is_bit_count(rest);
    if (intra_only || rest.size() < 30 || rest.substr(0, 5) != " CBP:") return false;
    if (std::string(rest.substr(5, 2)).find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    const std::string forward = rest.substr(7, 11), backward = rest.substr(18, 11), blanks(11, ' ');
    if (!(mode == 'B' ? forward == blanks : is_field(forward, " FV:%3d,%3d"))) return false;
    if (!(mode == 'P' ? backward == blanks : is_field(backward, " BV:%3d/%3d"))) return false;
    rest = rest.substr(29);
    if (rest.rfind(" skipped", 0) == 0) rest = rest.substr(8);
    return is_bit_count(rest);
}

bool is_decision_line(const std::string& line, bool p_picture)
{
    long values[4] = {};
    char again[128];
    if (p_picture) {
        if (std::sscanf(line.c_str(), "var=%ld, d0=%ld, dmin=%ld", &values[0], &values[1], &values[2]) != 3) return false;
        std::snprintf(again, sizeof again, "var=%ld, d0=%ld, dmin=%ld", values[0], values[1], values[2]);
    } else {
        if (std::sscanf(line.c_str(), "var=%ld, dminf=%ld, dminb=%ld, dmind=%ld", &values[0], &values[1], &values[2],
                        &values[3]) != 4) {
            return false;
        }
        std::snprintf(again, sizeof again, "var=%ld, dminf=%ld, dminb=%ld, dmind=%ld", values[0], values[1], values[2],
                      values[3]);
    }
    return line == again;
}

TEST(ConsoleLines, VerbosityOneJob)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 16, 16, 1, {});
    write_file(dir.file("i.ctl"), "I 8\n");
    const auto result = run_kavel({"-v1", "i.ctl", "frames.txt", "out.mpg"}, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string head = "Image type: PPM\nImage size: 16x16\nEncoding 1 frames\nEncoding frame 0 (I,q=8)\n  0 seconds,";
    const std::string tail = "\ntotal encoding time: 0s\n";
    ASSERT_EQ(result.out.rfind(head, 0), 0u) << result.out;
    ASSERT_GT(result.out.size(), head.size() + tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    EXPECT_TRUE(is_bit_count(result.out.substr(head.size(), result.out.size() - head.size() - tail.size()))) << result.out;
}

TEST(ConsoleLines, LostConsoleOutputIsAFailure)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 16, 16, 1, {});
    write_file(dir.file("i.ctl"), "I 8\n");
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    const auto lost = run_program("/bin/sh", {"-c", "exec \"$0\" -v1 i.ctl frames.txt out.mpg > /dev/full", kavel},
                                  dir.path().string());
    EXPECT_EQ(lost.exit_status, 1);
    EXPECT_EQ(lost.err, "Couldn't write standard output\n");
    // With nothing to print, a full standard output does not matter.
    const auto quiet = run_program("/bin/sh", {"-c", "exec \"$0\" i.ctl frames.txt out.mpg > /dev/full", kavel},
                                   dir.path().string());
    EXPECT_EQ(quiet.exit_status, 0) << quiet.err;
}

TEST(ConsoleLines, MacroblockAndMotionLines)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 48, 32, 3, {24, 8, -40, 12, 10});
    write_file(dir.file("j.ctl"), "I 8\nB 10 1 0 1 0\nP 9 1 0\n");
    const auto result = run_kavel({"-v3", "j.ctl", "frames.txt", "out.mpg"}, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line, picture;
    int macroblock_lines = 0, decision_lines = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("Encoding frame", 0) == 0) {
            picture = line.substr(line.find('(') + 1, 1);
            continue;
        }
        if (line.rfind("var=", 0) == 0) {
            EXPECT_TRUE(is_decision_line(line, picture == "P")) << line;
            ++decision_lines;
            continue;
        }
        if (line.empty() || line[0] != '(') continue;
        EXPECT_TRUE(is_macroblock_line(line, picture == "I")) << line;
        ++macroblock_lines;
    }
    EXPECT_EQ(macroblock_lines, 3 * 6);  // every macroblock of every picture, skipped or not
    EXPECT_EQ(decision_lines, 2 * 6);    // every macroblock of the P and the B picture
}

}  // namespace
}  // namespace kavel::testing
