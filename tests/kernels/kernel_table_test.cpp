// Every kernel of every level this processor has against the plain one, on
// random and worst-case data: the distortion measures, the DCTs, the
// quantizers, colour conversion and the non-zero level mask.
// Inputs sit at the very end (or start) of buffers of exactly the size they
// need, or between guard values, so that a read or write beyond them shows up
// under AddressSanitizer or in the guards. The tables are asked for directly,
// so no test here changes the level the stages use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_features.h"
#include "kernels/kernel_table.h"
#include "kernels/scan_order.h"
#include "transform/transform_testing.h"

namespace kavel::kernels {
namespace {

using testing::guarded_block;
using testing::approximate_magnitude;
using testing::random_block;

// The levels above plain that this processor has.
std::vector<simd_level> faster_levels()
{
    std::vector<simd_level> levels;
    for (simd_level level : {simd_level::sse41, simd_level::avx2}) {
        if (level <= detected_simd_level()) levels.push_back(level);
    }
    return levels;
}

const char* level_name(simd_level level)
{
    return level == simd_level::avx2 ? "avx2" : level == simd_level::sse41 ? "sse4.1" : "plain";
}

const kernel_table& plain() { return table_for(simd_level::scalar); }

// Every level's table, plain first.
std::vector<const kernel_table*> every_table()
{
    std::vector<const kernel_table*> tables{&plain()};
    for (simd_level level : faster_levels()) tables.push_back(&table_for(level));
    return tables;
}

// A new entry needs a comparison below; this fails to compile until the count
// here is raised with it.
constexpr size_t entries = sizeof(kernel_table) / sizeof(void (*)());
static_assert(entries == 40, "a kernel was added to kernel_table: compare it with the plain one below");

TEST(KernelTable, EveryEntryOfEveryLevelIsFilled)
{
    for (simd_level level : {simd_level::scalar, simd_level::sse41, simd_level::avx2}) {
        const kernel_table& table = table_for(level);
        void (*pointers[entries])();
        std::memcpy(pointers, &table, sizeof(table));
        for (size_t i = 0; i < entries; ++i) EXPECT_NE(pointers[i], nullptr) << level_name(level) << " entry " << i;
    }
}

// The entries each level brings a kernel of its own for. A level that lost one
// (its add_* no longer called, or an entry no longer set) would still give the
// same streams, only slower; this names them. A new SIMD kernel goes in here.
struct own_entry {
    const char* name;
    bool (*differs)(const kernel_table& level, const kernel_table& below);
};

template <auto entry>
bool differs(const kernel_table& level, const kernel_table& below)
{
    return level.*entry != below.*entry;
}

bool sad_differs(const kernel_table& level, const kernel_table& below)
{
    for (int i = 0; i < 4; ++i)
        if (level.sad[i] == below.sad[i]) return false;
    return true;
}

const own_entry sse41_entries[] = {
    {"sad", sad_differs},
    {"ssd_block", differs<&kernel_table::ssd_block>},
    {"sad_neighbours", differs<&kernel_table::sad_neighbours>},
    {"sad_half_neighbour_errors", differs<&kernel_table::sad_half_neighbour_errors>},
    {"sad_half_neighbours", differs<&kernel_table::sad_half_neighbours>},
    {"sad_row_best", differs<&kernel_table::sad_row_best>},
    {"sad_8x8", differs<&kernel_table::sad_8x8>},
    {"sad_bidirectional", differs<&kernel_table::sad_bidirectional>},
    {"ssd_bidirectional", differs<&kernel_table::ssd_bidirectional>},
    {"variance_abs", differs<&kernel_table::variance_abs>},
    {"variance_sq", differs<&kernel_table::variance_sq>},
    {"activity_8x8", differs<&kernel_table::activity_8x8>},
    {"halve_line", differs<&kernel_table::halve_line>},
    {"convert_line", differs<&kernel_table::convert_line>},
    {"convert_line_pair", differs<&kernel_table::convert_line_pair>},
    {"add_prediction", differs<&kernel_table::add_prediction>},
    {"scan_nonzero_levels", differs<&kernel_table::scan_nonzero_levels>},
    {"inverse_dct_precise", differs<&kernel_table::inverse_dct_precise>},
    {"transform_within", differs<&kernel_table::transform_within>},
    {"difference_within", differs<&kernel_table::difference_within>},
    {"difference_within_pair", differs<&kernel_table::difference_within_pair>},
    {"line_squared_error", differs<&kernel_table::line_squared_error>},
    {"ssim_block_sums", differs<&kernel_table::ssim_block_sums>},
};

const own_entry avx2_entries[] = {
    {"sad", sad_differs},
    {"ssd_block", differs<&kernel_table::ssd_block>},
    {"sad_neighbours", differs<&kernel_table::sad_neighbours>},
    {"sad_half_neighbour_errors", differs<&kernel_table::sad_half_neighbour_errors>},
    {"sad_half_neighbours", differs<&kernel_table::sad_half_neighbours>},
    {"sad_window_best", differs<&kernel_table::sad_window_best>},
    {"sad_row_best", differs<&kernel_table::sad_row_best>},
    {"forward_dct", differs<&kernel_table::forward_dct>},
    {"forward_dct_pels", differs<&kernel_table::forward_dct_pels>},
    {"forward_dct_quantize_intra_pels", differs<&kernel_table::forward_dct_quantize_intra_pels>},
    {"inverse_dct", differs<&kernel_table::inverse_dct>},
    {"inverse_dct_precise", differs<&kernel_table::inverse_dct_precise>},
    {"quantize_intra", differs<&kernel_table::quantize_intra>},
    {"quantize_non_intra", differs<&kernel_table::quantize_non_intra>},
    {"dequantize_intra", differs<&kernel_table::dequantize_intra>},
    {"dequantize_non_intra", differs<&kernel_table::dequantize_non_intra>},
    {"convert_line", differs<&kernel_table::convert_line>},
    {"convert_line_pair", differs<&kernel_table::convert_line_pair>},
    {"difference_block", differs<&kernel_table::difference_block>},
    {"transform_within", differs<&kernel_table::transform_within>},
    {"difference_within", differs<&kernel_table::difference_within>},
    {"difference_within_pair", differs<&kernel_table::difference_within_pair>},
    {"trellis_levels", differs<&kernel_table::trellis_levels>},
    {"level_cost", differs<&kernel_table::level_cost>},
};

TEST(KernelTable, EachLevelBringsItsOwnKernels)
{
    if (detected_simd_level() >= simd_level::sse41) {
        for (const own_entry& e : sse41_entries) {
            EXPECT_TRUE(e.differs(table_for(simd_level::sse41), plain())) << "sse4.1 " << e.name;
        }
    }
    if (detected_simd_level() >= simd_level::avx2) {
        for (const own_entry& e : avx2_entries) {
            EXPECT_TRUE(e.differs(table_for(simd_level::avx2), table_for(simd_level::sse41))) << "avx2 " << e.name;
        }
    }
}

// KAVEL_SIMD: the three names exactly; unset or empty is no cap; anything else
// is refused, not guessed at.
TEST(KernelTable, SimdCapNames)
{
    const struct {
        const char* text;
        bool valid;
        std::optional<simd_level> level;
    } cases[] = {
        {nullptr, true, std::nullopt},
        {"", true, std::nullopt},
        {"plain", true, simd_level::scalar},
        {"sse4.1", true, simd_level::sse41},
        {"avx2", true, simd_level::avx2},
        {"sse41", false, std::nullopt},
        {"sse2", false, std::nullopt},
        {"AVX2", false, std::nullopt},
        {"avx2 ", false, std::nullopt},
        {"scalar", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const simd_cap cap = parse_simd_cap(c.text);
        EXPECT_EQ(cap.valid, c.valid) << (c.text ? c.text : "unset");
        EXPECT_EQ(cap.level, c.level) << (c.text ? c.text : "unset");
    }
}

TEST(KernelTable, LevelsAboveTheProcessorsGiveItsTable)
{
    for (simd_level level : {simd_level::scalar, simd_level::sse41, simd_level::avx2}) {
        const simd_level expected = std::min(level, detected_simd_level());
        EXPECT_EQ(&table_for(level), &table_for(expected)) << level_name(level);
    }
    if (detected_simd_level() > simd_level::scalar) {
        EXPECT_NE(&table_for(detected_simd_level()), &plain());
        EXPECT_NE(table_for(detected_simd_level()).sad[0], plain().sad[0]);
    }
}

// Distortion kernels: every half-pel case and pair of cases, odd strides.

using pel_source = uint8_t (*)(int column, int line, std::mt19937& random);

struct pattern {
    const char* name;
    pel_source current;
    pel_source reference;
};

uint8_t random_pel(int, int, std::mt19937& random) { return static_cast<uint8_t>(random() & 255); }
uint8_t random_extreme(int, int, std::mt19937& random) { return (random() & 1) ? 255 : 0; }
uint8_t random_near_extreme(int, int, std::mt19937& random)
{
    static constexpr uint8_t values[] = {0, 1, 254, 255};
    return values[random() & 3];
}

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
    const uint8_t* start = nullptr;
};

block_buffer make_block(int stride, int extra_column, int extra_line, pel_source source, std::mt19937& random)
{
    block_buffer buffer;
    const int lines = 16 + extra_line;
    buffer.pels.resize(static_cast<size_t>(lines - 1) * stride + 16 + extra_column);
    for (size_t offset = 0; offset < buffer.pels.size(); ++offset) {
        buffer.pels[offset] = source(static_cast<int>(offset % stride), static_cast<int>(offset / stride), random);
    }
    buffer.start = buffer.pels.data();
    return buffer;
}

// Random patterns are repeated with fresh pels; the fixed ones need one round.
int rounds(const pattern& p) { return std::string(p.name).find("random") == 0 ? 20 : 1; }

TEST(DistortionKernels, SingleDirectionKernelsMatchPlainOnes)
{
        std::mt19937 random(7);
    for (simd_level level : faster_levels()) {
        const kernel_table& fast = table_for(level);
        for (int stride : strides) {
            for (const pattern& p : patterns) {
                for (int round = 0; round < rounds(p); ++round) {
                    for (int half_case = 0; half_case < 4; ++half_case) {
                        const int half_h = half_case & 1;
                        const int half_v = half_case >> 1;
                        SCOPED_TRACE(::testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name
                                                        << ", half flags " << half_h << half_v);
                        const block_buffer current = make_block(stride, 0, 0, p.current, random);
                        const block_buffer reference = make_block(stride, half_h, half_v, p.reference, random);
                        EXPECT_EQ(fast.sad[half_h + 2 * half_v](current.start, reference.start, stride),
                                  plain().sad[half_h + 2 * half_v](current.start, reference.start, stride));
                        EXPECT_EQ(fast.sad_8x8(current.start, reference.start, stride),
                                  plain().sad_8x8(current.start, reference.start, stride));
                        const reference_block block{reference.start, half_h, half_v};
                        EXPECT_EQ(fast.ssd_block(current.start, block, stride),
                                  plain().ssd_block(current.start, block, stride));
                    }
                }
            }
        }
    }
}

TEST(DistortionKernels, BidirectionalKernelsMatchPlainOnes)
{
        std::mt19937 random(11);
    for (simd_level level : faster_levels()) {
        const kernel_table& fast = table_for(level);
        for (int stride : strides) {
            for (const pattern& p : patterns) {
                for (int round = 0; round < rounds(p); ++round) {
                    for (int cases = 0; cases < 16; ++cases) {
                        SCOPED_TRACE(::testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name
                                                        << ", half flags " << cases);
                        const block_buffer current = make_block(stride, 0, 0, p.current, random);
                        const block_buffer forward = make_block(stride, cases & 1, (cases >> 1) & 1, p.reference, random);
                        const block_buffer backward =
                            make_block(stride, (cases >> 2) & 1, cases >> 3, p.reference, random);
                        const reference_block f{forward.start, cases & 1, (cases >> 1) & 1};
                        const reference_block b{backward.start, (cases >> 2) & 1, cases >> 3};
                        EXPECT_EQ(fast.sad_bidirectional(current.start, f, b, stride),
                                  plain().sad_bidirectional(current.start, f, b, stride));
                        EXPECT_EQ(fast.ssd_bidirectional(current.start, f, b, stride),
                                  plain().ssd_bidirectional(current.start, f, b, stride));
                    }
                }
            }
        }
    }
}

// Every count from none to several registers' worth, pels at random and at
// the extremes (the pair sums' largest): the same line as the plain one, and
// nothing written beyond count.
TEST(DistortionKernels, HalvedLinesMatchThePlainOne)
{
    std::mt19937 random(41);
    for (simd_level level : faster_levels()) {
        const kernel_table& fast = table_for(level);
        for (int count = 0; count <= 40; ++count) {
            for (int fill : {-1, 0, 255}) {
                std::vector<uint8_t> upper(2 * count + 1), lower(2 * count + 1);
                for (size_t i = 0; i < upper.size(); ++i) {
                    upper[i] = static_cast<uint8_t>(fill < 0 ? random() : fill);
                    lower[i] = static_cast<uint8_t>(fill < 0 ? random() : 255 - fill);
                }
                std::vector<uint8_t> expected(count + 1, 7), got(count + 1, 7);
                plain().halve_line(upper.data(), lower.data(), count, expected.data());
                fast.halve_line(upper.data(), lower.data(), count, got.data());
                EXPECT_EQ(got, expected) << level_name(level) << " count " << count << " fill " << fill;
            }
        }
    }
}

TEST(DistortionKernels, ActivityKernelsMatchPlainOnes)
{
        std::mt19937 random(13);
    for (simd_level level : faster_levels()) {
        const kernel_table& fast = table_for(level);
        for (int stride : strides) {
            for (const pattern& p : patterns) {
                for (pel_source source : {p.current, p.reference}) {
                    for (int round = 0; round < rounds(p); ++round) {
                        SCOPED_TRACE(::testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name);
                        const block_buffer current = make_block(stride, 0, 0, source, random);
                        EXPECT_EQ(fast.variance_abs(current.start, stride), plain().variance_abs(current.start, stride));
                        EXPECT_EQ(fast.variance_sq(current.start, stride), plain().variance_sq(current.start, stride));
                        EXPECT_EQ(fast.activity_8x8(current.start, stride), plain().activity_8x8(current.start, stride));
                    }
                }
            }
        }
    }
}

// The largest sums every kernel can reach, against their known values.
TEST(DistortionKernels, LargestErrorsAreExactInEverySet)
{
    std::mt19937 random(17);
    const block_buffer zeros = make_block(
        33, 0, 0, [](int, int, std::mt19937&) -> uint8_t { return 0; }, random);
    const block_buffer full = make_block(
        33, 1, 1, [](int, int, std::mt19937&) -> uint8_t { return 255; }, random);
    const block_buffer halves = make_block(
        33, 0, 0, [](int c, int, std::mt19937&) -> uint8_t { return c < 8 ? 0 : 255; }, random);
    std::vector<simd_level> levels = faster_levels();
    levels.push_back(simd_level::scalar);
    for (simd_level level : levels) {
        SCOPED_TRACE(level_name(level));
        const kernel_table& kernels = table_for(level);
        for (int half_case = 0; half_case < 4; ++half_case) {
            const int half_h = half_case & 1;
            const int half_v = half_case >> 1;
            EXPECT_EQ(kernels.sad[half_h + 2 * half_v](zeros.start, full.start, 33), 65280u);
            EXPECT_EQ(kernels.ssd_block(zeros.start, {full.start, half_h, half_v}, 33), 16646400u);
            EXPECT_EQ(kernels.sad_bidirectional(zeros.start, {full.start, half_h, half_v}, {full.start, half_v, half_h}, 33),
                      65280u);
            EXPECT_EQ(kernels.ssd_bidirectional(zeros.start, {full.start, half_h, half_v}, {full.start, 1, 1}, 33),
                      16646400u);
        }
        EXPECT_EQ(kernels.sad_8x8(zeros.start, full.start, 33), 16320u);
        EXPECT_EQ(kernels.sad_8x8(full.start, zeros.start, 33), 16320u);
        EXPECT_EQ(kernels.variance_abs(halves.start, 33), 32640u);
        EXPECT_EQ(kernels.variance_sq(halves.start, 33), 4161600u);
    }
}


// Rows of whole-pel candidates: below the limit every error is exact (the plain
// single-candidate kernels say what exact is); at or above it any value from
// the limit up to the error will do. Limits from 0 to beyond every error, every
// count, and the buffer ends candidate_row_overread bytes after the last
// candidate's last pel.
TEST(DistortionKernels, CandidateRowsAreExactBelowTheLimit)
{
    std::mt19937 random(19);
    std::vector<simd_level> levels = faster_levels();
    levels.push_back(simd_level::scalar);
    int below = 0, above = 0;
    for (simd_level level : levels) {
        const kernel_table& kernels = table_for(level);
        for (int stride : {48, 53, 721}) {
            for (const pattern& p : patterns) {
                for (int count = 1; count <= candidate_row_length; ++count) {
                    SCOPED_TRACE(::testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name
                                                    << ", " << count << " candidates");
                    const block_buffer current = make_block(stride, 0, 0, p.current, random);
                    const block_buffer reference =
                        make_block(stride, count - 1 + candidate_row_overread, 0, p.reference, random);
                    uint32_t exact_sad[candidate_row_length], exact_ssd[candidate_row_length];
                    for (int i = 0; i < count; ++i) {
                        exact_sad[i] = plain().sad[0](current.start, reference.start + i, stride);
                        exact_ssd[i] = plain().ssd_block(current.start, {reference.start + i, 0, 0}, stride);
                    }
                    for (uint32_t limit : {0u, 1u, 1000u, 4000u, 20000u, 65280u, 65281u, 70000u, 16646401u,
                                           exact_sad[count / 2], exact_ssd[count / 2], ~0u}) {
                        uint32_t sad[candidate_row_length], ssd[candidate_row_length];
                        kernels.sad_candidate_row(current.start, reference.start, stride, count, limit, sad);
                        kernels.ssd_candidate_row(current.start, reference.start, stride, count, limit, ssd);
                        for (int i = 0; i < count; ++i) {
                            for (const auto& [got, exact] : {std::pair{sad[i], exact_sad[i]}, std::pair{ssd[i], exact_ssd[i]}}) {
                                if (exact < limit) {
                                    EXPECT_EQ(got, exact) << "candidate " << i << ", limit " << limit;
                                    ++below;
                                } else {
                                    EXPECT_GE(got, limit) << "candidate " << i << ", limit " << limit;
                                    EXPECT_LE(got, exact) << "candidate " << i << ", limit " << limit;
                                    ++above;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(below, 1000);
    EXPECT_GT(above, 1000);
}

// The window kernel against every candidate's block SAD and cost: the first
// of the cheapest below the ceiling, other than the one skipped. Costs of a
// few values in a third of the cases (many ties), ceilings from none to all.
TEST(DistortionKernels, WindowBestIsTheFirstCheapest)
{
    std::mt19937 random(41);
    std::vector<simd_level> levels = faster_levels();
    levels.push_back(simd_level::scalar);
    int chosen = 0, none = 0;
    for (simd_level level : levels) {
        const kernel_table& kernels = table_for(level);
        for (const pattern& p : patterns) {
            for (int trial = 0; trial < 12; ++trial) {
                const int count = 1 + static_cast<int>(random() % candidate_row_length);
                const int lines = 1 + static_cast<int>(random() % 13);
                const int stride = trial % 2 ? 53 : 721;
                SCOPED_TRACE(::testing::Message() << level_name(level) << ", " << p.name << ", " << count << " x "
                                                << lines << ", trial " << trial);
                const block_buffer current = make_block(stride, 0, 0, p.current, random);
                const block_buffer reference =
                    make_block(stride, count - 1 + candidate_row_overread, lines - 1, p.reference, random);
                const bool ties = trial % 3 == 0;
                uint32_t column_costs[candidate_row_length], line_costs[16];
                for (int i = 0; i < count; ++i) column_costs[i] = ties ? 64 * (random() % 2) : random() % 200000;
                for (int l = 0; l < lines; ++l) line_costs[l] = ties ? 64 * (random() % 2) : random() % 200000;
                const int skip = trial % 4 == 0 ? -1
                                                : static_cast<int>(random() % lines) * candidate_row_length +
                                                      static_cast<int>(random() % count);
                std::vector<uint32_t> costs;
                for (int l = 0; l < lines; ++l) {
                    for (int i = 0; i < count; ++i) {
                        const uint32_t error = plain().sad[0](current.start, reference.start + l * stride + i, stride);
                        costs.push_back(16 * error + line_costs[l] + column_costs[i]);
                    }
                }
                std::vector<uint32_t> sorted = costs;
                std::sort(sorted.begin(), sorted.end());
                for (uint32_t ceiling : {0u, sorted[0], sorted[0] + 1, sorted[sorted.size() / 2], ~0u}) {
                    window_choice expected;
                    expected.cost = ceiling;
                    for (int l = 0; l < lines; ++l) {
                        for (int i = 0; i < count; ++i) {
                            const int index = l * candidate_row_length + i;
                            const uint32_t cost = costs[static_cast<size_t>(l * count + i)];
                            if (index != skip && cost < expected.cost) {
                                expected = {index, cost, (cost - line_costs[l] - column_costs[i]) / 16};
                            }
                        }
                    }
                    if (expected.index < 0) expected.cost = 0;
                    const window_choice got = kernels.sad_window_best(current.start, reference.start, stride, count,
                                                                      lines, column_costs, line_costs, ceiling, skip);
                    EXPECT_EQ(got.index, expected.index) << "ceiling " << ceiling;
                    EXPECT_EQ(got.cost, expected.cost) << "ceiling " << ceiling;
                    EXPECT_EQ(got.error, expected.error) << "ceiling " << ceiling;
                    (expected.index < 0 ? none : chosen) += 1;
                }
            }
        }
    }
    EXPECT_GT(chosen, 100);
    EXPECT_GT(none, 100);
}

// The neighbour kernels against the plain block kernel at each of the eight
// neighbours (what a search would otherwise call), every level: whole-pel ones
// at steps 1 to 32 pels, without and with a limit, and the half-pel ones. The reference is exactly the
// area the eight predictions read, at the end of its buffer.
const int neighbour_offsets[neighbour_count][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                                   {1, 0},   {-1, 1}, {0, 1},  {1, 1}};

uint32_t expected_best(const uint32_t* errors)
{
    const uint32_t* best = std::min_element(errors, errors + neighbour_count);  // the first of equals
    return best_neighbour(*best, static_cast<int>(best - errors));
}

TEST(DistortionKernels, NeighbourKernelsMatchTheBlockKernels)
{
    std::mt19937 random(23);
    std::vector<simd_level> levels = faster_levels();
    levels.push_back(simd_level::scalar);
    int compared = 0;
    for (simd_level level : levels) {
        const kernel_table& kernels = table_for(level);
        for (const pattern& p : patterns) {
            for (int round = 0; round < (rounds(p) + 3) / 4; ++round) {
                for (int step : {0, 1, 2, 3, 4, 8, 16, 32}) {
                    // step 0 stands for the half-pel neighbours: one extra column and line on each side.
                    const int margin = step == 0 ? 1 : step;
                    for (int stride : {16 + 2 * margin, 16 + 2 * margin + 7, 721}) {
                        SCOPED_TRACE(::testing::Message() << level_name(level) << ", " << p.name << ", step " << step
                                                        << ", stride " << stride);
                        const block_buffer current = make_block(stride, 0, 0, p.current, random);
                        const block_buffer reference = make_block(stride, 2 * margin, 2 * margin, p.reference, random);
                        const uint8_t* centre = reference.start + margin * stride + margin;
                        uint32_t errors[neighbour_count];
                        for (int k = 0; k < neighbour_count; ++k) {
                            const int dh = neighbour_offsets[k][0], dv = neighbour_offsets[k][1];
                            if (step == 0) {
                                const uint8_t* start = centre + (dv < 0 ? -stride : 0) + (dh < 0 ? -1 : 0);
                                errors[k] = plain().sad[(dh != 0) + 2 * (dv != 0)](current.start, start, stride);
                            } else {
                                errors[k] = plain().sad[0](current.start, centre + dv * step * stride + dh * step, stride);
                            }
                        }
                        const auto neighbours = [&](uint32_t limit) {
                            return step == 0 ? kernels.sad_half_neighbours(current.start, centre, stride, limit)
                                             : kernels.sad_neighbours(current.start, centre, stride, step, limit);
                        };
                        EXPECT_EQ(neighbours(~0u), expected_best(errors));
                        ++compared;
                        // With a limit: exact when the smallest is below it, else at least the limit.
                        const uint32_t smallest = expected_best(errors) & 0xffff;
                        for (uint32_t limit : {0u, 1u, 1000u, 4000u, 20000u, smallest, smallest + 1, 65280u, 65281u}) {
                            const uint32_t limited = neighbours(limit);
                            if (smallest < limit) {
                                EXPECT_EQ(limited, expected_best(errors)) << "limit " << limit;
                            } else {
                                EXPECT_GE(limited & 0xffff, limit) << "limit " << limit;
                            }
                        }
                        // The half-pel ones each, in the form of a candidate row.
                        for (uint32_t limit : {0u, 1u, 1000u, 4000u, 20000u, smallest, smallest + 1, 65280u, 65281u, ~0u}) {
                            if (step != 0) break;
                            uint32_t each[neighbour_count];
                            kernels.sad_half_neighbour_errors(current.start, centre, stride, limit, each);
                            for (int k = 0; k < neighbour_count; ++k) {
                                if (errors[k] < limit) {
                                    EXPECT_EQ(each[k], errors[k]) << "neighbour " << k << ", limit " << limit;
                                } else {
                                    EXPECT_GE(each[k], limit) << "neighbour " << k << ", limit " << limit;
                                    EXPECT_LE(each[k], errors[k]) << "neighbour " << k << ", limit " << limit;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1000);
}

// Two neighbours that are exact copies of the current block: the first wins,
// whichever pair it is.
TEST(DistortionKernels, NeighbourKernelsKeepTheFirstOfEqualErrors)
{
    std::mt19937 random(29);
    std::vector<simd_level> levels = faster_levels();
    levels.push_back(simd_level::scalar);
    const int step = 16, stride = 48;
    for (simd_level level : levels) {
        for (int first = 0; first < neighbour_count; ++first) {
            for (int second = first + 1; second < neighbour_count; ++second) {
                SCOPED_TRACE(::testing::Message() << level_name(level) << ", neighbours " << first << " and " << second);
                const block_buffer current = make_block(stride, 0, 0, random_pel, random);
                block_buffer reference = make_block(stride, 2 * step, 2 * step, random_pel, random);
                uint8_t* centre = reference.pels.data() + step * stride + step;
                for (int k : {first, second}) {
                    uint8_t* copy = centre + neighbour_offsets[k][1] * step * stride + neighbour_offsets[k][0] * step;
                    for (int line = 0; line < 16; ++line) {
                        std::memcpy(copy + line * stride, current.start + line * stride, 16);
                    }
                }
                EXPECT_EQ(table_for(level).sad_neighbours(current.start, centre, stride, step, ~0u), best_neighbour(0, first));
            }
        }
    }
}

// The best of a row of up to sixteen candidates: below the limit the smallest
// SAD and the first candidate with it, exactly; otherwise a value of at least
// the limit. Every count, limits from 0 to beyond every error, and the buffer
// ends candidate_row_overread bytes after the last candidate's last pel.
TEST(DistortionKernels, RowBestIsExactBelowTheLimit)
{
    std::mt19937 random(31);
    std::vector<simd_level> levels = faster_levels();
    levels.push_back(simd_level::scalar);
    int below = 0, above = 0;
    for (simd_level level : levels) {
        const kernel_table& kernels = table_for(level);
        for (int stride : {48, 721}) {
            for (const pattern& p : patterns) {
                for (int count = 1; count <= candidate_row_length; ++count) {
                    SCOPED_TRACE(::testing::Message() << level_name(level) << ", stride " << stride << ", " << p.name
                                                    << ", " << count << " candidates");
                    const block_buffer current = make_block(stride, 0, 0, p.current, random);
                    block_buffer reference = make_block(stride, count - 1 + candidate_row_overread, 0, p.reference, random);
                    // Sometimes an exact copy at a later candidate, so that the smallest is not always the first.
                    if (count > 1 && (random() & 1)) {
                        uint8_t* copy = reference.pels.data() + random() % static_cast<uint32_t>(count);
                        for (int line = 0; line < 16; ++line) std::memcpy(copy + line * stride, current.start + line * stride, 16);
                    }
                    uint32_t exact[candidate_row_length];
                    for (int i = 0; i < count; ++i) exact[i] = plain().sad[0](current.start, reference.start + i, stride);
                    const uint32_t* smallest = std::min_element(exact, exact + count);
                    const uint32_t expected = best_neighbour(*smallest, static_cast<int>(smallest - exact));
                    for (uint32_t limit : {0u, 1u, 1000u, 4000u, 20000u, 65280u, 65281u, 70000u, *smallest,
                                           *smallest + 1, ~0u}) {
                        const uint32_t got = kernels.sad_row_best(current.start, reference.start, stride, count, limit);
                        if (*smallest < limit) {
                            EXPECT_EQ(got, expected) << "limit " << limit;
                            ++below;
                        } else {
                            EXPECT_GE(got & 0xffff, limit) << "limit " << limit;
                            ++above;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(below, 300);
    EXPECT_GT(above, 300);
}

// Block kernels: the same block through the plain and the faster kernel, the
// same result and nothing written outside the block.
using block_kernel = void (*)(block&);

void expect_same_blocks(block_kernel kernel_table::*entry, const std::vector<block>& inputs, const char* what)
{
    for (simd_level level : faster_levels()) {
        for (const block& input : inputs) {
            block expected = input;
            (plain().*entry)(expected);
            guarded_block g(input);
            (table_for(level).*entry)(g.values);
            ASSERT_EQ(g.values, expected) << what << " " << level_name(level);
            ASSERT_TRUE(g.guards_intact()) << what << " " << level_name(level);
        }
    }
}

TEST(DctKernels, ForwardMatchesThePlainKernel)
{
    std::mt19937 random(64);
    std::vector<block> pels;
    for (int n = 0; n < 50000; ++n) pels.push_back(random_block(random, n % 2 ? -255 : -128, n % 2 ? 255 : 127));
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (int amplitude : {255, -255, 128, -128, 127}) pels.push_back(testing::basis_sign_block(v, u, amplitude));
    pels.push_back(testing::constant_block(255));
    pels.push_back(testing::constant_block(-255));
    expect_same_blocks(&kernel_table::forward_dct, pels, "forward");
}

// From pels: every level against the plain DCT of the pels minus 128, on random
// areas and the extremes, at two strides.
TEST(DctKernels, ForwardFromPelsMatchesThePlainKernel)
{
    std::mt19937 random(66);
    for (int n = 0; n < 20000; ++n) {
        const int stride = n % 2 ? 8 : 24;
        std::vector<uint8_t> pels(static_cast<size_t>(8 * stride));
        for (auto& p : pels) p = static_cast<uint8_t>(n % 7 == 0 ? (n % 14 ? 255 : 0) : random() & 255);
        block expected;
        for (int i = 0; i < 64; ++i) expected[static_cast<size_t>(i)] = static_cast<int16_t>(pels[static_cast<size_t>((i / 8) * stride + i % 8)] - 128);
        plain().forward_dct(expected);
        block from_plain;
        plain().forward_dct_pels(pels.data(), stride, from_plain);
        ASSERT_EQ(from_plain, expected);
        for (simd_level level : faster_levels()) {
            guarded_block g(block{});
            table_for(level).forward_dct_pels(pels.data(), stride, g.values);
            ASSERT_EQ(g.values, expected) << level_name(level);
            ASSERT_TRUE(g.guards_intact()) << level_name(level);
        }
    }
}

// The transform and intra quantizer in one step: at every level the levels of
// the plain transform and quantizer, for every scale, a usual matrix, flat
// weights (steps 1 and 2 fall back) and random weights up to 255.
TEST(DctKernels, QuantizedFromPelsMatchesThePlainKernels)
{
    std::mt19937 random(67);
    quant_matrix usual, flat, heavy;
    for (size_t i = 0; i < 64; ++i) usual[i] = static_cast<int16_t>(8 + (i * 37) % 76);  // like the default's 8..83
    flat.fill(1);
    for (auto& w : heavy) w = static_cast<int16_t>(1 + random() % 255);
    const quant_matrix matrices[] = {usual, flat, heavy};
    for (int n = 0; n < 12000; ++n) {
        const int stride = n % 2 ? 8 : 24;
        std::vector<uint8_t> pels(static_cast<size_t>(8 * stride));
        for (auto& p : pels) p = static_cast<uint8_t>(n % 7 == 0 ? (n % 14 ? 255 : 0) : random() & 255);
        const quant_matrix& weights = matrices[static_cast<size_t>(n % 3)];
        const int quant_scale = 1 + (n / 3) % 31;
        block expected;
        plain().forward_dct_pels(pels.data(), stride, expected);
        plain().quantize_intra(expected, weights, quant_scale);
        block from_plain;
        plain().forward_dct_quantize_intra_pels(pels.data(), stride, weights, quant_scale, from_plain);
        ASSERT_EQ(from_plain, expected);
        for (simd_level level : faster_levels()) {
            guarded_block g(block{});
            table_for(level).forward_dct_quantize_intra_pels(pels.data(), stride, weights, quant_scale, g.values);
            ASSERT_EQ(g.values, expected) << level_name(level) << " scale " << quant_scale << " matrix " << n % 3;
            ASSERT_TRUE(g.guards_intact()) << level_name(level);
        }
    }
}

TEST(DctKernels, InverseMatchesThePlainKernel)
{
    std::mt19937 random(65);
    std::vector<block> coefficients = testing::reconstructed_coefficients(random, 20000);
    const std::vector<block> sparse = testing::sparse_coefficients(random, 20000);
    coefficients.insert(coefficients.end(), sparse.begin(), sparse.end());
    for (int n = 0; n < 20000; ++n) coefficients.push_back(random_block(random, -2600, 2600));
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            // beyond about +-2418 the column products overflow 32 bits for the worst
            // sign patterns; the coder's coefficients never come near (their energy is
            // that of a block of pels, not of 64 maximal coefficients)
            for (int amplitude : {2400, -2400}) coefficients.push_back(testing::basis_sign_block(v, u, amplitude));
    coefficients.push_back(testing::constant_block(2600));
    coefficients.push_back(testing::constant_block(-2600));
    expect_same_blocks(&kernel_table::inverse_dct, coefficients, "inverse");
}

// The precise transform takes any 16-bit coefficients (it saturates them
// first): the coder's blocks, sparse and random ones, every basis function at
// the saturation limits and beyond, the whole 16-bit range, and blocks whose
// row outputs saturate.
TEST(DctKernels, PreciseInverseMatchesThePlainKernel)
{
    std::mt19937 random(67);
    std::vector<block> coefficients = testing::reconstructed_coefficients(random, 20000);
    const std::vector<block> sparse = testing::sparse_coefficients(random, 20000);
    coefficients.insert(coefficients.end(), sparse.begin(), sparse.end());
    for (int n = 0; n < 20000; ++n) coefficients.push_back(random_block(random, -2600, 2600));
    for (int n = 0; n < 2000; ++n) coefficients.push_back(random_block(random, -32768, 32767));
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (int amplitude : {2047, -2048, 32767, -32767}) {
                coefficients.push_back(testing::basis_sign_block(v, u, amplitude));
            }
    for (int value : {2047, -2048, 32767, -32768, 1, -1}) coefficients.push_back(testing::constant_block(value));
    expect_same_blocks(&kernel_table::inverse_dct_precise, coefficients, "precise inverse");
}

// Every faster level gives each position's approximation exactly as the plain
// kernel: accepted at the plain magnitude, refused one below it; and the same
// answer with limits drawn near the block's magnitudes at every position.
TEST(DctKernels, TransformWithinMatchesThePlainKernel)
{
    std::mt19937 random(67);
    std::vector<block> inputs;
    for (int n = 0; n < 300; ++n) inputs.push_back(random_block(random, -255, 255));
    for (int n = 0; n < 300; ++n) inputs.push_back(random_block(random, -6, 6));
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (int amplitude : {255, -255}) inputs.push_back(testing::basis_sign_block(v, u, amplitude));
    inputs.push_back(testing::constant_block(255));
    inputs.push_back(testing::constant_block(-255));
    for (const block& input : inputs) {
        coefficient_limits near;
        for (int i = 0; i < 64; ++i) {
            const int magnitude = approximate_magnitude(plain(), input, i);
            coefficient_limits limits;
            std::fill(std::begin(limits.limit), std::end(limits.limit), int16_t{32767});
            for (simd_level level : faster_levels()) {
                limits.limit[i] = static_cast<int16_t>(magnitude);
                ASSERT_TRUE(table_for(level).transform_within(input, limits)) << level_name(level) << " position " << i;
                limits.limit[i] = static_cast<int16_t>(magnitude - 1);
                ASSERT_FALSE(table_for(level).transform_within(input, limits)) << level_name(level) << " position " << i;
            }
            near.limit[i] = static_cast<int16_t>(magnitude + static_cast<int>(random() % 3) - (i == 17 ? 2 : 0));
        }
        const bool expected = plain().transform_within(input, near);
        for (simd_level level : faster_levels()) {
            ASSERT_EQ(table_for(level).transform_within(input, near), expected) << level_name(level);
        }
    }
}

// Quantizers: every faster level against the plain kernel, the block, the
// non-zero answer and the guards.
enum operation { q_intra, q_non_intra, dq_intra, dq_non_intra };

bool apply(const kernel_table& table, operation op, block& b, const quant_matrix& m, int quant_scale)
{
    switch (op) {
    case q_intra: table.quantize_intra(b, m, quant_scale); break;
    case q_non_intra: return table.quantize_non_intra(b, m, quant_scale);
    case dq_intra: table.dequantize_intra(b, m, quant_scale); break;
    case dq_non_intra: table.dequantize_non_intra(b, m, quant_scale); break;
    }
    return false;
}

void expect_same_quantization(operation op, const block& input, const quant_matrix& m, int quant_scale)
{
    block expected = input;
    const bool expected_any = apply(plain(), op, expected, m, quant_scale);
    for (simd_level level : faster_levels()) {
        guarded_block fast(input);
        const bool fast_any = apply(table_for(level), op, fast.values, m, quant_scale);
        ASSERT_EQ(fast.values, expected) << "operation " << op << " scale " << quant_scale << " " << level_name(level);
        ASSERT_EQ(fast_any, expected_any) << "scale " << quant_scale << " " << level_name(level);
        ASSERT_TRUE(fast.guards_intact()) << level_name(level);
    }
}

// Every (weight, scale, position, value) with values -2048..2047 (clamped to
// -2047 for the quantizers): the matrix rotates through all weights 1..255 and
// the 64 calls per rotation give each position 64 consecutive values.
TEST(QuantizerKernels, MatchThePlainKernelsOverTheWholeRange)
{
    if (faster_levels().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
    for (const operation op : {q_intra, q_non_intra, dq_intra, dq_non_intra}) {
        for (int quant_scale = 1; quant_scale <= 31; ++quant_scale) {
            for (int rotation = 0; rotation < 255; ++rotation) {
                quant_matrix m;
                for (int i = 0; i < 64; ++i) m[static_cast<size_t>(i)] = static_cast<int16_t>(1 + (rotation + i) % 255);
                for (int k = 0; k < 64; ++k) {
                    block b;
                    for (int i = 0; i < 64; ++i) {
                        const int value = -2048 + 64 * i + k;
                        b[static_cast<size_t>(i)] = static_cast<int16_t>(op <= q_non_intra && value < -2047 ? -2047 : value);
                    }
                    expect_same_quantization(op, b, m, quant_scale);
                }
            }
        }
    }
}

// The intra DC has its own rounding and no clamp: every value at every scale,
// the AC positions holding values of both signs.
TEST(QuantizerKernels, IntraDcMatchesThePlainKernelForEveryValue)
{
    if (faster_levels().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
    quant_matrix m;
    for (int i = 0; i < 64; ++i) m[static_cast<size_t>(i)] = static_cast<int16_t>(8 + 3 * i);
    for (int quant_scale : {1, 2, 8, 31}) {
        for (int dc = -2047; dc <= 2047; ++dc) {
            block b;
            for (int i = 0; i < 64; ++i) b[static_cast<size_t>(i)] = static_cast<int16_t>((i % 2 ? 1 : -1) * (dc + 31 * i) % 2048);
            b[0] = static_cast<int16_t>(dc);
            expect_same_quantization(q_intra, b, m, quant_scale);
        }
    }
}

// Inputs outside the quantizers' contract (which the fast kernels leave to the
// plain ones) and the extremes of 16-bit levels.
TEST(QuantizerKernels, MatchThePlainKernelsOnWorstCaseData)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> weight(1, 255), scale(1, 31), position(0, 63);
    for (int n = 0; n < 20000; ++n) {
        quant_matrix m;
        for (auto& w : m) w = static_cast<int16_t>(weight(random));
        int quant_scale = scale(random);
        block b = random_block(random, -2047, 2047);
        switch (n % 5) {
        case 0: break;
        case 1: b[static_cast<size_t>(position(random))] = n % 2 ? 2048 : -2048; break;
        case 2: m[static_cast<size_t>(position(random))] = static_cast<int16_t>(256 + n % 1000); break;
        case 3: quant_scale = 32 + n % 100; break;
        case 4: b = random_block(random, -32768, 32767); break;
        }
        for (const operation op : {q_intra, q_non_intra}) expect_same_quantization(op, b, m, quant_scale);
        // levels may be anything a 16-bit block holds; weights stay valid, as
        // the plain kernels' 32-bit products need
        for (auto& w : m) w = static_cast<int16_t>(weight(random));
        block levels = n % 2 ? random_block(random, -32768, 32767) : random_block(random, -300, 300);
        levels[static_cast<size_t>(position(random))] = static_cast<int16_t>(n % 4 < 2 ? -32768 : 32767);
        const int level_scale = scale(random);
        for (const operation op : {dq_intra, dq_non_intra}) expect_same_quantization(op, levels, m, level_scale);
    }
}

// Prediction errors: random areas (some of small differences) and the
// extremes, at several strides; the block, its sums and the guards.
TEST(QualityKernels, MatchThePlainKernels)
{
    std::mt19937 random(25);
    std::uniform_int_distribution<int> pel(0, 255), near(-9, 9);
    for (int trial = 0; trial < 3000; ++trial) {
        // widths around the register sizes, up to the longest picture line; extremes every third trial
        const int width = trial % 5 == 0 ? 4095 : 1 + trial % 77, stride = width + trial % 5;
        std::vector<uint8_t> a(static_cast<size_t>(4 * stride)), b(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<uint8_t>(trial % 3 == 2 ? (i % 2 ? 255 : 0) : pel(random));
            b[i] = static_cast<uint8_t>(trial % 3 == 2 ? 255 - a[i] : std::clamp(a[i] + near(random), 0, 255));
        }
        const uint64_t want = plain().line_squared_error(a.data(), b.data(), width);
        uint64_t exact = 0;
        for (int x = 0; x < width; ++x) exact += static_cast<uint64_t>((a[static_cast<size_t>(x)] - b[static_cast<size_t>(x)]) *
                                                                    (a[static_cast<size_t>(x)] - b[static_cast<size_t>(x)]));
        ASSERT_EQ(want, exact);
        const int count = width / 4;
        std::vector<ssim_sums> want_sums(static_cast<size_t>(count) + 1);
        plain().ssim_block_sums(a.data(), stride, b.data(), stride, count, want_sums.data());
        for (simd_level level : faster_levels()) {
            ASSERT_EQ(table_for(level).line_squared_error(a.data(), b.data(), width), want) << level_name(level) << " width " << width;
            // one more entry than asked for, which must stay as it was
            std::vector<ssim_sums> got(want_sums.size(), ssim_sums{-1, -1, -1, -1});
            table_for(level).ssim_block_sums(a.data(), stride, b.data(), stride, count, got.data());
            for (int z = 0; z < count; ++z) {
                const ssim_sums &w = want_sums[static_cast<size_t>(z)], &g = got[static_cast<size_t>(z)];
                ASSERT_TRUE(w.a == g.a && w.b == g.b && w.squares == g.squares && w.products == g.products)
                    << level_name(level) << " block " << z << " of " << count;
            }
            ASSERT_EQ(got[static_cast<size_t>(count)].a, -1) << level_name(level);
        }
    }
}

TEST(DifferenceKernels, MatchThePlainKernel)
{
    std::mt19937 random(21);
    int within_answers[2] = {};
    std::uniform_int_distribution<int> pel(0, 255), near(-6, 6);
    for (int trial = 0; trial < 20000; ++trial) {
        const int stride = 8 + 8 * (trial % 4), prediction_stride = trial % 2 ? 16 : 8;
        std::vector<uint8_t> current(static_cast<size_t>(8 * stride)), prediction(static_cast<size_t>(8 * prediction_stride));
        for (auto& p : prediction) p = static_cast<uint8_t>(trial % 3 == 2 ? (trial % 6 == 2 ? 255 : 0) : pel(random));
        for (size_t i = 0; i < current.size(); ++i) {
            const int base = i < prediction.size() ? prediction[i] : 128;
            current[i] = static_cast<uint8_t>(trial % 3 == 0 ? std::clamp(base + near(random), 0, 255)
                                              : trial % 3 == 2 ? 255 - base : pel(random));
        }
        block want{};
        const block_sums want_sums = plain().difference_block(current.data(), stride, prediction.data(), prediction_stride, want);
        int32_t sum = 0, squares = 0;
        for (const int16_t v : want) {
            sum += v;
            squares += v * v;
        }
        ASSERT_EQ(want_sums.sum, sum);
        ASSERT_EQ(want_sums.squares, squares);
        for (simd_level level : faster_levels()) {
            guarded_block got(block{});
            const block_sums got_sums =
                table_for(level).difference_block(current.data(), stride, prediction.data(), prediction_stride, got.values);
            ASSERT_EQ(got.values, want) << level_name(level) << " trial " << trial;
            ASSERT_TRUE(got.guards_intact()) << level_name(level);
            ASSERT_EQ(got_sums.sum, want_sums.sum) << level_name(level) << " trial " << trial;
            ASSERT_EQ(got_sums.squares, want_sums.squares) << level_name(level) << " trial " << trial;
        }
        // The fused test: the same differences, and transform_within's answer on
        // them, under limits that pass some blocks and refuse others.
        coefficient_limits limits;
        for (int16_t& limit : limits.limit) limit = static_cast<int16_t>(random() % (trial % 3 == 0 ? 160 : 16000));
        const bool want_within = plain().transform_within(want, limits);
        within_answers[want_within]++;
        for (const kernel_table* table : every_table()) {
            guarded_block got(block{});
            const bool within = table->difference_within(current.data(), stride, prediction.data(), prediction_stride,
                                                         got.values, limits);
            ASSERT_EQ(got.values, want) << "trial " << trial;
            ASSERT_TRUE(got.guards_intact());
            ASSERT_EQ(within, want_within) << "trial " << trial;
        }
    }
    EXPECT_GT(within_answers[0], 100);
    EXPECT_GT(within_answers[1], 100);
}

// Two blocks side by side: each as difference_within of its own area gives
// it, the left one's differences and answer apart from the right one's (one
// block near its prediction, the other far from it, in either order).
TEST(DifferenceKernels, PairsMatchTwoSingleBlocks)
{
    std::mt19937 random(37);
    int answers[4] = {};
    std::uniform_int_distribution<int> pel(0, 255), near(-3, 3);
    for (int trial = 0; trial < 20000; ++trial) {
        const int stride = 16 + 8 * (trial % 3), prediction_stride = trial % 2 ? 16 : 24;
        std::vector<uint8_t> current(static_cast<size_t>(8 * stride)), prediction(static_cast<size_t>(8 * prediction_stride));
        for (auto& p : prediction) p = static_cast<uint8_t>(trial % 5 == 4 ? (trial % 10 == 4 ? 255 : 0) : pel(random));
        const int close = trial % 4;  // bit 0: the left block near its prediction, bit 1: the right one
        for (int row = 0; row < 8; ++row) {
            for (int column = 0; column < stride; ++column) {
                const int base = column < 16 ? prediction[static_cast<size_t>(row * prediction_stride + column)] : 128;
                const bool near_it = column < 8 ? (close & 1) : (close & 2);
                current[static_cast<size_t>(row * stride + column)] =
                    static_cast<uint8_t>(near_it ? std::clamp(base + near(random), 0, 255) : pel(random));
            }
        }
        coefficient_limits limits;
        for (int16_t& limit : limits.limit) limit = static_cast<int16_t>(random() % (trial % 3 == 0 ? 400 : 16000));
        block want[2];
        int want_answer = 0;
        for (int side = 0; side < 2; ++side) {
            if (plain().difference_within(current.data() + 8 * side, stride, prediction.data() + 8 * side,
                                          prediction_stride, want[side], limits)) {
                want_answer |= 1 << side;
            }
        }
        answers[want_answer]++;
        for (const kernel_table* table : every_table()) {
            block pair[2];
            const int answer = table->difference_within_pair(current.data(), stride, prediction.data(),
                                                             prediction_stride, pair, limits);
            ASSERT_EQ(answer, want_answer) << "trial " << trial;
            ASSERT_EQ(pair[0], want[0]) << "trial " << trial;
            ASSERT_EQ(pair[1], want[1]) << "trial " << trial;
        }
    }
    for (int answer = 0; answer < 4; ++answer) EXPECT_GT(answers[answer], 100) << answer;
}

// Colour conversion: every level on the same line with the same stored
// first-line chroma, all outputs compared including the guard bytes around them.
void expect_same_conversion(const std::vector<uint8_t>& rgb, int width, bool second_line,
                            const std::vector<uint8_t>& stored)
{
    constexpr size_t guard = 32;
    const auto convert = [&](const kernel_table& table, std::vector<uint8_t>& y, std::vector<uint8_t>& cb,
                             std::vector<uint8_t>& cr) {
        y.assign(static_cast<size_t>(width) + 2 * guard, 0xA5);
        cb = stored;
        cr.assign(stored.rbegin(), stored.rend());
        table.convert_line(rgb.data(), width, second_line, y.data() + guard, cb.data() + guard, cr.data() + guard);
    };
    std::vector<uint8_t> want_y, want_cb, want_cr, y, cb, cr;
    convert(plain(), want_y, want_cb, want_cr);
    for (simd_level level : faster_levels()) {
        convert(table_for(level), y, cb, cr);
        ASSERT_EQ(y, want_y) << level_name(level) << " width " << width << " second line " << second_line;
        ASSERT_EQ(cb, want_cb) << level_name(level) << " width " << width << " second line " << second_line;
        ASSERT_EQ(cr, want_cr) << level_name(level) << " width " << width << " second line " << second_line;
    }
}

// Both lines of a chrominance line at once: every level's pair kernel, the
// plain one too, against the plain line kernel on the first line and then on
// the second, guard bytes included.
void expect_same_pair_conversion(const uint8_t* first, const uint8_t* second, int width)
{
    constexpr size_t guard = 32;
    const size_t size = static_cast<size_t>(width) + 2 * guard;
    const auto fresh = [&](std::vector<uint8_t>& y0, std::vector<uint8_t>& y1, std::vector<uint8_t>& cb,
                           std::vector<uint8_t>& cr) {
        y0.assign(size, 0xA5);
        y1.assign(size, 0x5A);
        cb.assign(size, 0x3C);
        cr.assign(size, 0xC3);
    };
    std::vector<uint8_t> want_y0, want_y1, want_cb, want_cr, y0, y1, cb, cr;
    fresh(want_y0, want_y1, want_cb, want_cr);
    plain().convert_line(first, width, false, want_y0.data() + guard, want_cb.data() + guard, want_cr.data() + guard);
    plain().convert_line(second, width, true, want_y1.data() + guard, want_cb.data() + guard, want_cr.data() + guard);
    std::vector<simd_level> levels = faster_levels();
    levels.push_back(simd_level::scalar);
    for (simd_level level : levels) {
        fresh(y0, y1, cb, cr);
        table_for(level).convert_line_pair(first, second, width, y0.data() + guard, y1.data() + guard,
                                           cb.data() + guard, cr.data() + guard);
        ASSERT_EQ(y0, want_y0) << level_name(level) << " width " << width;
        ASSERT_EQ(y1, want_y1) << level_name(level) << " width " << width;
        ASSERT_EQ(cb, want_cb) << level_name(level) << " width " << width;
        ASSERT_EQ(cr, want_cr) << level_name(level) << " width " << width;
    }
}

TEST(ColourConversionKernels, MatchThePlainKernelOnRandomLinesOfEveryWidth)
{
    std::mt19937 random(11);
    for (int width = 0; width <= 200; ++width) {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3), stored(static_cast<size_t>(width / 2 + 64));
        for (auto& value : rgb) value = static_cast<uint8_t>(random());
        for (auto& value : stored) value = static_cast<uint8_t>(random());
        expect_same_conversion(rgb, width, false, stored);
        expect_same_conversion(rgb, width, true, stored);
        std::vector<uint8_t> second(rgb.size());
        for (auto& value : second) value = static_cast<uint8_t>(random());
        expect_same_pair_conversion(rgb.data(), second.data(), width);
    }
}

TEST(ColourConversionKernels, MatchThePlainKernelOnExtremeColours)
{
    // The corners of the colour cube give the largest sums and differences;
    // every pair of them meets in a chroma sample, above stored values 0 and 255.
    const uint8_t corners[8][3] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                   {0, 0, 255},   {255, 255, 0},   {0, 255, 255}, {255, 0, 255}};
    std::vector<uint8_t> rgb;
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
            rgb.insert(rgb.end(), corners[a], corners[a] + 3);
            rgb.insert(rgb.end(), corners[b], corners[b] + 3);
        }
    }
    const int width = static_cast<int>(rgb.size() / 3);
    for (const uint8_t fill : {uint8_t{0}, uint8_t{255}}) {
        const std::vector<uint8_t> stored(static_cast<size_t>(width / 2 + 64), fill);
        expect_same_conversion(rgb, width, false, stored);
        expect_same_conversion(rgb, width, true, stored);
    }
    // each pair of corners over each other pair, both ways round
    const std::vector<uint8_t> reversed(rgb.rbegin(), rgb.rend());
    expect_same_pair_conversion(rgb.data(), reversed.data(), width);
    expect_same_pair_conversion(reversed.data(), rgb.data(), width);
}

TEST(ColourConversionKernels, MatchThePlainKernelForEveryColour)
{
    if (faster_levels().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
    // All 2^24 colours, 256 to a line, on both lines of a chrominance line.
    // The pair kernel gets each even g line over the odd one after it.
    std::vector<uint8_t> rgb(256 * 3), previous;
    const std::vector<uint8_t> stored(128 + 64, 200);
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                rgb[3 * b] = static_cast<uint8_t>(r), rgb[3 * b + 1] = static_cast<uint8_t>(g), rgb[3 * b + 2] = static_cast<uint8_t>(b);
            }
            expect_same_conversion(rgb, 256, (g & 1) != 0, stored);
            if (g & 1) expect_same_pair_conversion(previous.data(), rgb.data(), 256);
            previous = rgb;
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// The reconstruction of a block: values over the whole 16-bit range and near
// the clamps, predictions with their own stride or one line repeated (stride 0),
// outputs between guard bytes.
TEST(ReconstructionKernels, MatchThePlainKernel)
{
    std::mt19937 random(17);
    for (int trial = 0; trial < 3000; ++trial) {
        block values{};
        for (auto& value : values) {
            value = static_cast<int16_t>(trial % 3 == 0 ? static_cast<int>(random() % 65536) - 32768
                                                        : static_cast<int>(random() % 800) - 400);
        }
        if (trial == 1) values.fill(32767);
        if (trial == 2) values.fill(-32768);
        const int prediction_stride = trial % 4 == 0 ? 0 : 8 + static_cast<int>(random() % 9);
        std::vector<uint8_t> prediction(static_cast<size_t>(7 * prediction_stride + 8));
        for (auto& pel : prediction) pel = static_cast<uint8_t>(trial == 1 ? 255 : random());
        const int stride = 8 + static_cast<int>(random() % 9);
        const auto reconstruct = [&](const kernel_table& table) {
            std::vector<uint8_t> out(static_cast<size_t>(8 * stride + 32), 0xA5);
            table.add_prediction(values, prediction.data(), prediction_stride, out.data() + 16, stride);
            return out;
        };
        const std::vector<uint8_t> want = reconstruct(plain());
        for (simd_level level : faster_levels()) {
            ASSERT_EQ(reconstruct(table_for(level)), want) << level_name(level) << " trial " << trial;
        }
    }
}

// The scan-order non-zero level mask: every density, all levels -1, all
// -32768, and the mask of a block with single levels against its scan position.
TEST(NonzeroLevelKernels, MatchThePlainKernel)
{
    std::mt19937 random(11);
    for (int trial = 0; trial < 2000; ++trial) {
        block levels{};
        const int density = trial % 8;
        for (auto& level : levels) {
            if (static_cast<int>(random() % 8) < density) level = static_cast<int16_t>(static_cast<int>(random() % 65536) - 32768);
        }
        if (trial == 1) levels.fill(-1);
        if (trial == 2) levels.fill(static_cast<int16_t>(-32768));
        for (simd_level level : faster_levels()) {
            ASSERT_EQ(table_for(level).scan_nonzero_levels(levels), plain().scan_nonzero_levels(levels)) << trial << " " << level_name(level);
        }
    }
    std::vector<simd_level> every_level = faster_levels();
    every_level.push_back(simd_level::scalar);
    for (size_t scan = 0; scan < 64; ++scan) {
        block levels{};
        levels[scan_order[scan]] = static_cast<int16_t>(scan % 2 ? 1 : -32768);
        for (simd_level level : every_level) {
            EXPECT_EQ(table_for(level).scan_nonzero_levels(levels), uint64_t{1} << scan) << scan << " " << level_name(level);
        }
    }
}

// Code lengths that grow with the run as the real ones do (the trellis relies
// on it), with short codes for small levels and an escape of 20 or 28 bits.
run_level_bits model_codes(std::mt19937& random)
{
    run_level_bits codes{};
    for (int level = 1; level < 256; ++level) {
        int bits = std::min(17, 2 + level + static_cast<int>(random() % 3));
        for (int run = 0; run < 64; ++run) {
            bits = std::min(17, bits + static_cast<int>(random() % 3 == 0));
            const bool escaped = level > 40 || run > 16 + static_cast<int>(random() % 16) || bits >= 17;
            codes.bits[run][level] = static_cast<uint8_t>(escaped ? (level < 128 ? 20 : 28) : bits);
            if (escaped) bits = 20;
        }
    }
    return codes;
}

// Every fast level's trellis_levels and level_cost against the plain ones.
void expect_trellis_kernels_agree(const block& levels, const block& coefficients, const trellis_request& request)
{
    block expected_levels = levels;
    const trellis_outcome expected = plain().trellis_levels(expected_levels, coefficients, request);
    const trellis_outcome plain_as_they_are = plain().level_cost(levels, coefficients, request);
    for (simd_level level : faster_levels()) {
        SCOPED_TRACE(level_name(level));
        block actual_levels = levels;
        const trellis_outcome actual = table_for(level).trellis_levels(actual_levels, coefficients, request);
        EXPECT_EQ(actual_levels, expected_levels);
        EXPECT_EQ(actual.bits, expected.bits);
        EXPECT_EQ(actual.error, expected.error);
        EXPECT_EQ(actual.zero_error, expected.zero_error);
        const trellis_outcome as_they_are = table_for(level).level_cost(levels, coefficients, request);
        EXPECT_EQ(as_they_are.bits, plain_as_they_are.bits);
        EXPECT_EQ(as_they_are.error, plain_as_they_are.error);
        EXPECT_EQ(as_they_are.zero_error, plain_as_they_are.zero_error);
    }
}

// The pruned search of the fast kernels against the plain one's full search
// (and the cost of the levels as they are, fast against plain):
// every density of levels, intra and non-intra, small to very large lambdas,
// fine and coarse quantizers, flat and steep matrices, coefficients up to the
// largest. Levels come from the plain quantizers, as in the coder.
TEST(TrellisKernels, MatchThePlainKernel)
{
    if (faster_levels().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
    std::mt19937 random(23);
    const run_level_bits codes = model_codes(random);
    for (int trial = 0; trial < 20000; ++trial) {
        const bool intra = trial % 2 == 1;
        quant_matrix weights;
        for (size_t i = 0; i < 64; ++i) {
            weights[i] = static_cast<int16_t>(trial % 3 == 0 ? 16 : trial % 3 == 1 ? 8 + (i * 3) % 60 : 1 + random() % 255);
        }
        if (intra) weights[0] = 8;
        const int quant_scale = 1 + static_cast<int>(random() % 31);
        const int limit = trial % 5 == 0 ? 2047 : 60 + static_cast<int>(random() % 400);
        block coefficients;
        for (auto& c : coefficients) {
            c = static_cast<int16_t>(random() % 4 == 0 ? 0 : static_cast<int>(random() % (2 * limit + 1)) - limit);
        }
        block levels = coefficients;
        if (intra) {
            plain().quantize_intra(levels, weights, quant_scale);
        } else {
            plain().quantize_non_intra(levels, weights, quant_scale);
        }
        trellis_request request;
        request.weights = &weights;
        request.codes = &codes;
        request.quant_scale = quant_scale;
        request.lambda16 = static_cast<int>(random() % 4 == 0 ? random() % 64 : random() % 200000);
        request.intra = intra;
        SCOPED_TRACE(trial);
        expect_trellis_kernels_agree(levels, coefficients, request);
        if (HasFailure()) return;
    }
}

// The same on blocks at the edges of the ranges: every position a level of 1,
// of the largest magnitude or just one (at the first or last scan position),
// coefficients at both ends of their range, the finest and coarsest steps,
// and lambda 0 and very large. The nodes' errors are computed eight at a
// time in the fast kernels, so counts around multiples of eight are here too.
TEST(TrellisKernels, MatchThePlainKernelOnEdgeBlocks)
{
    if (faster_levels().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
    std::mt19937 random(29);
    const run_level_bits codes = model_codes(random);
    struct edge_case {
        const char* name;
        int coefficient;  // every position, alternating in sign; 0: random
        int positions;    // how many scan positions from the first keep it
        int weight, quant_scale;
    };
    const edge_case cases[] = {
        {"every position one step", 0, 64, 16, 2},   {"largest coefficients, finest step", 2047, 64, 1, 1},
        {"smallest coefficients", -2048, 64, 1, 1},  {"largest coefficients, coarsest step", 2047, 64, 255, 31},
        {"seven positions", 900, 7, 16, 3},           {"eight positions", 900, 8, 16, 3},
        {"nine positions", 900, 9, 16, 3},            {"one position", 2047, 1, 8, 1},
        {"last position only", 2047, -1, 8, 1},
    };
    for (const edge_case& c : cases) {
        for (const bool intra : {false, true}) {
            for (const int lambda16 : {0, 1, 5000, 1 << 22}) {
                quant_matrix weights;
                weights.fill(static_cast<int16_t>(c.weight));
                if (intra) weights[0] = 8;
                block coefficients{};
                for (size_t scan = 0; scan < 64; ++scan) {
                    const bool kept = c.positions < 0 ? scan == 63 : static_cast<int>(scan) < c.positions;
                    if (!kept) continue;
                    int value = c.coefficient;
                    // random: just above the non-intra step, so that the quantizer keeps a 1
                    if (value == 0) value = 2 * c.weight * c.quant_scale / 16 + 1 + static_cast<int>(random() % 4);
                    coefficients[scan_order[scan]] = static_cast<int16_t>(scan % 2 ? -value : value);
                }
                block levels = coefficients;
                if (intra) {
                    plain().quantize_intra(levels, weights, c.quant_scale);
                } else {
                    plain().quantize_non_intra(levels, weights, c.quant_scale);
                }
                trellis_request request;
                request.weights = &weights;
                request.codes = &codes;
                request.quant_scale = c.quant_scale;
                request.lambda16 = lambda16;
                request.intra = intra;
                SCOPED_TRACE(std::string(c.name) + (intra ? " intra " : " non-intra ") + std::to_string(lambda16));
                expect_trellis_kernels_agree(levels, coefficients, request);
            }
        }
    }
}

}  // namespace
}  // namespace kavel::kernels
