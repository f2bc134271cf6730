// PSNR and SSIM of 8-bit planes.
#include "report/quality.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace kavel::report {

namespace {

// Sums over one 4x4 block of both planes: a, b, a^2 + b^2, a * b.
struct block_sums {
    int64_t a = 0, b = 0, squares = 0, products = 0;
};

block_sums sums_at(plane_view a, plane_view b, int x, int y)
{
    block_sums sums;
    for (int row = 0; row < 4; ++row) {
        const uint8_t* pa = a.pels + static_cast<std::ptrdiff_t>(y + row) * a.stride + x;
        const uint8_t* pb = b.pels + static_cast<std::ptrdiff_t>(y + row) * b.stride + x;
        for (int column = 0; column < 4; ++column) {
            const int va = pa[column], vb = pb[column];
            sums.a += va;
            sums.b += vb;
            sums.squares += va * va + vb * vb;
            sums.products += va * vb;
        }
    }
    return sums;
}

// One 8x8 window from the sums of its 64 pels, with ffmpeg's (and x264's) constants.
double window_ssim(const block_sums& s)
{
    constexpr double c1 = 416;     // (int)(.01 * .01 * 255 * 255 * 64 + .5)
    constexpr double c2 = 235963;  // (int)(.03 * .03 * 255 * 255 * 64 * 63 + .5)
    const double s1 = static_cast<double>(s.a), s2 = static_cast<double>(s.b);
    const double variances = static_cast<double>(s.squares) * 64 - s1 * s1 - s2 * s2;
    const double covariance = static_cast<double>(s.products) * 64 - s1 * s2;
    return (2 * s1 * s2 + c1) * (2 * covariance + c2) / ((s1 * s1 + s2 * s2 + c1) * (variances + c2));
}

}  // namespace

uint64_t squared_error(plane_view a, plane_view b)
{
    uint64_t sum = 0;
    for (int y = 0; y < a.height; ++y) {
        const uint8_t* pa = a.pels + static_cast<std::ptrdiff_t>(y) * a.stride;
        const uint8_t* pb = b.pels + static_cast<std::ptrdiff_t>(y) * b.stride;
        for (int x = 0; x < a.width; ++x) {
            const int difference = pa[x] - pb[x];
            sum += static_cast<uint64_t>(difference * difference);
        }
    }
    return sum;
}

double mean_ssim(plane_view a, plane_view b)
{
    const int blocks_across = a.width / 4, blocks_down = a.height / 4;
    if (blocks_across < 2 || blocks_down < 2) return 1.0;
    // two rows of block sums, the window's upper and lower halves
    std::vector<block_sums> upper(static_cast<size_t>(blocks_across)), lower(upper.size());
    for (int x = 0; x < blocks_across; ++x) lower[static_cast<size_t>(x)] = sums_at(a, b, 4 * x, 0);
    double total = 0;
    for (int y = 1; y < blocks_down; ++y) {
        upper.swap(lower);
        for (int x = 0; x < blocks_across; ++x) lower[static_cast<size_t>(x)] = sums_at(a, b, 4 * x, 4 * y);
        for (int x = 0; x + 1 < blocks_across; ++x) {
            const size_t i = static_cast<size_t>(x);
            block_sums window;
            for (const block_sums* part : {&upper[i], &upper[i + 1], &lower[i], &lower[i + 1]}) {
                window.a += part->a;
                window.b += part->b;
                window.squares += part->squares;
                window.products += part->products;
            }
            total += window_ssim(window);
        }
    }
    return total / (static_cast<double>(blocks_down - 1) * (blocks_across - 1));
}

double psnr_db(double mean_squared_error)
{
    if (mean_squared_error <= 0) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(255.0 * 255.0 / mean_squared_error);
}

double ssim_db(double ssim)
{
    if (ssim >= 1) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(1 / (1 - ssim));
}

}  // namespace kavel::report
