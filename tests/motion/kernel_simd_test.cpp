// Every SIMD distortion kernel against its plain version: random and worst-case
// pels, every half-pel case and pair of cases, odd strides. Each block sits at the
// very end of a buffer of exactly the size it needs, so a read past the extra
// column or line shows up under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "motion/distortion.h"

namespace kavel::motion {
namespace {

using pel_source = uint8_t (*)(int column, int line, std::mt19937& random);

// The two sources are separate because the largest errors need opposite extremes in the two
// blocks. The name also matters: rounds() gives 20 rounds to names that begin with "random" and
// one to the others, so renaming a pattern can change how often it runs.
struct pattern {
    const char* name;
    pel_source current;
    pel_source reference;
};

uint8_t random_pel(int, int, std::mt19937& random) { return static_cast<uint8_t>(random() & 255); }
uint8_t random_extreme(int, int, std::mt19937& random) { return (random() & 1) ? 255 : 0; }
uint8_t random_near_extreme(int, int, std::mt19937& random)
{
    // Averages of these values are sensitive to rounding and carry: 254 + 255 + 1 = 510 no longer
    // fits eight bits, yet the half-pel result must be 255.
    static constexpr uint8_t values[] = {0, 1, 254, 255};
    return values[random() & 3];
}

// 0 against 255 gives the largest sum, 256 * 255 = 65,280, which fits sixteen bits unsigned but
// not signed. In the checkerboard a horizontal or vertical half pel gives (0 + 255 + 1) >> 1 =
// 128, so fixed patterns reach mid-range predictions too.
const pattern patterns[] = {
    {"random", random_pel, random_pel},
    {"current 0 against reference 255", [](int, int, std::mt19937&) -> uint8_t { return 0; },
     [](int, int, std::mt19937&) -> uint8_t { return 255; }},
    {"current 255 against reference 0", [](int, int, std::mt19937&) -> uint8_t { return 255; },
     [](int, int, std::mt19937&) -> uint8_t { return 0; }},
    {"checkerboard against its inverse",
     [](int c, int l, std::mt19937&) -> uint8_t { return ((c + l) & 1) ? 0 : 255; },
     [](int c, int l, std::mt19937&) -> uint8_t { return ((c + l) & 1) ? 255 : 0; }},
    {"0/255 columns against 255", [](int, int, std::mt19937&) -> uint8_t { return 255; },
     [](int c, int, std::mt19937&) -> uint8_t { return (c & 1) ? 255 : 0; }},
    {"0/255 lines against 0", [](int, int, std::mt19937&) -> uint8_t { return 0; },
     [](int, int l, std::mt19937&) -> uint8_t { return (l & 1) ? 255 : 0; }},
    {"random 0 or 255", random_extreme, random_extreme},
    {"random near 0 and 255 (rounding)", random_near_extreme, random_near_extreme},
};

// Odd strides make every line start at a different alignment.
const int strides[] = {16, 17, 33, 47, 721};

// A 16x16 block plus the extra column and line, at the end of its own buffer.
struct block_buffer {
    std::vector<uint8_t> pels;
    // Points into pels. Moving the struct keeps it valid because the vector hands over its
    // storage; in a copy it would still point into the original.
    const uint8_t* start = nullptr;
};

// The last line stops right after the pels the block may read, while the lines before it take the
// full stride. Stride 33 with both extras needs 16 * 33 + 17 = 545 bytes. At stride 16 the extra
// column of a line is the first pel of the next one, and the size formula still holds.
block_buffer make_block(int stride, int extra_column, int extra_line, pel_source source, std::mt19937& random)
{
    block_buffer buffer;
    const int lines = 16 + extra_line;
    buffer.pels.resize(static_cast<size_t>(lines - 1) * stride + 16 + extra_column);
    for (size_t offset = 0; offset < buffer.pels.size(); ++offset) {
        buffer.pels[offset] = source(static_cast<int>(offset % stride), static_cast<int>(offset / stride), random);
    }
    // Taken after the resize, which may move the storage.
    buffer.start = buffer.pels.data();
    return buffer;
}

// Leaves out the scalar set, which is what the others are compared with. The test against the
// detected level relies on the enumerators being ordered by capability. With no SIMD level
// detected the list is empty and loops over it do nothing.
std::vector<simd_level> simd_levels()
{
    std::vector<simd_level> levels;
    for (simd_level level : {simd_level::sse41, simd_level::avx2}) {
        if (level <= detected_simd_level()) levels.push_back(level);
    }
    return levels;
}

const char* level_name(simd_level level) { return level == simd_level::avx2 ? "avx2" : "sse41"; }

// Absolute differences have one kernel per half-pel case, while the squared kernels take the flags
// in a reference_block. The case with both flags has to be tested first, or it would fall to the
// vertical kernel.
sad_kernel sad_for(const distortion_kernels& kernels, int half_h, int half_v)
{
    if (half_h && half_v) return kernels.sad_half_hv;
    if (half_v) return kernels.sad_half_v;
    return half_h ? kernels.sad_half_h : kernels.sad_full_pel;
}

// Random patterns are repeated with fresh pels; the fixed ones need one round.
int rounds(const pattern& p) { return std::string(p.name).find("random") == 0 ? 20 : 1; }

TEST(DistortionSimd, SingleDirectionKernelsMatchPlainOnes)
{
    const distortion_kernels& plain = scalar_distortion_kernels;
    std::mt19937 random(7);
    for (simd_level level : simd_levels()) {
        const distortion_kernels& fast = distortion_kernels_for(level);
        for (int stride : strides) {
            for (const pattern& p : patterns) {
                for (int round = 0; round < rounds(p); ++round) {
                    // Bit 0 is the horizontal flag and bit 1 the vertical one, so 2 means vertical
                    // only.
                    for (int half_case = 0; half_case < 4; ++half_case) {
                        const int half_h = half_case & 1;
                        const int half_v = half_case >> 1;
                        SCOPED_TRACE(testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name
                                                        << ", half flags " << half_h << half_v);
                        const block_buffer current = make_block(stride, 0, 0, p.current, random);
                        // The reference is only as large as the flags allow. With half_h 0 its
                        // last line ends at column 15, so a kernel that read the extra column
                        // anyway would run off the buffer.
                        const block_buffer reference = make_block(stride, half_h, half_v, p.reference, random);
                        EXPECT_EQ(sad_for(fast, half_h, half_v)(current.start, reference.start, stride),
                                  sad_for(plain, half_h, half_v)(current.start, reference.start, stride));
                        const reference_block block{reference.start, half_h, half_v};
                        EXPECT_EQ(fast.ssd_block(current.start, block, stride),
                                  plain.ssd_block(current.start, block, stride));
                    }
                }
            }
        }
    }
}

TEST(DistortionSimd, BidirectionalKernelsMatchPlainOnes)
{
    const distortion_kernels& plain = scalar_distortion_kernels;
    std::mt19937 random(11);
    for (simd_level level : simd_levels()) {
        const distortion_kernels& fast = distortion_kernels_for(level);
        for (int stride : strides) {
            for (const pattern& p : patterns) {
                for (int round = 0; round < rounds(p); ++round) {
                    // Bits 0 and 1 are the forward horizontal and vertical flags, bits 2 and 3 the
                    // backward ones: 6 is forward vertical with backward horizontal. Below 16,
                    // cases >> 3 is already 0 or 1 and needs no mask.
                    for (int cases = 0; cases < 16; ++cases) {
                        SCOPED_TRACE(testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name
                                                        << ", half flags " << cases);
                        const block_buffer current = make_block(stride, 0, 0, p.current, random);
                        const block_buffer forward = make_block(stride, cases & 1, (cases >> 1) & 1, p.reference, random);
                        const block_buffer backward =
                            make_block(stride, (cases >> 2) & 1, cases >> 3, p.reference, random);
                        const reference_block f{forward.start, cases & 1, (cases >> 1) & 1};
                        const reference_block b{backward.start, (cases >> 2) & 1, cases >> 3};
                        EXPECT_EQ(fast.sad_bidirectional(current.start, f, b, stride),
                                  plain.sad_bidirectional(current.start, f, b, stride));
                        EXPECT_EQ(fast.ssd_bidirectional(current.start, f, b, stride),
                                  plain.ssd_bidirectional(current.start, f, b, stride));
                    }
                }
            }
        }
    }
}

TEST(DistortionSimd, ActivityKernelsMatchPlainOnes)
{
    const distortion_kernels& plain = scalar_distortion_kernels;
    std::mt19937 random(13);
    for (simd_level level : simd_levels()) {
        const distortion_kernels& fast = distortion_kernels_for(level);
        for (int stride : strides) {
            for (const pattern& p : patterns) {
                // Activity is measured on one block alone, so the two sources of a pattern take
                // turns as that block.
                for (pel_source source : {p.current, p.reference}) {
                    for (int round = 0; round < rounds(p); ++round) {
                        SCOPED_TRACE(testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name);
                        const block_buffer current = make_block(stride, 0, 0, source, random);
                        EXPECT_EQ(fast.variance_abs(current.start, stride), plain.variance_abs(current.start, stride));
                        EXPECT_EQ(fast.variance_sq(current.start, stride), plain.variance_sq(current.start, stride));
                    }
                }
            }
        }
    }
}

// The largest sums every kernel can reach, against their known values.
TEST(DistortionSimd, LargestErrorsAreExactInEverySet)
{
    std::mt19937 random(17);
    const block_buffer zeros = make_block(
        33, 0, 0, [](int, int, std::mt19937&) -> uint8_t { return 0; }, random);
    // The extra column and line let this one buffer serve all four half-pel cases. Averages of 255
    // are 255 again, so the expected sums are the same in each case.
    const block_buffer full = make_block(
        33, 1, 1, [](int, int, std::mt19937&) -> uint8_t { return 255; }, random);
    const block_buffer halves = make_block(
        33, 0, 0, [](int c, int, std::mt19937&) -> uint8_t { return c < 8 ? 0 : 255; }, random);
    std::vector<simd_level> levels = simd_levels();
    // The expected values here are constants and not results of the plain set, so that set is
    // checked as well.
    levels.push_back(simd_level::scalar);
    for (simd_level level : levels) {
        SCOPED_TRACE(static_cast<int>(level));
        const distortion_kernels& kernels = distortion_kernels_for(level);
        for (int half_case = 0; half_case < 4; ++half_case) {
            const int half_h = half_case & 1;
            const int half_v = half_case >> 1;
            EXPECT_EQ(sad_for(kernels, half_h, half_v)(zeros.start, full.start, 33), 65280u);
            // The squares add up to 256 * 65,025 = 16,646,400, which takes 24 bits.
            EXPECT_EQ(kernels.ssd_block(zeros.start, {full.start, half_h, half_v}, 33), 16646400u);
            // The backward flags are the forward ones swapped, so cases 1 and 2 pair a horizontal
            // half pel with a vertical one.
            EXPECT_EQ(kernels.sad_bidirectional(zeros.start, {full.start, half_h, half_v}, {full.start, half_v, half_h}, 33),
                      65280u);
            EXPECT_EQ(kernels.ssd_bidirectional(zeros.start, {full.start, half_h, half_v}, {full.start, 1, 1}, 33),
                      16646400u);
        }
        // The pel sum is 128 * 255 = 32,640, so the mean of 127.5 is truncated to 127; half the
        // pels are then 127 away and half 128.
        EXPECT_EQ(kernels.variance_abs(halves.start, 33), 32640u);
        EXPECT_EQ(kernels.variance_sq(halves.start, 33), 4161600u);
    }
}

}  // namespace
}  // namespace kavel::motion
