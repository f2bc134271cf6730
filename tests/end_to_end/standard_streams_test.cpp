// Pipes: the stream on standard output, with the console lines moved to
// standard error unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Entries go to frames in display order: frame 0 takes the I, frames 1 and 2 the B entries and
// frame 3 the P entry with quantizer 7, the one the expected console line names.
const std::string ibbp_scheme = "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n";

TEST(StandardOutput, DashWritesTheFileStreamAndMovesTheConsoleLines)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 48, 32, 6, {3, -2, 5, 1, 2});
    write_file(dir.file("s.ctl"), ibbp_scheme);
    const auto to_file = run_kavel({"-v1", "s.ctl", "frames.txt", "out.mpg"}, dir.path().string());
    ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
    const auto to_pipe = run_kavel({"-v1", "s.ctl", "frames.txt", "-"}, dir.path().string());
    ASSERT_EQ(to_pipe.exit_status, 0) << to_pipe.err;
    // A dash taken as an ordinary name would leave a file called "-" in the scratch folder.
    EXPECT_FALSE(std::filesystem::exists(dir.file("-")));
    const auto file_bytes = read_file(dir.file("out.mpg"));
    // The whole output is compared, so a single console line mixed into the stream fails here.
    EXPECT_EQ(to_pipe.out, std::string(file_bytes.begin(), file_bytes.end()));
    EXPECT_NE(to_file.out.find("Encoding frame 3 (P,q=7,rf=1)\n"), std::string::npos);
    EXPECT_EQ(to_pipe.err, to_file.out);
}

TEST(StandardOutput, AFullPipeIsAWriteFailure)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 16, 16, 1, {});
    write_file(dir.file("i.ctl"), "I 8\n");
    // The shell runs in the scratch folder, where a relative path to the binary would not resolve.
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    // /dev/full refuses written data as a full disk does. The path arrives as $0, so it needs no
    // quoting inside the command.
    const auto full = run_program("/bin/sh", {"-c", "exec \"$0\" i.ctl frames.txt - > /dev/full", kavel},
                                  dir.path().string());
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "Couldn't write standard output\n");
}

// A standard descriptor closed by the caller must not become one of the files
// the job opens: the stream is the one an ordinary run writes, and lines meant
// for the closed descriptor are lost without failing the job.
TEST(StandardOutput, ClosedStandardDescriptorsTakeNoFile)
{
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 48, 32, 4, {3, -2, 5, 1, 2});
    write_file(dir.file("s.ctl"), ibbp_scheme);
    const auto ordinary = run_kavel({"-v1", "s.ctl", "frames.txt", "ordinary.mpg"}, dir.path().string());
    ASSERT_EQ(ordinary.exit_status, 0) << ordinary.err;
    const auto expected = read_file(dir.file("ordinary.mpg"));
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    // -z warns on standard error, -v1 prints on standard output
    for (const std::string closing : {">&-", "2>&-", "<&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        std::filesystem::remove(dir.file("out.mpg"));
        const auto result = run_program(
            "/bin/sh", {"-c", "exec \"$0\" -z -v1 s.ctl frames.txt out.mpg " + closing, kavel}, dir.path().string());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_TRUE(read_file(dir.file("out.mpg")) == expected);
    }
}

}  // namespace
}  // namespace kavel::testing
