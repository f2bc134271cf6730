// PSNR and SSIM of 8-bit planes.
#include "report/quality.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "kernels/kernel_table.h"

namespace kavel::report {

namespace {

// One 8x8 window from the sums of its 64 pels, with ffmpeg's (and x264's) constants.
double window_ssim(const kernels::ssim_sums& s)
{
    // Both constants carry the factors of 64 because the formula below works on plain sums,
    // without dividing them down to means.
    constexpr double c1 = 416;     // (int)(.01 * .01 * 255 * 255 * 64 + .5)
    constexpr double c2 = 235963;  // (int)(.03 * .03 * 255 * 255 * 64 * 63 + .5)
    const double s1 = s.a, s2 = s.b;
    // This is 64 * 64 times the two planes' variances added together, since squares holds both
    // planes' squares; the covariance has the same scale. For identical windows it equals twice
    // the covariance, and the result is 1.
    const double variances = static_cast<double>(s.squares) * 64 - s1 * s1 - s2 * s2;
    const double covariance = static_cast<double>(s.products) * 64 - s1 * s2;
    return (2 * s1 * s2 + c1) * (2 * covariance + c2) / ((s1 * s1 + s2 * s2 + c1) * (variances + c2));
}

}  // namespace

uint64_t squared_error(plane_view a, plane_view b)
{
    // 64 bits are needed: at 65025 per pel, 32 would overflow past 66051 pels, fewer than a
    // 352x288 plane has.
    uint64_t sum = 0;
    for (int y = 0; y < a.height; ++y) {
        sum += kernels::active().line_squared_error(a.pels + static_cast<std::ptrdiff_t>(y) * a.stride,
                                                    b.pels + static_cast<std::ptrdiff_t>(y) * b.stride, a.width);
    }
    return sum;
}

double mean_ssim(plane_view a, plane_view b)
{
    // Pels beyond the last whole block are left out: a width of 722 gives 180 blocks and ignores
    // two columns.
    const int blocks_across = a.width / 4, blocks_down = a.height / 4;
    if (blocks_across < 2 || blocks_down < 2) return 1.0;
    // two rows of block sums, the windows' upper and lower halves
    std::vector<kernels::ssim_sums> upper(static_cast<size_t>(blocks_across)), lower(upper.size());
    const auto sums_of_row = [&](int row, std::vector<kernels::ssim_sums>& sums) {
        kernels::active().ssim_block_sums(a.pels + static_cast<std::ptrdiff_t>(4 * row) * a.stride, a.stride,
                                          b.pels + static_cast<std::ptrdiff_t>(4 * row) * b.stride, b.stride,
                                          blocks_across, sums.data());
    };
    // Row 0 goes into lower because the loop starts by swapping it into upper.
    sums_of_row(0, lower);
    double total = 0;
    for (int y = 1; y < blocks_down; ++y) {
        // The previous lower row is reused, so each block is summed once although up to four
        // windows share it.
        upper.swap(lower);
        sums_of_row(y, lower);
        for (size_t i = 0; i + 1 < lower.size(); ++i) {
            kernels::ssim_sums window;
            for (const kernels::ssim_sums* part : {&upper[i], &upper[i + 1], &lower[i], &lower[i + 1]}) {
                window.a += part->a;
                window.b += part->b;
                window.squares += part->squares;
                window.products += part->products;
            }
            total += window_ssim(window);
        }
    }
    // Neighbouring blocks pair up, so there is one window fewer than blocks each way: 16x16 pels
    // hold 3 * 3 = 9.
    return total / (static_cast<double>(blocks_down - 1) * (blocks_across - 1));
}

double psnr_db(double mean_squared_error)
{
    if (mean_squared_error <= 0) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(255.0 * 255.0 / mean_squared_error);
}

double ssim_db(double ssim)
{
    // Also keeps the logarithm from a zero divisor; 0.99 gives 20 dB.
    if (ssim >= 1) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(1 / (1 - ssim));
}

}  // namespace kavel::report
