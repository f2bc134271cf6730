// Console lines into a pipe: each picture's statistics line is there as soon
// as the picture is coded, not when the job ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Reads from the descriptor until text holds the wanted piece or seconds pass; true when found.
bool read_until(int descriptor, std::string& text, const std::string& wanted, int seconds)
{
    while (text.find(wanted) == std::string::npos) {
        pollfd ready{descriptor, POLLIN, 0};
        if (::poll(&ready, 1, seconds * 1000) <= 0) return false;
        char chunk[4096];
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got <= 0) return false;
        text.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// The second frame is a named pipe: the job waits in its opening until the test
// writes to it, and by then the first picture's lines must have reached the pipe.
TEST(ConsolePipe, EachPicturesLinesArriveWhenItIsCoded)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 32, 32, 1, {});
    ASSERT_EQ(::mkfifo(dir.file("held.ppm").c_str(), 0600), 0);
    write_file(dir.file("frames.txt"), "frame0.ppm held.ppm\n");
    write_file(dir.file("i.ctl"), "I 6\n");

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    const std::string err_path = dir.file("stderr");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::close(out[0]);
        ::execl(kavel.c_str(), kavel.c_str(), "-v1", "i.ctl", "frames.txt", "out.mpg", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const bool first_picture_seen = read_until(out[0], text, " bits\n", 30);
    EXPECT_TRUE(first_picture_seen) << "before the second frame was opened, the pipe held: " << text;

    // Let the job go on: an empty second frame.
    const int held = ::open(dir.file("held.ppm").c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    ::close(held);
    read_until(out[0], text, "\ntotal encoding time", 60);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_text(err_path), "frame held.ppm: not a regular file\n1 damaged frames\n");
    EXPECT_EQ(text.rfind("Image type: PPM\nImage size: 32x32\nEncoding 2 frames\nEncoding frame 0 (I,q=6)\n", 0), 0u)
        << text;
}

}  // namespace
}  // namespace kavel::testing
