// Forward and inverse DCT: the values they must give exactly, their accuracy
// against a double-precision DCT, and bit-identity of every kernel variant.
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

using testing::random_block;
using testing::real_block;
using testing::reference_forward_dct;
using testing::reference_inverse_dct;
using testing::to_real;

struct transform_variant {
    const char* name;
    void (*forward)(block&);
    void (*inverse)(block&);
};

// The plain kernels and whatever the dispatch picks on this processor.
const transform_variant variants[] = {
    {"scalar", forward_dct_scalar, inverse_dct_scalar},
    {"dispatched", forward_dct, inverse_dct},
};

block constant_block(int value)
{
    block b;
    b.fill(static_cast<int16_t>(value));
    return b;
}

// Pels of +-amplitude whose signs follow the basis function (v, u): the input
// that drives coefficient F(v, u), and the intermediates, to their extremes.
block basis_sign_block(int v, int u, int amplitude)
{
    const auto& basis = testing::dct_basis();
    block b;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            b[static_cast<size_t>(8 * y + x)] = static_cast<int16_t>(basis[v][y] * basis[u][x] >= 0 ? amplitude : -amplitude);
    return b;
}

TEST(ForwardDct, ConstantBlockGivesOnlyEightTimesTheValueAsDc)
{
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
            const int base = sum / 64, remainder = sum % 64;
            for (int i = 0; i < 64; ++i)
                b[static_cast<size_t>(i)] = static_cast<int16_t>(base + (i < std::abs(remainder) ? (remainder > 0 ? 1 : -1) : 0));
            variant.forward(b);
            ASSERT_EQ(b[0], (32761 * sum + 131072) >> 18) << variant.name << " sum " << sum;
        }
    }
}

TEST(ForwardDct, HalfWaveRowsGiveOnlyHorizontalFrequencies)
{
    block b;
    for (int i = 0; i < 64; ++i) b[static_cast<size_t>(i)] = (i % 8) < 4 ? 127 : -128;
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
    const struct {
        int amplitude;
        double max_error, mean_abs, worst_position_mse;
    } ranges[] = {{255, 3.2, 0.32, 0.42}, {30, 1.0, 0.27, 0.10}};
    for (const auto& variant : variants) {
        for (const auto& range : ranges) {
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
            const int value = std::clamp((((32761 * dc + 128) >> 8) + 512) >> 10, -128, 127);
            ASSERT_EQ(b, constant_block(value)) << variant.name << " D " << dc;
        }
    }
}

TEST(InverseDct, LowestAcCoefficientGivesTheHalfCosine)
{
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

// Coefficients as the coder makes them: the forward DCT of random pels or
// residuals, quantized and dequantized at a random scale with the default matrices.
std::vector<block> reconstructed_coefficients(std::mt19937& random, int count)
{
    static const quant_matrix intra = {
        8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
        34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
        35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
    };
    quant_matrix non_intra;
    non_intra.fill(16);
    std::uniform_int_distribution<int> scale(1, 31);
    std::vector<block> blocks;
    for (int n = 0; n < count; ++n) {
        const bool is_intra = n % 2 == 0;
        const int amplitude = is_intra ? 128 : (n % 4 == 1 ? 255 : 40);
        block b = random_block(random, is_intra ? -128 : -amplitude, is_intra ? 127 : amplitude);
        const int quant_scale = scale(random);
        forward_dct_scalar(b);
        if (is_intra) {
            quantize_intra_scalar(b, intra, quant_scale);
            dequantize_intra_scalar(b, intra, quant_scale);
        } else {
            quantize_non_intra_scalar(b, non_intra, quant_scale);
            dequantize_non_intra_scalar(b, non_intra, quant_scale);
        }
        blocks.push_back(b);
    }
    return blocks;
}

// A few random coefficients within +-2600, the rest zero: outputs mostly unclamped.
std::vector<block> sparse_coefficients(std::mt19937& random, int count)
{
    std::uniform_int_distribution<int> position(0, 63), value(-2600, 2600), how_many(1, 6);
    std::vector<block> blocks;
    for (int n = 0; n < count; ++n) {
        block b{};
        for (int k = how_many(random); k > 0; --k) b[static_cast<size_t>(position(random))] = static_cast<int16_t>(value(random));
        blocks.push_back(b);
    }
    return blocks;
}

// Errors against the exact inverse clamped to the output range -128..127.
error_figures inverse_errors(void (*inverse)(block&), const std::vector<block>& blocks)
{
    error_figures figures;
    for (block b : blocks) {
        real_block exact = reference_inverse_dct(to_real(b));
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
        const int amplitude = amplitudes[n % amplitudes.size()];
        block b;
        for (auto& value : b) {
            state = state * 1103515245u + 12345u;
            value = static_cast<int16_t>(static_cast<int>((state >> 8) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude);
        }
        transform(b);
        for (int16_t value : b) {
            const auto bits = static_cast<uint16_t>(value);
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
        EXPECT_EQ(output_checksum(variant.forward, {255, 128, 30, 5}, 1), 0x6a009f94u) << variant.name;
        EXPECT_EQ(output_checksum(variant.inverse, {2600, 300, 40, 5}, 2), 0x73939785u) << variant.name;
    }
}

void expect_same_as_scalar(void (*scalar)(block&), void (*fast)(block&), const std::vector<block>& inputs,
                           const char* what)
{
    for (const block& input : inputs) {
        block expected = input;
        scalar(expected);
        testing::guarded_block g(input);
        fast(g.values);
        ASSERT_EQ(g.values, expected) << what;
        ASSERT_TRUE(g.guards_intact()) << what;
    }
}

TEST(DctKernels, FastKernelsMatchThePlainOnesBitForBit)
{
    if (detected_simd_level() == simd_level::scalar) GTEST_SKIP() << "no SIMD kernels on this processor";
    std::mt19937 random(64);

    std::vector<block> pels;
    for (int n = 0; n < 50000; ++n) pels.push_back(random_block(random, n % 2 ? -255 : -128, n % 2 ? 255 : 127));
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (int amplitude : {255, -255, 128, -128, 127}) pels.push_back(basis_sign_block(v, u, amplitude));
    pels.push_back(constant_block(255));
    pels.push_back(constant_block(-255));
    expect_same_as_scalar(forward_dct_scalar, forward_dct, pels, "forward");

    std::vector<block> coefficients = reconstructed_coefficients(random, 20000);
    const std::vector<block> sparse = sparse_coefficients(random, 20000);
    coefficients.insert(coefficients.end(), sparse.begin(), sparse.end());
    for (int n = 0; n < 20000; ++n) coefficients.push_back(random_block(random, -2600, 2600));
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            // beyond about +-2418 the column products overflow 32 bits for the worst
            // sign patterns; the coder's coefficients never come near (their energy is
            // that of a block of pels, not of 64 maximal coefficients)
            for (int amplitude : {2400, -2400}) coefficients.push_back(basis_sign_block(v, u, amplitude));
    coefficients.push_back(constant_block(2600));
    coefficients.push_back(constant_block(-2600));
    expect_same_as_scalar(inverse_dct_scalar, inverse_dct, coefficients, "inverse");
}

}  // namespace
}  // namespace kavel::transform
