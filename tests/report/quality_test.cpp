// PSNR and SSIM against ffmpeg's psnr and ssim filters on the same two pictures.
// ffmpeg runs its plain C code (-cpuflags 0): its x86 SSIM (5.1) differs from
// its own C code on planes whose rows hold 4k + 1 windows (widths 40, 88, ...).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "report/quality.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

struct yuv_picture {
    int width = 0, height = 0;
    std::array<std::vector<uint8_t>, 3> planes;
    report::plane_view view(size_t k) const
    {
        const int w = k == 0 ? width : (width + 1) / 2, h = k == 0 ? height : (height + 1) / 2;
        return {planes[k].data(), w, w, h};
    }
};

// A pattern with texture and flat areas; distortion adds a seeded error of up to
// spread to each pel, and shifts the chroma a little.
yuv_picture make_picture(int width, int height, unsigned seed, int spread)
{
    yuv_picture picture{width, height, {}};
    for (size_t k = 0; k < 3; ++k) {
        const int w = k == 0 ? width : (width + 1) / 2, h = k == 0 ? height : (height + 1) / 2;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int value = (x / 8 + y / 8) % 2 ? 40 + 3 * x : 200 - 2 * y + static_cast<int>(k) * 9;
                if (spread > 0) {
                    const unsigned noise = (static_cast<unsigned>(x * 73 + y * 151 + static_cast<int>(k) * 31) + seed) *
                                           2654435761u;
                    value += static_cast<int>(noise >> 24) % (2 * spread + 1) - spread;
                }
                picture.planes[k].push_back(static_cast<uint8_t>(std::clamp(value, 0, 255)));
            }
        }
    }
    return picture;
}

void write_y4m(const std::string& path, const yuv_picture& picture)
{
    std::string data = "YUV4MPEG2 W" + std::to_string(picture.width) + " H" + std::to_string(picture.height) +
                       " F25:1 Ip A1:1 C420jpeg\nFRAME\n";
    for (const auto& plane : picture.planes) data.append(plane.begin(), plane.end());
    write_file(path, data);
}

// The numbers after each label in ffmpeg's closing line of the filter.
std::vector<double> figures_after(const std::string& log, const std::string& line_start,
                                  const std::vector<std::string>& labels)
{
    const size_t line = log.find(line_start);
    std::vector<double> figures;
    if (line == std::string::npos) return figures;
    for (const std::string& label : labels) {
        const size_t at = log.find(label, line);
        if (at == std::string::npos) return {};
        figures.push_back(std::strtod(log.c_str() + at + label.size(), nullptr));
    }
    return figures;
}

TEST(Quality, PsnrAndSsimAreFfmpegs)
{
    struct quality_case {
        int width, height, spread;
    };
    // even and odd sizes, sizes not a multiple of 4 (SSIM's blocks), rows of 4k + 1
    // windows (88 and 40 pels), mild and strong errors
    const quality_case cases[] = {{64, 48, 3}, {77, 51, 12}, {352, 288, 1}, {30, 18, 40}, {88, 72, 3}, {176, 144, 3}, {40, 40, 3}};
    for (const quality_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        scratch_dir dir;
        const yuv_picture source = make_picture(c.width, c.height, 0, 0);
        const yuv_picture distorted = make_picture(c.width, c.height, 7, c.spread);
        write_y4m(dir.file("a.y4m"), distorted);
        write_y4m(dir.file("b.y4m"), source);
        const run_result ffmpeg =
            run_program("/usr/bin/ffmpeg", {"-nostdin", "-cpuflags", "0", "-i", "a.y4m", "-i", "b.y4m", "-lavfi", "[0:v][1:v]psnr;[0:v][1:v]ssim",
                                            "-f", "null", "-"},
                        dir.path().string());
        ASSERT_EQ(ffmpeg.exit_status, 0) << ffmpeg.err;
        const std::vector<double> psnr = figures_after(ffmpeg.err, "PSNR y:", {"y:", "u:", "v:", "average:"});
        const std::vector<double> ssim = figures_after(ffmpeg.err, "SSIM Y:", {"Y:", "U:", "V:", "All:"});
        ASSERT_EQ(psnr.size(), 4u) << ffmpeg.err;
        ASSERT_EQ(ssim.size(), 4u) << ffmpeg.err;

        double weighted_mse = 0, weighted_ssim = 0, pels_all = 0;
        for (size_t k = 0; k < 3; ++k) {
            const report::plane_view a = distorted.view(k), b = source.view(k);
            const double pels = static_cast<double>(a.width) * a.height;
            const double mse = static_cast<double>(report::squared_error(a, b)) / pels;
            const double plane_ssim = report::mean_ssim(a, b);
            EXPECT_NEAR(report::psnr_db(mse), psnr[k], 1e-5) << "plane " << k;
            EXPECT_NEAR(plane_ssim, ssim[k], 2e-6) << "plane " << k;
            weighted_mse += mse * pels;
            weighted_ssim += plane_ssim * pels;
            pels_all += pels;
        }
        EXPECT_NEAR(report::psnr_db(weighted_mse / pels_all), psnr[3], 1e-5);
        EXPECT_NEAR(weighted_ssim / pels_all, ssim[3], 2e-6);
    }
}

TEST(Quality, IdenticalPlanes)
{
    const yuv_picture source = make_picture(32, 32, 0, 0);
    EXPECT_EQ(report::squared_error(source.view(0), source.view(0)), 0u);
    EXPECT_TRUE(std::isinf(report::psnr_db(0)));
    EXPECT_DOUBLE_EQ(report::mean_ssim(source.view(0), source.view(0)), 1.0);
    EXPECT_TRUE(std::isinf(report::ssim_db(1.0)));
    EXPECT_NEAR(report::psnr_db(255.0 * 255.0 / 100), 20.0, 1e-12);
    EXPECT_NEAR(report::ssim_db(0.99), 20.0, 1e-9);
}

}  // namespace
}  // namespace kavel::testing
