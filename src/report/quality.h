// How close a picture is to another: the sum of squared differences for PSNR,
// and SSIM as ffmpeg's ssim filter computes it (8x8 windows at steps of 4 pels,
// from sums over 4x4 blocks), so that the figures of both agree.
#pragma once

#include <cstdint>

namespace kavel::report {

struct plane_view {
    const uint8_t* pels = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

// Over width x height of a (b has the same size).
uint64_t squared_error(plane_view a, plane_view b);

// The mean SSIM of the plane's windows; 1 for a plane too small to hold one.
double mean_ssim(plane_view a, plane_view b);

// 10 log10(255^2 / mse); infinite at 0.
double psnr_db(double mean_squared_error);

// 10 log10(1 / (1 - ssim)); infinite at 1.
double ssim_db(double ssim);

}  // namespace kavel::report
