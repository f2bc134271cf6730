// Under a constant rate the stream leaves the program picture by picture: while a
// y4m pipe is still open, the pictures coded so far are in the output file (and a
// job stopped by SIGTERM leaves them), or have reached an output pipe; a system
// stream's packs reach its file the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "stream_check.h"
#include "std_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// An I picture every third frame: the plan reads nine frames ahead, so 25 frames
// let the job code well over the pictures the tests wait for.
const std::string scheme = "I 4\nB 10 1 0 1 0\nP 8 1 0\n";
constexpr int frames_written = 25;
constexpr int pictures_awaited = 6;

std::string moving_y4m(int frames)
{
    std::string stream = "YUV4MPEG2 W48 H32 F25:1 Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> planes(48 * 32 * 3 / 2);
    for (int f = 0; f < frames; ++f) {
        for (size_t i = 0; i < planes.size(); ++i) {
            const int x = static_cast<int>(i % 48), y = static_cast<int>(i / 48);
            planes[i] = i < 48 * 32 ? static_cast<uint8_t>((x + 2 * f) * 5 + ((x * y + 3 * f) % 17) * 7) : 128;
        }
        stream += "FRAME\n" + std::string(planes.begin(), planes.end());
    }
    return stream;
}

size_t count_of(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// A job whose standard input is a pipe the test holds open, and whose standard
// output the test reads; standard error goes to a file.
struct live_job {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

live_job start_live_job(const std::vector<std::string>& args, const scratch_dir& dir)
{
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    // Room for every frame the test writes, so that writing never waits for the job.
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    const std::string err_path = dir.file("stderr");
    std::vector<char*> argv{const_cast<char*>(kavel.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        ::execv(kavel.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return {child, in[1], out[0]};
}

bool write_all(int descriptor, const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(descriptor, bytes.data() + at, bytes.size() - at);
        if (put <= 0) return false;
        at += static_cast<size_t>(put);
    }
    return true;
}

// Reads until done(text) holds or the output ends; a minute without a byte is
// taken as the job keeping its output back (the test then fails instead of hanging).
template <typename predicate>
bool read_until(int descriptor, std::string& text, predicate done)
{
    while (!done(text)) {
        pollfd ready{descriptor, POLLIN, 0};
        if (::poll(&ready, 1, 60 * 1000) <= 0) return false;
        char chunk[4096];
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got <= 0) return false;
        text.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// The job with these options from a y4m file to whole.mpg, for comparison; then the
// same options and live_args as a live job, given every frame of that file, its
// input left open. No pid when either fails.
live_job start_beside_whole_job(const scratch_dir& dir, const std::vector<std::string>& options,
                                const std::vector<std::string>& live_args)
{
    write_file(dir.file("s.ctl"), scheme);
    write_file(dir.file("whole.y4m"), moving_y4m(frames_written));
    std::vector<std::string> whole_args = options, args = options;
    whole_args.insert(whole_args.end(), {"s.ctl", "whole.y4m", "whole.mpg"});
    args.insert(args.end(), live_args.begin(), live_args.end());
    if (run_kavel(whole_args, dir.path().string()).exit_status != 0) return {};
    const live_job job = start_live_job(args, dir);
    if (job.pid > 0 && !write_all(job.input, moving_y4m(frames_written))) return {};
    return job;
}

const std::string picture_start_code("\0\0\1\0", 4);

// Waits for the job's report of pictures_awaited pictures coded (their lines come
// after they have been written), then stops it with SIGTERM; false when the report
// never came.
bool stop_when_reported(const live_job& job, std::string& console, int& status)
{
    const bool reported = read_until(job.output, console, [](const std::string& text) {
        return count_of(text, " bits\n") >= pictures_awaited;
    });
    ::kill(job.pid, SIGTERM);
    const bool ended = ::waitpid(job.pid, &status, 0) == job.pid;
    ::close(job.input);
    ::close(job.output);
    return reported && ended;
}

// The video a stopped job left: the first bytes of the video of the whole job,
// with at least the pictures reported, and those decode. (A write under way when
// the signal comes is cut short at a page of the file, so no more is asked of the
// last bytes.)
void expect_reported_pictures(const std::vector<uint8_t>& left, const std::vector<uint8_t>& whole,
                              const scratch_dir& dir)
{
    ASSERT_LT(left.size(), whole.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(), whole.begin()));
    // where the last picture reported ends: the start code after its own that is not a slice's
    const auto start_code = [&](auto from) {
        return std::search(from, whole.end(), picture_start_code.begin(), picture_start_code.begin() + 3);
    };
    auto end = whole.begin();
    for (int picture = 0; picture < pictures_awaited && end != whole.end(); ++picture) {
        end = std::search(end + (picture > 0 ? 4 : 0), whole.end(), picture_start_code.begin(), picture_start_code.end());
    }
    do {
        end = start_code(std::min(end + 4, whole.end()));
    } while (end != whole.end() && end[3] != 0x00 && end[3] != 0xB3 && end[3] != 0xB7 && end[3] != 0xB8);
    const auto reported_bytes = static_cast<size_t>(end - whole.begin());
    ASSERT_GE(left.size(), reported_bytes);
    write_file(dir.file("reported.m1v"), std::vector<uint8_t>(left.begin(), left.begin() + (end - whole.begin())));
    const decoded_stream decoded = decode_with_ffmpeg(dir.file("reported.m1v"));
    EXPECT_TRUE(decoded.ok) << decoded.errors;
    EXPECT_EQ(decoded.pictures.size(), static_cast<size_t>(pictures_awaited));
}

struct live_case {
    const char* name;
    std::vector<std::string> options;
};

class LiveOutput : public ::testing::TestWithParam<live_case> {};

// The job is stopped once it has reported pictures_awaited pictures coded, while
// its input is still open: the file holds at least those pictures, decodable, as
// the first bytes of the stream the whole job writes.
TEST_P(LiveOutput, AStoppedJobLeavesThePicturesItCoded)
{
    scratch_dir dir;
    const live_job job = start_beside_whole_job(dir, GetParam().options, {"-v1", "s.ctl", "-", "out.mpg"});
    ASSERT_GT(job.pid, 0);
    std::string console;
    int status = 0;
    ASSERT_TRUE(stop_when_reported(job, console, status)) << console << read_text(dir.file("stderr"));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    expect_reported_pictures(read_file(dir.file("out.mpg")), read_file(dir.file("whole.mpg")), dir);
}

// The stream on standard output: pictures arrive while the input is still open,
// and the whole is the stream the file job writes.
TEST_P(LiveOutput, APipeGetsPicturesBeforeTheInputEnds)
{
    scratch_dir dir;
    const live_job job = start_beside_whole_job(dir, GetParam().options, {"s.ctl", "-", "-"});
    ASSERT_GT(job.pid, 0);
    std::string stream;
    // One picture start code more than the pictures awaited: those are whole.
    const bool arrived = read_until(job.output, stream, [](const std::string& text) {
        return count_of(text, picture_start_code) > pictures_awaited;
    });
    const size_t before_end = stream.size();
    ::close(job.input);
    read_until(job.output, stream, [](const std::string&) { return false; });
    ::close(job.output);
    int status = 0;
    ASSERT_EQ(::waitpid(job.pid, &status, 0), job.pid);
    EXPECT_TRUE(arrived) << "before the input ended the pipe held " << before_end << " bytes";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(dir.file("stderr"));
    const std::vector<uint8_t> whole = read_file(dir.file("whole.mpg"));
    EXPECT_EQ(stream, std::string(whole.begin(), whole.end()));
}

// -s: the packs go to the file as the pictures are coded, with a mux rate from the
// bit rate, and the finished stream is written over them. Stopped, the job leaves
// packs of 2048 bytes (the last one shorter) that carry the first bytes of the
// video, with every picture coded.
TEST(LiveSystemStream, AStoppedJobLeavesPacksOfThePicturesItCoded)
{
    scratch_dir dir;
    const live_job job = start_beside_whole_job(dir, {"-b200", "-s"}, {"-v1", "s.ctl", "-", "out.mpg"});
    ASSERT_GT(job.pid, 0);
    std::string console;
    int status = 0;
    ASSERT_TRUE(stop_when_reported(job, console, status)) << console << read_text(dir.file("stderr"));

    const std::vector<uint8_t> left = read_file(dir.file("out.mpg"));
    ASSERT_GT(left.size(), 0u);
    for (size_t at = 0; at + 4 <= left.size(); at += 2048) {
        EXPECT_EQ(std::vector<uint8_t>(left.begin() + at, left.begin() + at + 4), (std::vector<uint8_t>{0, 0, 1, 0xBA}))
            << "pack at " << at;
    }
    const auto copy = run_program("/bin/sh", {"-c", "ffmpeg -nostdin -v error -i out.mpg -c copy -f mpeg1video left.m1v"
                                                    " && ffmpeg -nostdin -v error -i whole.mpg -c copy -f mpeg1video whole.m1v"},
                                  dir.path().string());
    ASSERT_EQ(copy.exit_status, 0) << copy.err;
    expect_reported_pictures(read_file(dir.file("left.m1v")), read_file(dir.file("whole.m1v")), dir);
    EXPECT_EQ(check_std(read_file(dir.file("whole.mpg"))).first_problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    ConstantRate, LiveOutput,
    ::testing::Values(live_case{"one_thread", {"-b200", "-j1"}}, live_case{"threads_m2", {"-b200", "-m2", "-j4"}},
                      live_case{"m0", {"-b120", "-m0"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::testing
