// The strip loader against a pel-by-pel model of reading the file, and the
// padding, row order, quarter resolution and short-file cases one by one.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/cpu_features.h"
#include "input/strip_loader.h"
#include "kernels/colour_conversion.h"
#include "picture_loading.h"
#include "support/image_files.h"
#include "support/simd_level_guard.h"
#include "support/test_support.h"

namespace kavel::input {
namespace {

using kernels::rgb_to_ycbcr;
using kernels::ycbcr;

// The loader as the file format describes it: one pixel at a time from a file
// position (moved only for bottom-up rows; a discarded row under quarter
// resolution), then the averaging and padding steps in their order. Every byte
// past the end of the file reads as 255.
loaded_picture model_load(const std::vector<uint8_t>& file, int type, bool bottom_up, int width, int height,
                          bool quarter, size_t pixel_offset)
{
    loaded_picture out;
    out.width = width;
    out.height = height;
    out.padded_width = (width + 15) & ~15;
    const int pw = out.padded_width;
    size_t position = pixel_offset;
    // The position moves on past the end too, so the relative skips below stay in step with the
    // file layout however many bytes are missing.
    const auto get = [&] { return position < file.size() ? file[position++] : (++position, 255); };
    const int pixel_bytes = type == image_type_targa16 ? 2 : 3;
    const size_t row = static_cast<size_t>(width * pixel_bytes);
    // Bytes from one coded line to the next. Under quarter resolution width is already halved, so
    // a file row is 2 * row bytes and two of them make 4 * row: a PPM 40 wide has width 20, row 60
    // and unit 240.
    const size_t unit = quarter ? 4 * row : row;

    for (int y0 = 0; y0 < height; y0 += 16) {
        const int n = std::min(16, height - y0);
        // Fresh buffers for each strip, since padding works inside one strip and never looks at
        // the strip before it.
        std::vector<uint8_t> y_lines(16 * static_cast<size_t>(pw)), cb(8 * static_cast<size_t>(pw / 2)),
            cr(8 * static_cast<size_t>(pw / 2));
        const auto Y = [&](int i, int x) -> uint8_t& { return y_lines[static_cast<size_t>(i * pw + x)]; };
        const auto Cb = [&](int j, int c) -> uint8_t& { return cb[static_cast<size_t>(j * pw / 2 + c)]; };
        const auto Cr = [&](int j, int c) -> uint8_t& { return cr[static_cast<size_t>(j * pw / 2 + c)]; };
        for (int i = 0; i < n; ++i) {
            const int y = y0 + i;
            const int j = i / 2;
            if (bottom_up) {
                position = pixel_offset + unit * static_cast<size_t>(height - 1 - y);
            } else if (quarter) {
                position += 2 * row;
            }
            int ue = 0, ve = 0;
            for (int x = 0; x < width; ++x) {
                int r = 0, g = 0, b = 0;
                if (type == image_type_targa16) {
                    // Low byte first. The 16 bits hold five each of blue, green and red from the
                    // bottom up, and the top bit is ignored. Green straddles the bytes: its low
                    // three bits are the top of lo, its high two the bottom of hi. 8 * v + 4 maps
                    // 0..31 to 4..252, so a pel missing from the file becomes 252 in each
                    // component here, not 255.
                    const int lo = get(), hi = get();
                    b = 8 * (lo & 0x1F) + 4;
                    g = 8 * ((hi & 3) * 8 + lo / 32) + 4;
                    r = 8 * ((hi / 4) & 0x1F) + 4;
                } else if (type == image_type_targa24) {
                    // The comma operator fixes the order of the reads. As arguments of one call
                    // they could run in any order and swap the components.
                    b = get(), g = get(), r = get();
                } else {
                    r = get(), g = get(), b = get();
                }
                // Drops every second pel, which keeps the even file columns 2x.
                if (quarter) position += static_cast<size_t>(pixel_bytes);
                const ycbcr pel = rgb_to_ycbcr(r, g, b);
                Y(i, x) = static_cast<uint8_t>(pel.y);
                // Chrominance is formed per pair of columns: the even one is only remembered, and
                // the odd one completes the pair.
                if (x % 2 == 0) {
                    ue = pel.u, ve = pel.v;
                } else if (i % 2 == 0) {
                    // The differences are signed around 0. Adding 256 before halving puts in the
                    // offset of 128, and an odd sum rounds down: 0 and 1 give 257 >> 1 = 128.
                    Cb(j, x / 2) = static_cast<uint8_t>((ue + pel.u + 256) >> 1);
                    Cr(j, x / 2) = static_cast<uint8_t>((ve + pel.v + 256) >> 1);
                } else {
                    // The second line is merged with the stored first-line average, which already
                    // holds the offset and has been rounded once; averaging all four pels in one
                    // step could give another result. 2 * stored carries 256 of the offset, and
                    // 258 adds the other 256 plus 2 for rounding: stored 128 with differences 0
                    // gives 514 >> 2 = 128.
                    Cb(j, x / 2) = static_cast<uint8_t>((2 * Cb(j, x / 2) + ue + pel.u + 258) >> 2);
                    Cr(j, x / 2) = static_cast<uint8_t>((2 * Cr(j, x / 2) + ve + pel.v + 258) >> 2);
                }
            }
            if (width == 1) {  // the lone pel is its own partner
                // The loop above writes chrominance only at odd columns, which a picture one pel
                // wide doesn't have. ue counts twice in the same two formulas, and (2 * ue + 256)
                // >> 1 is just ue + 128.
                Cb(j, 0) = static_cast<uint8_t>(i % 2 == 0 ? ue + 128 : (2 * Cb(j, 0) + 2 * ue + 258) >> 2);
                Cr(j, 0) = static_cast<uint8_t>(i % 2 == 0 ? ve + 128 : (2 * Cr(j, 0) + 2 * ve + 258) >> 2);
            }
            for (int x = width; x < pw; ++x) {
                Y(i, x) = Y(i, x - 1);
                // Chrominance column x / 2 is filled at its odd pel. With an odd width the last
                // pel has no partner, so its column is a copy of the one before: width 99 copies
                // column 48 to 49. The test for x / 2 >= 1 keeps column 0 of a picture one pel
                // wide, which was set above.
                if (x % 2 == 1 && x / 2 >= 1) {
                    Cb(j, x / 2) = Cb(j, x / 2 - 1);
                    Cr(j, x / 2) = Cr(j, x / 2 - 1);
                }
            }
        }
        for (int i = n; i < 16; ++i) {
            for (int x = 0; x < pw; ++x) Y(i, x) = Y(i - 1, x);
            if (i % 2 == 0) {
                for (int c = 0; c < pw / 2; ++c) Cb(i / 2, c) = Cb(i / 2 - 1, c), Cr(i / 2, c) = Cr(i / 2 - 1, c);
            }
        }
        out.luminance.insert(out.luminance.end(), y_lines.begin(), y_lines.end());
        out.cb.insert(out.cb.end(), cb.begin(), cb.end());
        out.cr.insert(out.cr.end(), cr.begin(), cr.end());
    }
    return out;
}

struct strip_case {
    const char* name;
    int type;
    int width, height;  // of the file
    bool top_down;      // Targa only
    bool quarter;
    int id_length;
    size_t cut;  // bytes missing at the end of the file
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const strip_case& c, std::ostream* out)
{
    *out << c.name;
}

class StripLoaderCases : public ::testing::TestWithParam<strip_case> {};

TEST_P(StripLoaderCases, MatchesThePelByPelModelAtEveryKernelLevel)
{
    const strip_case& c = GetParam();
    const auto rgb = random_picture(c.width, c.height, static_cast<unsigned>(c.width * 131 + c.height));
    std::vector<uint8_t> bytes;
    size_t pixel_offset = 0;
    switch (c.type) {
    case image_type_hsi_raw: bytes = testing::hsi_bytes(c.width, c.height, rgb), pixel_offset = 32; break;
    case image_type_ppm:
        bytes = testing::ppm_bytes(c.width, c.height, rgb);
        // The PPM header is text of varying length, so its size is taken as what the pixels leave
        // over. This has to happen before the file is cut short below.
        pixel_offset = bytes.size() - rgb.size();
        break;
    default:
        bytes = testing::targa_bytes(c.width, c.height, rgb, c.type == image_type_targa16 ? 16 : 24, c.top_down,
                                     c.id_length);
        // The pixels follow the 18-byte Targa header and the id field.
        pixel_offset = 18 + static_cast<size_t>(c.id_length);
        break;
    }
    bytes.resize(bytes.size() - c.cut);
    testing::scratch_dir dir;
    testing::write_file(dir.file("picture"), bytes);

    const int width = c.quarter ? c.width / 2 : c.width;
    const int height = c.quarter ? c.height / 2 : c.height;
    // The comparison relies on both Targa types having values above those of PPM and raw HSI. For
    // these two top_down is false but has no effect.
    const bool bottom_up = c.type >= image_type_targa16 && !c.top_down;
    // One expected picture serves all levels, since the kernels must agree to the last bit.
    const loaded_picture expected = model_load(bytes, c.type, bottom_up, width, height, c.quarter, pixel_offset);
    for (const simd_level level : testing::available_simd_levels()) {
        // The guard lives for one pass of the loop, so the whole load in that pass runs at this
        // level.
        const testing::simd_level_guard guard(level);
        const loaded_picture got = load_picture(dir.file("picture"), c.quarter);
        EXPECT_EQ(got.format.image_type, c.type);
        EXPECT_EQ(got.format.bottom_up, bottom_up ? 1 : 0);
        // The sizes stop the test at once if they differ, as comparing the pels would then say
        // nothing useful.
        ASSERT_EQ(got.width, width);
        ASSERT_EQ(got.height, height);
        EXPECT_EQ(got.luminance, expected.luminance) << "kernel level " << static_cast<int>(level);
        EXPECT_EQ(got.cb, expected.cb) << "kernel level " << static_cast<int>(level);
        EXPECT_EQ(got.cr, expected.cr) << "kernel level " << static_cast<int>(level);
    }
}

constexpr int hsi = image_type_hsi_raw, ppm = image_type_ppm, tga16 = image_type_targa16, tga24 = image_type_targa24;

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores. The cuts are in bytes: 1000 from rows of 37 * 3 = 111 removes nine rows and one
// byte of the row above, 3 from 16-bit pels removes one pel and half of another, and 60 from 5 x 4
// pels leaves only the header. Quarter cases have even file sizes, which the model's row
// arithmetic needs.
INSTANTIATE_TEST_SUITE_P(
    Files, StripLoaderCases,
    ::testing::Values(
        strip_case{"ppm_one_macroblock", ppm, 16, 16, false, false, 0, 0},
        strip_case{"ppm_width_100_pads_12_columns", ppm, 100, 20, false, false, 0, 0},
        strip_case{"ppm_height_100_last_strip_4_lines", ppm, 24, 100, false, false, 0, 0},
        strip_case{"ppm_odd_width_and_height", ppm, 99, 99, false, false, 0, 0},
        strip_case{"ppm_kernel_tails", ppm, 81, 18, false, false, 0, 0},
        strip_case{"ppm_one_pel_wide", ppm, 1, 19, false, false, 0, 0},
        strip_case{"ppm_one_line_high", ppm, 2, 1, false, false, 0, 0},
        strip_case{"ppm_three_wide", ppm, 3, 5, false, false, 0, 0},
        strip_case{"hsi_raw", hsi, 33, 17, false, false, 0, 0},
        strip_case{"targa24_top_down", tga24, 23, 19, true, false, 0, 0},
        strip_case{"targa24_bottom_up", tga24, 23, 19, false, false, 0, 0},
        strip_case{"targa16_bottom_up", tga16, 30, 35, false, false, 0, 0},
        strip_case{"targa16_top_down_id_field_10", tga16, 30, 35, true, false, 10, 0},
        strip_case{"targa24_id_field_255", tga24, 17, 3, false, false, 255, 0},
        strip_case{"quarter_ppm", ppm, 40, 34, false, true, 0, 0},
        strip_case{"quarter_targa24_bottom_up", tga24, 42, 36, false, true, 0, 0},
        strip_case{"quarter_targa16_top_down", tga16, 66, 32, true, true, 3, 0},
        strip_case{"quarter_hsi_to_one_pel", hsi, 2, 2, false, true, 0, 0},
        strip_case{"short_ppm_light_bottom", ppm, 37, 21, false, false, 0, 1000},
        strip_case{"short_ppm_cut_inside_a_pixel", ppm, 37, 21, false, false, 0, 1},
        strip_case{"short_targa24_bottom_up_light_top", tga24, 37, 21, false, false, 0, 500},
        strip_case{"short_targa16_cut_inside_a_word", tga16, 20, 20, false, false, 0, 3},
        strip_case{"short_quarter_ppm", ppm, 40, 40, false, true, 0, 2000},
        strip_case{"hsi_header_only", hsi, 5, 4, false, false, 0, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// The padding and colour values stated for the loader, case by case.

TEST(StripPadding, Width100RepeatsColumn99AndChromaColumn49)
{
    testing::scratch_dir dir;
    testing::write_ppm(dir.file("p.ppm"), 100, 16, random_picture(100, 16, 1));
    const loaded_picture p = load_picture(dir.file("p.ppm"));
    ASSERT_EQ(p.padded_width, 112);
    for (int line = 0; line < 16; ++line) {
        for (int x = 100; x < 112; ++x) EXPECT_EQ(p.y(x, line), p.y(99, line));
    }
    for (int line = 0; line < 8; ++line) {
        // 100 pels give 50 chrominance columns, padded to 112 / 2 = 56.
        for (int c = 50; c < 56; ++c) {
            EXPECT_EQ(p.u(c, line), p.u(49, line));
            EXPECT_EQ(p.v(c, line), p.v(49, line));
        }
    }
}

TEST(StripPadding, Height100RepeatsLine3AndChromaLine1InTheLastStrip)
{
    testing::scratch_dir dir;
    testing::write_ppm(dir.file("p.ppm"), 16, 100, random_picture(16, 100, 2));
    const loaded_picture p = load_picture(dir.file("p.ppm"));
    const int last = 6 * 16, last_chroma = 6 * 8;
    for (int x = 0; x < 16; ++x) {
        for (int i = 4; i < 16; ++i) EXPECT_EQ(p.y(x, last + i), p.y(x, last + 3));
    }
    for (int c = 0; c < 8; ++c) {
        for (int j = 2; j < 8; ++j) {
            EXPECT_EQ(p.u(c, last_chroma + j), p.u(c, last_chroma + 1));
            EXPECT_EQ(p.v(c, last_chroma + j), p.v(c, last_chroma + 1));
        }
    }
}

TEST(StripPadding, Height99TakesChromaLine1FromStripLine2Alone)
{
    testing::scratch_dir dir;
    const auto rgb = random_picture(16, 99, 3);
    testing::write_ppm(dir.file("p.ppm"), 16, 99, rgb);
    const loaded_picture p = load_picture(dir.file("p.ppm"));
    const int last_chroma = 6 * 8;
    for (int c = 0; c < 8; ++c) {
        const uint8_t* pair = rgb.data() + (98 * 16 + 2 * c) * 3;  // picture line 98 is strip line 2
        const ycbcr left = rgb_to_ycbcr(pair[0], pair[1], pair[2]);
        const ycbcr right = rgb_to_ycbcr(pair[3], pair[4], pair[5]);
        // The formula for a first line alone. Merging the repeated line as a second one would
        // round differently for some pels.
        EXPECT_EQ(p.u(c, last_chroma + 1), (left.u + right.u + 256) >> 1);
        EXPECT_EQ(p.v(c, last_chroma + 1), (left.v + right.v + 256) >> 1);
        for (int j = 2; j < 8; ++j) EXPECT_EQ(p.u(c, last_chroma + j), p.u(c, last_chroma + 1));
    }
}

TEST(StripColours, OnePelWidePairsThePelWithItself)
{
    testing::scratch_dir dir;
    testing::write_ppm(dir.file("p.ppm"), 1, 2, {255, 0, 0, 0, 0, 255});  // red above blue
    const loaded_picture p = load_picture(dir.file("p.ppm"));
    EXPECT_EQ(p.y(0, 0), 82);
    EXPECT_EQ(p.y(0, 1), 41);
    // 90 is red's stored value with the offset of 128 included, while 112 is blue's bare
    // difference, doubled because the pel is its own partner: 662 >> 2 = 165. Likewise 240 and -18
    // give 702 >> 2 = 175 for Cr.
    EXPECT_EQ(p.u(0, 0), (2 * 90 + 2 * 112 + 258) >> 2);
    EXPECT_EQ(p.v(0, 0), (2 * 240 + 2 * -18 + 258) >> 2);
    for (int c = 1; c < 8; ++c) EXPECT_EQ(p.u(c, 0), p.u(0, 0));
}

TEST(StripRowOrder, BothTargaOrdersAndPpmGiveTheSameStrips)
{
    testing::scratch_dir dir;
    const auto rgb = random_picture(45, 37, 4);
    testing::write_ppm(dir.file("p.ppm"), 45, 37, rgb);
    testing::write_targa(dir.file("top.tga"), 45, 37, rgb, 24, true);
    // The id field of 10 bytes also shows that the row positions count from the pixels, not from
    // the end of the fixed header.
    testing::write_targa(dir.file("bottom.tga"), 45, 37, rgb, 24, false, 10);
    const loaded_picture reference = load_picture(dir.file("p.ppm"));
    for (const char* name : {"top.tga", "bottom.tga"}) {
        const loaded_picture p = load_picture(dir.file(name));
        EXPECT_EQ(p.luminance, reference.luminance) << name;
        EXPECT_EQ(p.cb, reference.cb) << name;
        EXPECT_EQ(p.cr, reference.cr) << name;
    }
    // 16-bit pels keep only five bits per component, so they can't match the PPM reference. The
    // two row orders are compared with each other instead.
    testing::write_targa(dir.file("top16.tga"), 45, 37, rgb, 16, true);
    testing::write_targa(dir.file("bottom16.tga"), 45, 37, rgb, 16, false);
    EXPECT_EQ(load_picture(dir.file("top16.tga")).luminance, load_picture(dir.file("bottom16.tga")).luminance);
}

TEST(StripQuarterResolution, CodedPelIsFullSizePelAtTwiceXTwiceYPlusOne)
{
    testing::scratch_dir dir;
    const int w = 36, h = 34;
    const auto rgb = random_picture(w, h, 5);
    testing::write_ppm(dir.file("p.ppm"), w, h, rgb);
    testing::write_targa(dir.file("bottom.tga"), w, h, rgb, 24, false);
    for (const char* name : {"p.ppm", "bottom.tga"}) {
        const loaded_picture p = load_picture(dir.file(name), true);
        ASSERT_EQ(p.width, w / 2);
        ASSERT_EQ(p.height, h / 2);
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                // Coded pel (1, 0) is file pel (2, 1), at byte (36 + 2) * 3 = 114. rgb is top-down
                // for both files, so the bottom-up one must pick the same odd picture lines,
                // though it meets them in reverse.
                const uint8_t* pel = rgb.data() + ((2 * y + 1) * w + 2 * x) * 3;
                ASSERT_EQ(p.y(x, y), rgb_to_ycbcr(pel[0], pel[1], pel[2]).y) << name << " " << x << "," << y;
            }
        }
    }
}

TEST(StripShortFile, MissingBytesReadAsWhite)
{
    testing::scratch_dir dir;
    const std::vector<uint8_t> black(16 * 16 * 3, 0);
    auto ppm = testing::ppm_bytes(16, 16, black);
    // 8 lines of 16 pels with 3 bytes each, 384 bytes. The same cut takes the upper half from the
    // Targa file, whose last rows are the top of the picture.
    ppm.erase(ppm.end() - 8 * 16 * 3, ppm.end());  // the lower half is missing
    testing::write_file(dir.file("p.ppm"), ppm);
    auto tga = testing::targa_bytes(16, 16, black, 24, false);
    tga.erase(tga.end() - 8 * 16 * 3, tga.end());  // bottom-up: the upper half is missing
    testing::write_file(dir.file("p.tga"), tga);
    const loaded_picture p = load_picture(dir.file("p.ppm"));
    const loaded_picture t = load_picture(dir.file("p.tga"));
    for (int line = 0; line < 16; ++line) {
        EXPECT_EQ(p.y(5, line), line < 8 ? 16 : 235);
        EXPECT_EQ(t.y(5, line), line < 8 ? 235 : 16);
    }
    EXPECT_EQ(p.u(3, 6), 128);
    EXPECT_EQ(t.v(3, 1), 128);
}

}  // namespace
}  // namespace kavel::input
