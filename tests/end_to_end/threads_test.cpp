// Any number of threads writes the stream and the console lines of one thread,
// byte for byte, and fails the way one thread fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <sched.h>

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

// The first n processors this process may run on, as taskset lists them; empty when it has fewer.
std::string processor_list(int n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        --n;
    }
    return n == 0 ? list : "";
}

// Without -j (or with -j0) a job runs one thread per processor of its affinity
// mask, the writer's among them. Counted in /proc while the job waits for its
// third frame on a named pipe, once at least the expected threads are there.
// (Not under the thread sanitizer, whose runtime adds a thread of its own.)
TEST(DefaultThreadCount, IsOnePerProcessorTheProcessMayUse)
{
    struct count_case {
        int processors;
        std::string option;
        int threads;
    };
    const count_case cases[] = {{1, "", 1}, {3, "", 3}, {3, "-j0", 3}, {3, "-j2", 2}, {1, "-j3", 3}};
    for (const count_case& c : cases) {
        const std::string cpus = processor_list(c.processors);
        if (cpus.empty()) GTEST_SKIP() << "fewer than " << c.processors << " processors";
        SCOPED_TRACE(std::to_string(c.processors) + " processors " + c.option);
        scratch_dir dir;
        std::string head = "YUV4MPEG2 W16 H16 F25:1 C420jpeg\n";
        for (int frame = 0; frame < 2; ++frame) head += "FRAME\n" + std::string(384, static_cast<char>(50 + frame));
        write_file(dir.file("head.y4m"), head);
        write_file(dir.file("job.ctl"), "I 5\nP 5 1 0\n");
        const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
        const std::string expected = std::to_string(c.threads);
        const std::string script =
            "mkfifo in.y4m || exit 1\n"
            "taskset -c " + cpus + " " + kavel + " " + c.option +
            " job.ctl in.y4m out.mpg & pid=$!\n"
            "exec 3>in.y4m\n"
            "cat head.y4m >&3\n"
            "i=0\n"
            "while [ $i -lt 200 ]; do n=$(ls /proc/$pid/task | wc -l); [ \"$n\" -ge " + expected +
            " ] && break; sleep 0.05; i=$((i+1)); done\n"
            "sleep 0.3\n"
            "ls /proc/$pid/task | wc -l\n"
            "exec 3>&-\n"
            "wait $pid\n";
        const auto result = run_program("/bin/sh", {"-c", script}, dir.path().string());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, expected + "\n") << result.err;
    }
}

}  // namespace
}  // namespace kavel::testing
