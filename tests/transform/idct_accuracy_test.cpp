// The IEEE 1180 accuracy procedure run on both inverse DCTs. For the
// control file's transform its figures are printed for the record; its
// arithmetic is fixed, so only the all-zero case is asserted. Its output clamp
// to -128..127 (the range its reconstruction needs) is part of it, so the
// figures are given against the procedure's reference clipped to -256..255
// and, separately, against the reference clipped to -128..127. The precise
// transform of -b streams must meet the procedure's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "transform/inverse_dct.h"
#include "transform_testing.h"

namespace kavel::transform {
namespace {

// The procedure's pseudo-random generator: values within -low..high.
struct procedure_random {
    uint32_t state = 1;
    int next(int low, int high)
    {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1103515245u + 12345u;
        // The mask drops the top and the lowest bit, so the quotient is at least 0 and stays below
        // 1.
        const double x = static_cast<double>(state & 0x7ffffffeu) / static_cast<double>(0x7fffffff);
        // For low 256 and high 255, x * 512 truncates to 0..511 and the subtraction gives
        // -256..255. low is passed as a magnitude, not as a negative number.
        return static_cast<int>(x * (low + high + 1)) - low;
    }
};

// Peak is the largest absolute error of a single pel. The worst figures are taken over the 64
// positions, each averaged over the blocks; the overall ones average positions and blocks
// together.
struct accuracy_figures {
    int peak = 0;
    double worst_pel_mse = 0, overall_mse = 0, worst_pel_mean = 0, overall_mean = 0;
};

using transform_kernel = void (*)(block&);

// Sends random pels through a double-precision forward DCT, rounds the coefficients and compares
// the tested transform with the reference inverse on the same coefficients. The reference limits
// clip only the expected samples.
accuracy_figures run_procedure(transform_kernel transform, int low, int high, int sign, double reference_low,
                               double reference_high)
{
    constexpr int blocks = 10000;
    // A new generator for each run, so that runs with the same range see the same pels, whichever
    // transform, sign or clipping they use.
    procedure_random random;
    std::array<double, 64> sum{}, sum_squares{};
    accuracy_figures figures;
    for (int n = 0; n < blocks; ++n) {
        testing::real_block pels;
        for (auto& v : pels) v = sign * random.next(low, high);
        const testing::real_block exact_coefficients = testing::reference_forward_dct(pels);
        block coefficients;
        testing::real_block rounded{};
        for (size_t i = 0; i < 64; ++i) {
            // Rounds to the nearest integer and keeps it within 12 bits, -2048..2047.
            rounded[i] = std::clamp(std::floor(exact_coefficients[i] + 0.5), -2048.0, 2047.0);
            coefficients[i] = static_cast<int16_t>(rounded[i]);
        }
        // The reference starts from the rounded coefficients too, so their rounding is not counted
        // as an error of the transform.
        const testing::real_block reference = testing::reference_inverse_dct(rounded);
        transform(coefficients);
        for (size_t i = 0; i < 64; ++i) {
            const double expected = std::clamp(std::floor(reference[i] + 0.5), reference_low, reference_high);
            const double error = std::clamp(static_cast<double>(coefficients[i]), -256.0, 255.0) - expected;
            figures.peak = std::max(figures.peak, static_cast<int>(std::abs(error)));
            sum[i] += error;
            sum_squares[i] += error * error;
        }
    }
    double total = 0, total_squares = 0;
    for (size_t i = 0; i < 64; ++i) {
        figures.worst_pel_mse = std::max(figures.worst_pel_mse, sum_squares[i] / blocks);
        figures.worst_pel_mean = std::max(figures.worst_pel_mean, std::abs(sum[i]) / blocks);
        // The sums keep their signs, so opposite errors cancel in the means but not in the
        // squares: a position off by +1 in 100 blocks and by -1 in 100 others has mean 0 and MSE
        // 200 / 10000 = 0.02.
        total += sum[i];
        total_squares += sum_squares[i];
    }
    figures.overall_mse = total_squares / (64.0 * blocks);
    figures.overall_mean = std::abs(total) / (64.0 * blocks);
    return figures;
}

struct procedure_range {
    int low, high;
};
// The first number is the magnitude of the lower limit: {256, 255} is -256..255. With both signs
// each test makes six runs per reference.
const procedure_range ranges[] = {{256, 255}, {5, 5}, {300, 300}};

TEST(InverseDctAccuracy, Ieee1180Procedure)
{
    const struct {
        const char* name;
        double low, high;
    } references[] = {{"reference clipped to -256..255", -256, 255}, {"reference clipped to -128..127", -128, 127}};
    std::printf("limits: peak <= 1, pel MSE <= 0.06, overall MSE <= 0.02, pel mean <= 0.015, overall mean <= 0.0015\n");
    for (const auto& reference : references) {
        std::printf("%s\n", reference.name);
        for (const auto& range : ranges) {
            for (int sign : {1, -1}) {
                const accuracy_figures f =
                    run_procedure(inverse_dct, range.low, range.high, sign, reference.low, reference.high);
                std::printf("  -%d..%d sign %+d: peak %d, worst pel MSE %.4f, overall MSE %.4f, worst pel mean %.4f, "
                            "overall mean %.5f\n",
                            range.low, range.high, sign, f.peak, f.worst_pel_mse, f.overall_mse, f.worst_pel_mean,
                            f.overall_mean);
            }
        }
    }

    block zero{};
    inverse_dct(zero);
    EXPECT_EQ(zero, block{});
}

TEST(InverseDctAccuracy, PreciseTransformMeetsTheIeee1180Limits)
{
    for (const auto& range : ranges) {
        for (int sign : {1, -1}) {
            // Judged only against the reference clipped to -256..255; a narrower clip would count
            // samples beyond it as errors.
            const accuracy_figures f = run_procedure(inverse_dct_precise, range.low, range.high, sign, -256, 255);
            std::printf("precise -%d..%d sign %+d: peak %d, worst pel MSE %.4f, overall MSE %.4f, worst pel mean "
                        "%.4f, overall mean %.5f\n",
                        range.low, range.high, sign, f.peak, f.worst_pel_mse, f.overall_mse, f.worst_pel_mean,
                        f.overall_mean);
            EXPECT_LE(f.peak, 1) << range.low << " " << sign;
            EXPECT_LE(f.worst_pel_mse, 0.06) << range.low << " " << sign;
            EXPECT_LE(f.overall_mse, 0.02) << range.low << " " << sign;
            EXPECT_LE(f.worst_pel_mean, 0.015) << range.low << " " << sign;
            EXPECT_LE(f.overall_mean, 0.0015) << range.low << " " << sign;
        }
    }
    block zero{};
    inverse_dct_precise(zero);
    EXPECT_EQ(zero, block{});
}

// A block with only its DC takes a shorter way: the same samples as the
// whole transform, saturation included.
TEST(InverseDctAccuracy, APreciseDcOnlyBlockIsTheWholeTransformsValue)
{
    const kernels::kernel_table& whole = kernels::table_for(simd_level::scalar);
    // Goes past the 12-bit range of -2048..2047 on both sides, so that saturation is compared as
    // well.
    for (int dc = -3000; dc <= 3000; ++dc) {
        block shortened{};
        shortened[0] = static_cast<int16_t>(dc);
        // Copied before the first call, because both transforms overwrite their block.
        block expected = shortened;
        inverse_dct_precise(shortened);
        whole.inverse_dct_precise(expected);
        ASSERT_EQ(shortened, expected) << dc;
    }
}

}  // namespace
}  // namespace kavel::transform
