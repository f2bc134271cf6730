// Colour conversion: the stated values, the 4:2:0 averaging of one 2x2 group,
// and the SIMD kernels against the plain one.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "input/colour_conversion.h"
#include "picture_loading.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::input {
namespace {

struct colour_case {
    const char* name;
    int r, g, b;
    int y, cb, cr;
};

const colour_case colour_table[] = {
    {"black", 0, 0, 0, 16, 128, 128},     {"white", 255, 255, 255, 235, 128, 128},
    {"grey", 128, 128, 128, 126, 128, 128}, {"red", 255, 0, 0, 82, 90, 240},
    {"green", 0, 255, 0, 144, 54, 34},    {"blue", 0, 0, 255, 41, 240, 110},
};

TEST(ColourConversion, StatedValuesForOneColour)
{
    for (const colour_case& c : colour_table) {
        const ycbcr pel = rgb_to_ycbcr(c.r, c.g, c.b);
        EXPECT_EQ(pel.y, c.y) << c.name;
        EXPECT_EQ(pel.u + 128, c.cb) << c.name;
        EXPECT_EQ(pel.v + 128, c.cr) << c.name;
    }
}

TEST(ColourConversion, StatedValuesForUniformTwoByTwoGroupsThroughTheLoader)
{
    testing::scratch_dir dir;
    for (const colour_case& c : colour_table) {
        std::vector<uint8_t> rgb(12);
        for (size_t k = 0; k < 12; k += 3) rgb[k] = uint8_t(c.r), rgb[k + 1] = uint8_t(c.g), rgb[k + 2] = uint8_t(c.b);
        testing::write_ppm(dir.file("p.ppm"), 2, 2, rgb);
        const loaded_picture p = load_picture(dir.file("p.ppm"));
        EXPECT_EQ(p.y(1, 1), c.y) << c.name;
        EXPECT_EQ(p.u(0, 0), c.cb) << c.name;
        EXPECT_EQ(p.v(0, 0), c.cr) << c.name;
    }
}

using kernel = void (*)(const uint8_t*, int, bool, uint8_t*, uint8_t*, uint8_t*);

struct kernel_variant {
    const char* name;
    kernel convert;
    simd_level level;
};

std::vector<kernel_variant> available_kernels()
{
    std::vector<kernel_variant> kernels{{"scalar", convert_line_scalar, simd_level::scalar}};
#if defined(__x86_64__)
    if (detected_simd_level() >= simd_level::sse41) kernels.push_back({"sse41", convert_line_sse41, simd_level::sse41});
    if (detected_simd_level() >= simd_level::avx2) kernels.push_back({"avx2", convert_line_avx2, simd_level::avx2});
#endif
    return kernels;
}

TEST(ColourConversion, GroupOfRedBlueOverGreenBlackAveragesInTwoSteps)
{
    // 32 pels so that every kernel runs the group through its vector path
    std::vector<uint8_t> upper, lower;
    for (int k = 0; k < 16; ++k) {
        upper.insert(upper.end(), {255, 0, 0, 0, 0, 255});
        lower.insert(lower.end(), {0, 255, 0, 0, 0, 0});
    }
    for (const kernel_variant& k : available_kernels()) {
        std::vector<uint8_t> y(32), cb(16), cr(16);
        k.convert(upper.data(), 32, false, y.data(), cb.data(), cr.data());
        EXPECT_EQ(cb[5], 165) << k.name;
        k.convert(lower.data(), 32, true, y.data(), cb.data(), cr.data());
        EXPECT_EQ(cb[5], 128) << k.name;
        EXPECT_EQ(cb[15], 128) << k.name;
    }
}

// Runs every kernel on the same line with the same stored first-line chroma and
// compares all outputs, including the guard bytes around them.
void expect_kernels_agree(const std::vector<uint8_t>& rgb, int width, bool second_line, const std::vector<uint8_t>& stored)
{
    constexpr size_t guard = 32;
    std::vector<uint8_t> want_y, want_cb, want_cr;
    for (const kernel_variant& k : available_kernels()) {
        std::vector<uint8_t> y(width + 2 * guard, 0xA5), cb(stored), cr(stored);
        std::reverse(cr.begin(), cr.end());
        k.convert(rgb.data(), width, second_line, y.data() + guard, cb.data() + guard, cr.data() + guard);
        if (want_y.empty()) {
            want_y = y, want_cb = cb, want_cr = cr;
            continue;
        }
        ASSERT_EQ(y, want_y) << k.name << " width " << width << " second line " << second_line;
        ASSERT_EQ(cb, want_cb) << k.name << " width " << width << " second line " << second_line;
        ASSERT_EQ(cr, want_cr) << k.name << " width " << width << " second line " << second_line;
    }
}

TEST(ColourConversionKernels, SimdMatchesScalarOnRandomLines)
{
    std::mt19937 random(11);
    for (int width = 0; width <= 200; ++width) {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3), stored(width / 2 + 64);
        for (auto& value : rgb) value = static_cast<uint8_t>(random());
        for (auto& value : stored) value = static_cast<uint8_t>(random());
        expect_kernels_agree(rgb, width, false, stored);
        expect_kernels_agree(rgb, width, true, stored);
    }
}

TEST(ColourConversionKernels, SimdMatchesScalarOnExtremeColours)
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
        const std::vector<uint8_t> stored(width / 2 + 64, fill);
        expect_kernels_agree(rgb, width, false, stored);
        expect_kernels_agree(rgb, width, true, stored);
    }
}

TEST(ColourConversionKernels, SimdMatchesScalarForEveryColour)
{
    // All 2^24 colours, 256 to a line, on both lines of a chrominance line.
    std::vector<uint8_t> rgb(256 * 3);
    const std::vector<uint8_t> stored(128 + 64, 200);
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                rgb[3 * b] = static_cast<uint8_t>(r), rgb[3 * b + 1] = static_cast<uint8_t>(g), rgb[3 * b + 2] = static_cast<uint8_t>(b);
            }
            expect_kernels_agree(rgb, 256, (g & 1) != 0, stored);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace kavel::input
