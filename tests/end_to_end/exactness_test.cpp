// The same input gives the same bytes: at every kernel level, in every build
// type, on every machine. And the console lines of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>
#include <string>

#include "common/cpu_features.h"
#include "stream_check.h"
#include "support/simd_level_guard.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Encodes small generated scenes and holds the results against pinned 64-bit hashes, against
// streams from other kernel levels, or against the expected shape of console lines. Two tests call
// the encoder in process, where a guard object picks the kernel level; the others run the built
// program, steered by its options and by KAVEL_SIMD. Stream bytes and console text go through the
// same hash, the text only after its clock readings are taken out. The hash of the default job
// stands in the in-process cases, the option table and the KAVEL_SIMD test, so an intended change
// of the stream has to reach all three.
const std::string mixed_scheme =
    "B 6 1 0 1 0\nI 4\nB 6 1 0 2 1\nP 5 1 0\nB 7 2 1 1 0\nP 5 2 1\n";

// 64-bit FNV-1a: each byte is xored in before the multiplication, and the product wraps modulo
// 2^64, which unsigned arithmetic defines. The order of the bytes counts, and empty input returns
// the start value unchanged, 14695981039346656037 in decimal.
uint64_t fnv1a(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
    return hash;
}

// One pair of search settings, named in failure traces by the options -m and -d. The four pairs
// without -m2 come back in the option table below with the same hashes, which ties the in-process
// encoder to the program.
struct exact_case {
    int block_match, error_criterion;
    uint64_t stream_hash;  // the stream every build and machine must write
};

TEST(Exactness, PlainAndFastKernelsWriteTheSameStream)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    // Neither side is a multiple of the 16-pel macroblock: 99 is 6 * 16 + 3 and 77 is 4 * 16 + 13,
    // so the right and bottom macroblocks reach past the picture.
    write_scene(folder, image_kind::ppm, 99, 77, 9, {-27, 13, 45, -18, 14});
    const exact_case cases[] = {{0, 0, 949335417836342400ull},
                                {1, 0, 3657796449821214985ull},
                                {0, 1, 15584514042517685626ull},
                                {1, 1, 10256186342943458404ull},
                                {2, 0, 3438526030778442191ull},
                                {2, 1, 11387354556370207519ull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "-m" << c.block_match << " -d" << c.error_criterion);
        {
            // The braces end this guard's life before the loop below sets other levels, so two
            // guards are never alive at once.
            const simd_level_guard guard(simd_level::scalar);
            encode_in_process(folder, mixed_scheme, dir.file("plain.mpg"), false, c.block_match, c.error_criterion);
        }
        const auto plain = read_file(dir.file("plain.mpg"));
        // The pinned hash checks the scalar stream only; the loop then compares whole streams with
        // it. A kernel that differs thus fails at its own level, while a change common to all
        // levels fails here.
        EXPECT_EQ(fnv1a(plain), c.stream_hash);
        for (const simd_level level : available_simd_levels()) {
            const simd_level_guard guard(level);
            encode_in_process(folder, mixed_scheme, dir.file("fast.mpg"), false, c.block_match, c.error_criterion);
            EXPECT_EQ(plain, read_file(dir.file("fast.mpg"))) << "level " << static_cast<int>(level);
        }
        ::testing::Test::RecordProperty("stream_hash_m" + std::to_string(c.block_match) + "_d" + std::to_string(c.error_criterion), std::to_string(fnv1a(plain)));
    }
}

// Console output without its clock readings, which differ from run to run.
std::string without_times(const std::string& out)
{
    std::istringstream lines(out);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (line.rfind("total encoding time: ", 0) == 0) continue;
        const size_t seconds = line.find(" seconds, ");
        // The 9 skips " seconds," but not the blank after it: "  0 seconds, 123 bits" becomes "  #
        // seconds, 123 bits". The test for two leading blanks leaves other lines that mention
        // seconds as they are.
        if (seconds != std::string::npos && line.rfind("  ", 0) == 0) line = "  # seconds," + line.substr(seconds + 9);
        kept += line + '\n';
    }
    return kept;
}

// One run of the program. The intra_only member comes last and has a default, so that rows which
// don't need it can leave it out.
struct pinned_case {
    const char* name;
    std::vector<std::string> options;
    int matrix_files;      // 0, 1 (intra) or 2 (intra and non-intra)
    uint64_t stream_hash;  // what the job writes, on every build and machine
    uint64_t console_hash; // its standard output without the times
    bool intra_only = false; // the I-only scheme without -x
};

// Every option that changes the stream or the console, on one small moving scene
// of all three picture types with half- and whole-pel vectors.
TEST(Exactness, PinnedStreamsAndConsoleForEveryOption)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 99, 77, 9, {-27, 13, 45, -18, 14});
    write_file(dir.file("job.ctl"), mixed_scheme);
    write_file(dir.file("xing.ctl"), "I 6\nI 9\nI 3\n");
    // Quarter resolution wants even sizes: this one halves to the same 99x77.
    std::filesystem::create_directory(dir.file("large"));
    // The motion numbers are doubled along with the sides, so that after halving the scene moves
    // as the small one does.
    write_scene(dir.file("large"), image_kind::ppm, 198, 154, 9, {-54, 26, 90, -36, 28});
    std::string intra, inter;
    for (int i = 0; i < 64; ++i) {
        // Builds 64 distinct entries from 8 to 97, eight to a line; the first row starts 8 45 82
        // 29. The uneven steps make a swapped or misplaced entry change the matrix.
        intra += std::to_string(8 + (i * 37) % 90) + (i % 8 == 7 ? "\n" : " ");
        // Entries run from 12 to 51 and start 12 23 34 45 16. They differ from the intra matrix,
        // so mixing up the two files would change the stream.
        inter += std::to_string(12 + (i * 11) % 40) + (i % 8 == 7 ? "\n" : " ");
    }
    write_file(dir.file("intra.mat"), intra);
    write_file(dir.file("inter.mat"), inter);
    // The console hash 14695981039346656037 is that of empty text: without -v a job must print
    // nothing. Rows that differ only in verbosity share a stream hash, as verbose_1 and verbose_2
    // do, or default and verbose_3, which shows that printing leaves the stream alone.
    const pinned_case cases[] = {
        {"default", {}, 0, 949335417836342400ull, 14695981039346656037ull},
        {"full_search", {"-m1"}, 0, 3657796449821214985ull, 14695981039346656037ull},
        {"squared", {"-d1"}, 0, 15584514042517685626ull, 14695981039346656037ull},
        {"full_search_squared", {"-m1", "-d1"}, 0, 10256186342943458404ull, 14695981039346656037ull},
        {"intra_matrix", {}, 1, 7054289523228317196ull, 14695981039346656037ull},
        {"both_matrices", {"-m1"}, 2, 113636808147299048ull, 14695981039346656037ull},
        {"quarter", {"-q"}, 0, 10431928447980094449ull, 14695981039346656037ull},
        {"xing", {"-x"}, 0, 17509518315816711478ull, 14695981039346656037ull},
        {"xing_quarter_verbose_2", {"-x", "-q", "-v2"}, 0, 4802109159958236434ull, 8532722666630765461ull},
        {"verbose_1", {"-v1"}, 2, 5425107714296579234ull, 16897588275163598411ull},
        {"verbose_2", {"-v2"}, 2, 5425107714296579234ull, 12556750099796307030ull},
        {"verbose_3", {"-v3"}, 0, 949335417836342400ull, 13093297479435683323ull},
        {"verbose_3_full_search_squared", {"-v3", "-m1", "-d1"}, 0, 10256186342943458404ull, 9664966770671873812ull},
        {"intra_only", {}, 1, 10258503495405793058ull, 14695981039346656037ull, true},
        {"system_stream", {"-s"}, 0, 11187526244037620183ull, 14695981039346656037ull},
        {"transport_stream", {"--ts"}, 0, 5220244880524316195ull, 14695981039346656037ull},
        {"display_aspect", {"--aspect=16:9"}, 0, 16499450891892978976ull, 14695981039346656037ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        // Matrix files go after the options and before the three positional names, intra first.
        // Their names carry no "../", so they are found only from the main folder; no row joins
        // them with -q, and one that did would need the prefix.
        if (c.matrix_files >= 1) args.push_back("intra.mat");
        if (c.matrix_files >= 2) args.push_back("inter.mat");
        const bool quarter = std::find(args.begin(), args.end(), "-q") != args.end();
        const std::string where = quarter ? dir.file("large") : folder;
        // A quarter job runs inside "large" to pick up that folder's frames.txt, while its control
        // file and output lie one level up. So out.mpg lands in the same place for every row and
        // the check below needs no special case.
        const std::string up = quarter ? "../" : "";
        const bool xing = std::find(args.begin(), args.end(), "-x") != args.end();
        for (const std::string& positional : {up + (xing || c.intra_only ? "xing.ctl" : "job.ctl"), std::string("frames.txt"), up + "out.mpg"}) {
            args.push_back(positional);
        }
        const auto result = run_kavel(args, where);
        // An assertion, not an expectation: after a failed job out.mpg could still be the one of
        // the row before, and its hash would mislead.
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto stream = read_file(dir.file("out.mpg"));
        const std::string console = without_times(result.out);
        EXPECT_EQ(fnv1a(stream), c.stream_hash) << "stream " << c.name;
        EXPECT_EQ(fnv1a(std::vector<uint8_t>(console.begin(), console.end())), c.console_hash) << "console " << c.name;
    }
}

// The program itself under every KAVEL_SIMD value writes the pinned stream of
// the in-process case -m0 -d0; an unknown value ends the job before any output.
TEST(Exactness, EveryKavelSimdValueWritesTheSameStream)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 99, 77, 9, {-27, 13, 45, -18, 14});
    write_file(dir.file("mixed.ctl"), mixed_scheme);
    // Made absolute before the child starts, since the child runs in the scratch folder, where a
    // relative path would no longer lead to the program.
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    // The last value sets the variable to an empty string, which must be accepted like the named
    // levels.
    for (const char* value : {"plain", "sse4.1", "avx2", ""}) {
        SCOPED_TRACE(::testing::Message() << "KAVEL_SIMD=" << value);
        // env sets the variable for this one child only, so the test's own environment stays
        // unchanged and no value leaks into the next run.
        const auto result = run_program("/usr/bin/env", {std::string("KAVEL_SIMD=") + value, kavel, "mixed.ctl",
                                                         "frames.txt", "out.mpg"},
                                        dir.path().string());
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(fnv1a(read_file(dir.file("out.mpg"))), 949335417836342400ull);
    }
    // With -v1 a running job would print its first lines at once, so empty standard output shows
    // that it ended before that. No other run writes unknown.mpg, which makes its absence
    // meaningful.
    const auto unknown = run_program("/usr/bin/env", {"KAVEL_SIMD=sse2", kavel, "-v1", "mixed.ctl", "frames.txt",
                                                      "unknown.mpg"},
                                     dir.path().string());
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "KAVEL_SIMD is \"sse2\"; use plain, sse4.1 or avx2, or leave it unset\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("unknown.mpg")));
}

// Under a constant rate the quantizers follow the bits, so any difference between the
// kernels would show in every later picture.
TEST(Exactness, ConstantRateStreamIsTheSameWithPlainAndFastKernels)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 99, 77, 9, {-27, 13, 45, -18, 14});
    for (const int block_match : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "-m" << block_match);
        {
            const simd_level_guard guard(simd_level::scalar);
            // No hash is pinned here: the scalar stream of the same run is the reference, so this
            // test speaks only about agreement between levels.
            encode_in_process(folder, mixed_scheme, dir.file("plain.mpg"), false, block_match, 0, false, 150);
        }
        const auto plain = read_file(dir.file("plain.mpg"));
        for (const simd_level level : available_simd_levels()) {
            const simd_level_guard guard(level);
            encode_in_process(folder, mixed_scheme, dir.file("fast.mpg"), false, block_match, 0, false, 150);
            EXPECT_EQ(plain, read_file(dir.file("fast.mpg"))) << "level " << static_cast<int>(level);
        }
    }
}

// " %d bits" with a non-negative count: the end of every statistics and macroblock line.
bool is_bit_count(const std::string& text)
{
    // The length test comes first because the later calls index from both ends. Six characters are
    // the two blanks and "bits"; " 123 bits" has nine, which leaves 9 - 6 = 3 digits. With exactly
    // six the digits are empty and the text is refused below.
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
    // Twelve characters cover the nine of the position, a blank, the mode letter and at least one
    // more, so the fixed offsets below stay inside the line.
    if (line.size() < 12 || !is_field(line.substr(0, 9), "(%3d,%3d)") || line[9] != ' ') return false;
    const char mode = line[10];
    if (std::string("IPBD").find(mode) == std::string::npos) return false;
    std::string rest = line.substr(11);
    if (mode == 'I') return is_bit_count(rest);
    if (intra_only || rest.size() < 30 || rest.substr(0, 5) != " CBP:") return false;
    if (std::string(rest.substr(5, 2)).find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    const std::string forward = rest.substr(7, 11), backward = rest.substr(18, 11), blanks(11, ' ');
    // Mode P needs the forward vector and blanks for the backward one, B the reverse, and D needs
    // both. The backward pair is split by a slash, the forward pair by a comma.
    if (!(mode == 'B' ? forward == blanks : is_field(forward, " FV:%3d,%3d"))) return false;
    if (!(mode == 'P' ? backward == blanks : is_field(backward, " BV:%3d/%3d"))) return false;
    rest = rest.substr(29);
    if (rest.rfind(" skipped", 0) == 0) rest = rest.substr(8);
    return is_bit_count(rest);
}

// P pictures print three values and other pictures four, under different labels, so a line of the
// wrong kind stops the scan early. As in is_field, printing the values again catches odd spacing
// and trailing text. Four 64-bit values of at most 20 characters and 28 of labels fit the buffer.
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
    // The expected text stops right after "seconds,", since the bit count that follows is not
    // fixed. Both times are spelled out as 0, which is why the job is a single 16x16 picture.
    const std::string head = "Image type: PPM\nImage size: 16x16\nEncoding 1 frames\nEncoding frame 0 (I,q=8)\n  0 seconds,";
    const std::string tail = "\ntotal encoding time: 0s\n";
    ASSERT_EQ(result.out.rfind(head, 0), 0u) << result.out;
    // Without this check the unsigned subtractions below could wrap around on short output. What
    // lies between head and tail must be the bit count alone, as the tail brings its own newline.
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
    // Each write to /dev/full fails as if the disk were full. The argument after the script
    // becomes $0, so the path needs no quoting inside it, and exec puts the program in the shell's
    // place, so the exit status is its own.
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
            // Takes the letter after the parenthesis, "I" from "Encoding frame 0 (I,q=8)". It
            // decides how the following lines are checked, so it has to be read before them.
            picture = line.substr(line.find('(') + 1, 1);
            continue;
        }
        if (line.rfind("var=", 0) == 0) {
            EXPECT_TRUE(is_decision_line(line, picture == "P")) << line;
            ++decision_lines;
            continue;
        }
        // Lines of other kinds are passed over, so a misspelt start would go unnoticed here; the
        // counts at the end catch it.
        if (line.empty() || line[0] != '(') continue;
        EXPECT_TRUE(is_macroblock_line(line, picture == "I")) << line;
        ++macroblock_lines;
    }
    // 48x32 pels are 3 by 2 macroblocks, six in each of the three pictures.
    EXPECT_EQ(macroblock_lines, 3 * 6);  // every macroblock of every picture, skipped or not
    EXPECT_EQ(decision_lines, 2 * 6);    // every macroblock of the P and the B picture
}

}  // namespace
}  // namespace kavel::testing
