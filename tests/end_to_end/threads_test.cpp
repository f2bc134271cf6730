// Any number of threads writes the stream and the console lines of one thread,
// byte for byte, and fails the way one thread fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Every picture type; forward and backward ranges that differ, half and whole pels.
const std::string mixed_scheme =
    "B 6 1 0 1 0\nB 7 2 1 0 0\nI 4\nB 6 1 0 2 1\nP 5 1 0\nB 7 2 1 1 0\nP 5 0 1\n";

// The console lines with the elapsed times blanked: they measure the run, not the job.
std::string without_times(const std::string& text)
{
    std::istringstream lines(text);
    std::string line, result;
    while (std::getline(lines, line)) {
        const size_t seconds = line.find(" seconds, ");
        if (line.rfind("  ", 0) == 0 && seconds != std::string::npos) {
            line = "  #" + line.substr(seconds);
        } else if (line.rfind("total encoding time: ", 0) == 0) {
            line = "total encoding time: #";
        }
        result += line + "\n";
    }
    return result;
}

struct job_output {
    run_result console;
    std::vector<uint8_t> stream;
};

job_output run_job(const std::string& folder, const std::vector<std::string>& options, const std::string& threads)
{
    std::vector<std::string> args = options;
    if (!threads.empty()) args.push_back(threads);
    args.insert(args.end(), {"job.ctl", "frames.txt", "out.mpg"});
    job_output output;
    output.console = run_kavel(args, folder);
    output.console.out = without_times(output.console.out);
    output.stream = read_file(folder + "/out.mpg");
    return output;
}

void expect_same_for_every_thread_count(const std::string& folder, const std::vector<std::string>& options,
                                        int expected_status)
{
    const job_output one = run_job(folder, options, "-j1");
    EXPECT_EQ(one.console.exit_status, expected_status) << one.console.err;
    if (expected_status == 0) {
        EXPECT_FALSE(one.stream.empty());
    }
    for (const std::string threads : {"-j2", "-j3", "-j0", ""}) {
        SCOPED_TRACE(threads.empty() ? "default threads" : threads);
        const job_output many = run_job(folder, options, threads);
        EXPECT_EQ(many.console.exit_status, one.console.exit_status);
        EXPECT_EQ(many.console.out, one.console.out);
        EXPECT_EQ(many.console.err, one.console.err);
        EXPECT_EQ(many.stream, one.stream);
    }
}

struct thread_case {
    const char* name;
    std::string scheme;
    std::vector<std::string> options;
    int width, height, frames;
    bool quarter;
};

TEST(Threads, SameStreamAndConsoleLinesForEveryThreadCount)
{
    const thread_case cases[] = {
        {"logarithmic, absolute", mixed_scheme, {"-v3"}, 64, 80, 11, false},
        {"full search, absolute", mixed_scheme, {"-v3", "-m1"}, 64, 80, 11, false},
        {"logarithmic, squared", mixed_scheme, {"-v3", "-d1"}, 64, 80, 11, false},
        {"full search, squared", mixed_scheme, {"-v3m1d1"}, 64, 80, 11, false},
        {"odd size, long vectors", "I 8\nB 9 3 0 3 1\nP 8 3 0\n", {"-v3"}, 99, 77, 8, false},
        {"quarter resolution", mixed_scheme, {"-v3", "-q"}, 64, 96, 8, true},
        {"Xing", "I 8\n", {"-v3", "-x"}, 48, 64, 6, false},
        {"quiet", mixed_scheme, {}, 64, 80, 11, false},
        // without lines per macroblock the threads code whole rows, which the writer copies
        {"whole rows, odd size, long vectors", "I 8\nB 9 3 0 3 1\nP 8 3 0\n", {"-v1"}, 99, 77, 8, false},
        {"rate-aware", mixed_scheme, {"-v2", "-m2"}, 64, 80, 11, false},
        {"constant rate, low", mixed_scheme, {"-v2", "-b40"}, 64, 80, 11, false},
        // the logarithmic search seeded by the left macroblock and the reference's field
        {"constant rate, whole rows", mixed_scheme, {"-v1", "-b150"}, 64, 80, 11, false},
        {"constant rate, rate-aware", mixed_scheme, {"-v1", "-b150", "-m2"}, 64, 80, 11, false},
        {"constant rate too low, rate-aware", mixed_scheme, {"-v1", "-b8", "-m2"}, 64, 80, 11, false},
        // 177 rows: the last slice starts on row 174 and goes on over the two below
        {"rate-aware, slice over several rows", "I 8\nB 9 1 0 1 0\nP 8 1 0\n", {"-m2d1"}, 16, 2832, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string folder = dir.path().string();
        write_scene(folder, image_kind::ppm, c.width, c.height, c.frames, {-21, 11, 37, -15, 12}, c.quarter);
        write_file(dir.file("job.ctl"), c.scheme);
        expect_same_for_every_thread_count(folder, c.options, 0);
    }
}

TEST(Threads, AFrameThatCannotBeOpenedEndsTheJobAsWithOneThread)
{
    // Frame 5 is a P picture, frame 3 a B picture coded after it, frame 10 the last.
    for (const int missing : {5, 3, 10}) {
        SCOPED_TRACE(missing);
        scratch_dir dir;
        const std::string folder = dir.path().string();
        write_scene(folder, image_kind::ppm, 64, 80, 11, {-21, 11, 37, -15, 12});
        std::string list;
        for (int frame = 0; frame < 11; ++frame) {
            list += frame == missing ? "missing.ppm\n" : "frame" + std::to_string(frame) + ".ppm\n";
        }
        write_file(dir.file("frames.txt"), list);
        write_file(dir.file("job.ctl"), mixed_scheme);
        expect_same_for_every_thread_count(folder, {"-v2"}, 1);
        EXPECT_EQ(run_job(folder, {}, "").console.err, "Couldn't open input file");
    }
}

// Threads open the files of the pictures ahead; with few descriptors left they
// open fewer ahead, and a job that one thread completes completes with any number.
TEST(Threads, FewDescriptorsOpenFewerFilesAhead)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_scene(folder, image_kind::ppm, 32, 32, 30, {-21, 11, 37, -15, 12});
    write_file(dir.file("job.ctl"), "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n");
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    // the frame list, or a template (no list file open: one descriptor more)
    for (const std::string arguments : {"job.ctl frames.txt", "-t0 job.ctl frame%d.ppm"}) {
        const auto run = [&](int limit, const std::string& threads) {
            std::filesystem::remove(dir.file("out.mpg"));
            const auto result = run_program(
                "/bin/sh",
                {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" " + threads + " " + arguments + " out.mpg",
                 kavel},
                folder);
            return std::make_pair(result, std::filesystem::exists(dir.file("out.mpg")) ? read_file(dir.file("out.mpg"))
                                                                                      : std::vector<uint8_t>{});
        };
        // the lowest limit at which one thread completes the job (what the test runner leaves open varies)
        int lowest = 4;
        while (lowest < 64 && run(lowest, "-j1").first.exit_status != 0) ++lowest;
        ASSERT_LT(lowest, 64);
        for (int limit = lowest; limit <= lowest + 2; ++limit) {
            SCOPED_TRACE(arguments + ", ulimit -n " + std::to_string(limit));
            const auto one = run(limit, "-j1");
            ASSERT_EQ(one.first.exit_status, 0) << one.first.err;
            for (const std::string threads : {"-j4", "-j8", "-j15"}) {
                SCOPED_TRACE(threads);
                const auto many = run(limit, threads);
                EXPECT_EQ(many.first.exit_status, 0);
                EXPECT_EQ(many.first.err, "");
                EXPECT_TRUE(many.second == one.second);
            }
        }
    }
}

}  // namespace
}  // namespace kavel::testing
