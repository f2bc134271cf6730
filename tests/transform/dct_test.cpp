// Forward and inverse DCT: the values they must give exactly, their accuracy
// against a double-precision DCT, and pinned outputs, for the kernels of every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "transform/forward_dct.h"
#include "transform/inverse_dct.h"
#include "transform/quantizer.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

using testing::basis_sign_block;
using testing::constant_block;
using testing::random_block;
using testing::reconstructed_coefficients;
using testing::sparse_coefficients;
using testing::real_block;
using testing::reference_forward_dct;
using testing::reference_inverse_dct;
using testing::to_real;

// Pairs the two transforms of one level under a printable name. Both pointers work in place on the
// block they are given, so a test that needs the input afterwards must copy it or compute its
// reference first.
struct transform_variant {
    std::string name;
    void (*forward)(block&);
    void (*inverse)(block&);
};

// The kernels of every level this processor has (the comparison of each with
// the plain one is in tests/kernels).
const std::vector<transform_variant> variants = [] {
    // The list is built once, while the program's globals are initialised, and the tests below
    // loop over it.
    std::vector<transform_variant> list;
    // Counts from level 0 up to and including the detected one, which relies on the enumerators
    // being consecutive. Levels above the detected one stay out, since their instructions could
    // stop the program.
    for (int level = 0; level <= static_cast<int>(detected_simd_level()); ++level) {
        const kernels::kernel_table& table = kernels::table_for(static_cast<simd_level>(level));
        list.push_back({"level " + std::to_string(level), table.forward_dct, table.inverse_dct});
    }
    return list;
}();

TEST(ForwardDct, ConstantBlockGivesOnlyEightTimesTheValueAsDc)
{
    // A constant value v sums to 64v and the DC is that sum over 8, so 100 gives 800. Comparing
    // the whole block also requires the other 63 coefficients to be zero.
    const struct {
        int value, dc;
    } cases[] = {{0, 0}, {100, 800}, {-128, -1024}, {127, 1016}, {255, 2040}, {-255, -2040}};
    for (const auto& variant : variants) {
        for (const auto& c : cases) {
            block b = constant_block(c.value);
            variant.forward(b);
            block expected{};
            expected[0] = static_cast<int16_t>(c.dc);
            EXPECT_EQ(b, expected) << variant.name << " value " << c.value;
        }
    }
}

// Every achievable pel sum S: DC = (181 * 181 * S + 2^17) >> 18, halves upwards.
TEST(ForwardDct, DcIsTheRoundedScaledSumOfThePels)
{
    for (const auto& variant : variants) {
        for (int sum = -64 * 255; sum <= 64 * 255; ++sum) {
            block b;
            // Division and remainder truncate towards zero, so both take the sign of the sum, and
            // the first |remainder| pels get one more step in that direction. Sum -70 gives base
            // -1 and remainder -6: six pels of -2 and 58 of -1. No pel leaves -255..255.
            const int base = sum / 64, remainder = sum % 64;
            for (int i = 0; i < 64; ++i)
                b[static_cast<size_t>(i)] = static_cast<int16_t>(base + (i < std::abs(remainder) ? (remainder > 0 ? 1 : -1) : 0));
            variant.forward(b);
            // The largest product, 32761 * 16320 = 534659520, still fits a 32-bit int. As 32761 is
            // slightly below 2^15, sum 4 (ideally 0.5) gives 262116 >> 18 = 0, while sum 5 gives
            // 1. For negative sums the shift rounds down.
            ASSERT_EQ(b[0], (32761 * sum + 131072) >> 18) << variant.name << " sum " << sum;
        }
    }
}

TEST(ForwardDct, HalfWaveRowsGiveOnlyHorizontalFrequencies)
{
    block b;
    for (int i = 0; i < 64; ++i) b[static_cast<size_t>(i)] = (i % 8) < 4 ? 127 : -128;
    // All rows are equal, so only the first row of coefficients may be non-zero. The pels sum to
    // -32, hence DC -4; around their mean they are antisymmetric, which removes the even
    // frequencies. The values are those of the integer arithmetic, not of an ideal DCT: F(0,3) is
    // about -324.55 exactly, yet -324 is required, so a more accurate kernel would fail here.
    block expected{};
    expected[0] = -4;
    expected[1] = 924;
    expected[3] = -324;
    expected[5] = 217;
    expected[7] = -184;
    for (const auto& variant : variants) {
        block out = b;
        variant.forward(out);
        EXPECT_EQ(out, expected) << variant.name;
    }
}

// The inputs that maximise each coefficient stay within the ideal bound 2040,
// and within 6 of the exact value: the constants are off by up to 0.3 %.
TEST(ForwardDct, ExtremeInputsStayWithinTheIdealRange)
{
    for (const auto& variant : variants) {
        for (int v = 0; v < 8; ++v) {
            for (int u = 0; u < 8; ++u) {
                for (int amplitude : {255, -255}) {
                    block b = basis_sign_block(v, u, amplitude);
                    // The reference has to be taken before the kernel overwrites b with its
                    // coefficients.
                    const double exact = reference_forward_dct(to_real(b))[static_cast<size_t>(8 * v + u)];
                    variant.forward(b);
                    const int coefficient = b[static_cast<size_t>(8 * v + u)];
                    EXPECT_LE(std::abs(coefficient), 2040) << variant.name << " F(" << v << "," << u << ")";
                    EXPECT_LE(std::abs(coefficient - exact), 6.0) << variant.name << " F(" << v << "," << u << ")";
                }
            }
        }
    }
}

// Errors of one kernel against the exact transform, overall and per position.
struct error_figures {
    // The signed sum exposes a bias that the absolute sum hides, such as a rounding term that
    // pushes results one way. Squares are kept per position so that an error confined to one
    // coefficient is not diluted by the other 63.
    double max_error = 0;
    double sum_abs = 0;
    double sum_signed = 0;
    std::array<double, 64> sum_squares{};
    long blocks = 0;
    void add(const block& result, const real_block& exact)
    {
        for (size_t i = 0; i < 64; ++i) {
            const double error = result[i] - exact[i];
            max_error = std::max(max_error, std::abs(error));
            sum_abs += std::abs(error);
            sum_signed += error;
            sum_squares[i] += error * error;
        }
        ++blocks;
    }
    // The averages divide by the number of blocks, so add() must have run at least once before
    // they are read.
    double mean_abs() const { return sum_abs / (64.0 * static_cast<double>(blocks)); }
    double mean() const { return sum_signed / (64.0 * static_cast<double>(blocks)); }
    double worst_position_mse() const
    {
        return *std::max_element(sum_squares.begin(), sum_squares.end()) / static_cast<double>(blocks);
    }
    void print(const char* what) const
    {
        std::printf("%s: max error %.3f, mean |error| %.4f, mean error %+.5f, worst per-position MSE %.4f\n", what,
                    max_error, mean_abs(), mean(), worst_position_mse());
    }
};

// The bounds sit just above what the transforms measure (printed); each is far
// below what a wrong constant, sign, shift or rounding term produces.
TEST(ForwardDct, MatchesDoublePrecisionDct)
{
    // Large inputs bring out the relative error of the constants, small ones leave mainly the
    // final rounding. Ideal rounding to whole numbers alone has a mean |error| of 0.25 and an MSE
    // of 1/12 = 0.083, which is why the bounds for +-30 lie just above those figures.
    const struct {
        int amplitude;
        double max_error, mean_abs, worst_position_mse;
    } ranges[] = {{255, 3.2, 0.32, 0.42}, {30, 1.0, 0.27, 0.10}};
    for (const auto& variant : variants) {
        for (const auto& range : ranges) {
            // Seeded anew for each variant and range, so every kernel is measured on the same
            // sequence of blocks.
            std::mt19937 random(1180);
            error_figures figures;
            for (int n = 0; n < 20000; ++n) {
                block b = random_block(random, -range.amplitude, range.amplitude);
                const real_block exact = reference_forward_dct(to_real(b));
                variant.forward(b);
                figures.add(b, exact);
            }
            const std::string what = std::string("forward ") + variant.name + " +-" + std::to_string(range.amplitude);
            figures.print(what.c_str());
            EXPECT_LT(figures.max_error, range.max_error) << what;
            EXPECT_LT(figures.mean_abs(), range.mean_abs) << what;
            EXPECT_LT(std::abs(figures.mean()), 0.01) << what;
            EXPECT_LT(figures.worst_position_mse(), range.worst_position_mse) << what;
        }
    }
}

TEST(InverseDct, DcOnlyGivesSixtyFourEqualClampedValues)
{
    // The ideal output is dc / 8 with halves rounded upwards: 12 gives 1.5 and so 2, -12 gives
    // -1.5 and so -1. 2040 would be 255 and is clamped to 127.
    const struct {
        int dc, value;
    } cases[] = {{800, 100}, {1016, 127}, {-1024, -128}, {4, 1},     {-4, 0},
                 {12, 2},    {-12, -1},   {2040, 127},   {-2048, -128}, {0, 0}};
    for (const auto& variant : variants) {
        for (const auto& c : cases) {
            block b{};
            b[0] = static_cast<int16_t>(c.dc);
            variant.inverse(b);
            EXPECT_EQ(b, constant_block(c.value)) << variant.name << " D " << c.dc;
        }
        for (int dc = -2600; dc <= 2600; ++dc) {
            block b{};
            b[0] = static_cast<int16_t>(dc);
            variant.inverse(b);
            // The model rounds twice, by 8 bits and then by 10, and the two steps cannot be
            // merged. For dc 4 the first gives 131172 >> 8 = 512 and the second 1024 >> 10 = 1,
            // whereas a single rounding by 18 bits would give 262116 >> 18 = 0.
            const int value = std::clamp((((32761 * dc + 128) >> 8) + 512) >> 10, -128, 127);
            ASSERT_EQ(b, constant_block(value)) << variant.name << " D " << dc;
        }
    }
}

TEST(InverseDct, LowestAcCoefficientGivesTheHalfCosine)
{
    // One coefficient of 100 gives 17.68 * cos((2x + 1) * pi / 16), so 17.34, 14.70, 9.82 and 3.45
    // round to the first four values. Testing both directions catches a kernel that swaps rows and
    // columns.
    const int16_t wave[8] = {17, 15, 10, 3, -3, -10, -15, -17};
    for (const auto& variant : variants) {
        block horizontal{}, vertical{};
        horizontal[1] = 100;  // F(0, 1)
        vertical[8] = 100;    // F(1, 0)
        variant.inverse(horizontal);
        variant.inverse(vertical);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                EXPECT_EQ(horizontal[static_cast<size_t>(8 * y + x)], wave[x]) << variant.name << " row " << y;
                EXPECT_EQ(vertical[static_cast<size_t>(8 * y + x)], wave[y]) << variant.name << " column " << x;
            }
        }
    }
}

// Errors against the exact inverse clamped to the output range -128..127.
error_figures inverse_errors(void (*inverse)(block&), const std::vector<block>& blocks)
{
    error_figures figures;
    // Iterates over copies, because the kernel overwrites its block and the caller's set is const.
    for (block b : blocks) {
        real_block exact = reference_inverse_dct(to_real(b));
        // The reference is clamped but not rounded, so even a perfect integer kernel shows errors
        // of up to one half.
        for (double& value : exact) value = std::clamp(value, -128.0, 127.0);
        inverse(b);
        figures.add(b, exact);
    }
    return figures;
}

// Bounds as for the forward transform: just above the measured figures.
TEST(InverseDct, MatchesDoublePrecisionDct)
{
    const struct {
        const char* name;
        std::vector<block> (*make)(std::mt19937&);
        // Where an output lies far outside -128..127, kernel and reference clamp to the same value
        // and the error is zero. Large inputs can therefore have a high maximum error together
        // with a low mean.
        double max_error, mean_abs, worst_position_mse;
    } sets[] = {
        {"quantized", [](std::mt19937& random) { return reconstructed_coefficients(random, 20000); }, 1.5, 0.24, 0.10},
        {"sparse +-2600", [](std::mt19937& random) { return sparse_coefficients(random, 20000); }, 4.0, 0.14, 0.10},
        {"dense +-2600",
         [](std::mt19937& random) {
             std::vector<block> blocks;
             for (int n = 0; n < 5000; ++n) blocks.push_back(random_block(random, -2600, 2600));
             return blocks;
         },
         9.5, 0.14, 0.47},
    };
    for (const auto& variant : variants) {
        for (const auto& set : sets) {
            std::mt19937 random(2600);
            const error_figures figures = inverse_errors(variant.inverse, set.make(random));
            const std::string what = std::string("inverse ") + variant.name + " " + set.name;
            figures.print(what.c_str());
            EXPECT_LT(figures.max_error, set.max_error) << what;
            EXPECT_LT(figures.mean_abs(), set.mean_abs) << what;
            EXPECT_LT(std::abs(figures.mean()), 0.01) << what;
            EXPECT_LT(figures.worst_position_mse(), set.worst_position_mse) << what;
        }
    }
}

TEST(InverseDct, ZeroBlockStaysZero)
{
    for (const auto& variant : variants) {
        // The rounding terms alone must not reach an output step: with a zero DC the model above
        // gives 128 >> 8 = 0 and then 512 >> 10 = 0.
        block b{};
        variant.inverse(b);
        EXPECT_EQ(b, block{}) << variant.name;
    }
}

// FNV-1a over the 16-bit outputs of 4000 blocks from a simple congruential
// generator, amplitudes taken in turn.
uint32_t output_checksum(void (*transform)(block&), const std::vector<int>& amplitudes, uint32_t seed)
{
    uint32_t state = seed, hash = 2166136261u;
    for (size_t n = 0; n < 4000; ++n) {
        // The amplitudes rotate block by block; the list must not be empty, as its size is the
        // divisor.
        const int amplitude = amplitudes[n % amplitudes.size()];
        block b;
        for (auto& value : b) {
            state = state * 1103515245u + 12345u;
            // The shift drops the low bits, which repeat after short periods in a generator modulo
            // 2^32. The remainder by 2 * amplitude + 1 then gives a symmetric range: amplitude 5
            // takes 0..10 to -5..5.
            value = static_cast<int16_t>(static_cast<int>((state >> 8) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude);
        }
        transform(b);
        for (int16_t value : b) {
            const auto bits = static_cast<uint16_t>(value);
            // The low byte goes in first, taken by arithmetic and not from memory, so the checksum
            // does not depend on the byte order of the machine.
            for (const uint32_t byte : {bits & 0xffu, static_cast<uint32_t>(bits >> 8)}) hash = (hash ^ byte) * 16777619u;
        }
    }
    return hash;
}

// Accuracy bounds cannot tell a rounding term or an equally close constant
// (138 for 139) from the right one; these checksums pin every bit. The values
// were confirmed by a second, independent implementation of the arithmetic.
TEST(DctKernels, OutputsArePinnedBitForBit)
{
    for (const auto& variant : variants) {
        // One constant serves all levels, so they must agree bit for bit. The amplitudes, their
        // order and the seed are part of the pinned value; changing any of them needs a new
        // checksum.
        EXPECT_EQ(output_checksum(variant.forward, {255, 128, 30, 5}, 1), 0x6a009f94u) << variant.name;
        EXPECT_EQ(output_checksum(variant.inverse, {2600, 300, 40, 5}, 2), 0x73939785u) << variant.name;
    }
}

}  // namespace
}  // namespace kavel::transform
