// Colour conversion: the stated values, the 4:2:0 averaging of one 2x2 group,
// at every kernel level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "kernels/colour_conversion.h"
#include "kernels/kernel_table.h"
#include "picture_loading.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::input {
namespace {

using kernels::rgb_to_ycbcr;
using kernels::ycbcr;

// Checks integer RGB to YCbCr conversion along separate routes: the single-colour function, the
// picture loader, and the line kernels picked by processor level. One table of colours feeds the
// first two, so both must give the same stated values. The kernel test instead mixes four colours
// in one group, because a uniform group could not show how chroma is averaged across pels and
// rows.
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
        // Chroma comes back centred on zero here, while the table holds stored values centred on
        // 128: red must give u = -38, stored as 90.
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

struct kernel_variant {
    std::string name;
    decltype(kernels::kernel_table::convert_line) convert;
};

// The kernel of every level this processor has (each is compared with the plain
// one in tests/kernels).
std::vector<kernel_variant> available_kernels()
{
    std::vector<kernel_variant> list;
    for (int level = 0; level <= static_cast<int>(detected_simd_level()); ++level) {
        list.push_back({"level " + std::to_string(level), kernels::table_for(static_cast<simd_level>(level)).convert_line});
    }
    return list;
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
        // The first row of the pair leaves its own horizontal average in cb: red 90 and blue 240
        // give 165.
        k.convert(upper.data(), 32, false, y.data(), cb.data(), cr.data());
        EXPECT_EQ(cb[5], 165) << k.name;
        // The same cb buffer goes in again, since the second row is averaged into what the first
        // left: green 54 and black 128 give 91, and 165 with 91 gives 128.
        k.convert(lower.data(), 32, true, y.data(), cb.data(), cr.data());
        EXPECT_EQ(cb[5], 128) << k.name;
        EXPECT_EQ(cb[15], 128) << k.name;
    }
}

}  // namespace
}  // namespace kavel::input
