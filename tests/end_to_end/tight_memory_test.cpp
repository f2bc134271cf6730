// Tight memory: under an address-space limit just above what the program needs
// to load at all, a job either completes or ends with "malloc failed\n" and
// status 1, whichever allocation fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

[[maybe_unused]] run_result run_with_limit(const std::string& dir, long kib)
{
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    return run_program("/bin/sh",
                       {"-c", "ulimit -v \"$1\" && exec \"$0\" -t0 ip.ctl frame%d.ppm out.mpg", kavel,
                        std::to_string(kib)},
                       dir);
}

TEST(TightMemory, EveryAllocationFailureEndsWithMallocFailed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs far more address space than the limits tried here";
#else
    scratch_dir dir;
    write_scene(dir.path().string(), image_kind::ppm, 48, 32, 3, {3, -2, 5, 1, 2});
    write_file(dir.file("ip.ctl"), "I 6\nP 7 1 0\n");

    // The smallest limit (in KiB) under which the job completes.
    long low = 256, high = 1L << 21;
    ASSERT_EQ(run_with_limit(dir.path().string(), high).exit_status, 0);
    while (high - low > 4) {
        const long middle = (low + high) / 2;
        (run_with_limit(dir.path().string(), middle).exit_status == 0 ? high : low) = middle;
    }

    // Every limit of the last MiB below it, in steps of a page or two: the
    // program cannot load (status 127, the loader's message), or it runs out of memory.
    int out_of_memory = 0;
    for (long kib = high - 1024; kib < high; kib += 8) {
        const auto result = run_with_limit(dir.path().string(), kib);
        if (result.exit_status == 127) continue;
        if (result.exit_status == 0) continue;
        EXPECT_EQ(result.exit_status, 1) << "limit " << kib << " KiB: " << result.err;
        EXPECT_EQ(result.err, "malloc failed\n") << "limit " << kib << " KiB";
        ++out_of_memory;
    }
    EXPECT_GT(out_of_memory, 0) << "no limit below " << high << " KiB ran out of memory after loading";
#endif
}

}  // namespace
}  // namespace kavel::testing
