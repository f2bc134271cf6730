// PNG frames: every colour type and depth, interlaced or not, codes to exactly
// the stream of a PPM frame holding the same pels after the 8-bit rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spng.h>

#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

struct png_case {
    const char* name;
    int colour_type;  // PNG colour type
    int depth;
    bool interlaced;
};

// Samples per pel: grey 1, RGB 3, grey with alpha 2, RGBA 4. Colour type 3 falls to the default,
// as a palette pel is a single index.
int channels_of(int colour_type)
{
    switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;  // palette index
    }
}

// A PNG frame of these samples (one row after the other, 16-bit ones host-endian,
// sub-byte ones packed) and the R, G, B bytes that the 8-bit rule makes of them.
struct png_picture {
    std::vector<uint8_t> file;
    std::vector<uint8_t> rgb;
};

// Computes every sample once and stores it twice, as packed PNG input and as the expected RGB
// bytes. Both therefore describe the same pels, and the caller can write them as a PNG and a PPM.
png_picture make_png(const png_case& c, int width, int height, int frame)
{
    const int channels = channels_of(c.colour_type);
    const int max_value = (1 << c.depth) - 1;
    // Rows are padded to whole bytes: 37 pels at depth 1 need (37 + 7) / 8 = 5 bytes. The buffer
    // must start at zero because sub-byte samples are ORed into it.
    const size_t row_bytes = (static_cast<size_t>(width) * channels * c.depth + 7) / 8;
    std::vector<uint8_t> samples(row_bytes * height, 0);
    png_picture picture;
    picture.rgb.resize(static_cast<size_t>(3 * width * height));
    spng_plte plte{};
    // One entry for each index the depth allows, so no sample can point past the palette; the cap
    // of 256 keeps 16-bit cases inside the entries array.
    plte.n_entries = static_cast<uint32_t>(std::min(max_value + 1, 256));
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
        // The casts wrap modulo 256, so entry 10 is 125, 205, 100. The three channels differ,
        // which would expose swapped colours.
        plte.entries[i] = {uint8_t(i * 37 + 11), uint8_t(255 - i * 5), uint8_t(i * i), 0};
    }
    // The 8-bit rule. Depth 16 rounds to nearest: 32768 becomes 128, where plain truncation would
    // give 127. For the smaller depths max_value is 1, 3, 15 or 255, which divides 255, so the
    // result is exact: 2 at depth 2 becomes 170.
    const auto narrow = [&](unsigned v) {
        if (c.depth == 16) return static_cast<uint8_t>((v * 255 + 32767) / 65535);
        return static_cast<uint8_t>(v * 255 / max_value);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned value[4];
            for (int k = 0; k < channels; ++k) {
                // A pattern that moves with the frame and reaches both ends of the range.
                const unsigned wave = static_cast<unsigned>((x * 7 + y * 13 + k * 29 + frame * 5) * 2654435761u);
                // Every eleventh diagonal gets the maximum. Elsewhere the shift drops the poorly
                // mixed low bits of the product and leaves 21, still enough to cover all 65536
                // values of a 16-bit sample.
                value[k] = (x + y + k) % 11 == 0 ? max_value : (wave >> 11) % (max_value + 1);
            }
            uint8_t* rgb = picture.rgb.data() + 3 * (static_cast<size_t>(y) * width + x);
            // Palette entries are already 8 bits wide and are copied without narrowing. For types
            // 4 and 6 the alpha sample goes into the PNG but not into rgb, so the streams match
            // only if the encoder ignores alpha.
            if (c.colour_type == 3) {
                std::memcpy(rgb, &plte.entries[value[0]], 3);
            } else if (c.colour_type == 0 || c.colour_type == 4) {
                rgb[0] = rgb[1] = rgb[2] = narrow(value[0]);
            } else {
                for (int k = 0; k < 3; ++k) rgb[k] = narrow(value[k]);
            }
            uint8_t* row = samples.data() + row_bytes * y;
            for (int k = 0; k < channels; ++k) {
                const size_t index = static_cast<size_t>(x) * channels + k;
                if (c.depth == 16) {
                    const uint16_t v = static_cast<uint16_t>(value[k]);
                    std::memcpy(row + 2 * index, &v, 2);
                } else if (c.depth == 8) {
                    row[index] = static_cast<uint8_t>(value[k]);
                } else {
                    // The leftmost pel takes the highest bits. At depth 2, pel 5 starts at bit 10,
                    // so it goes into byte 1 shifted left by 8 - 2 - 2 = 4.
                    const size_t bit = index * c.depth;
                    row[bit / 8] |= static_cast<uint8_t>(value[k] << (8 - c.depth - bit % 8));
                }
            }
        }
    }

    spng_ctx* encoder = spng_ctx_new(SPNG_CTX_ENCODER);
    // Must be set before encoding, or there is no internal buffer for spng_get_png_buffer to hand
    // over.
    spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header{static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint8_t>(c.depth),
                     static_cast<uint8_t>(c.colour_type), 0, 0, static_cast<uint8_t>(c.interlaced ? 1 : 0)};
    spng_set_ihdr(encoder, &header);
    if (c.colour_type == 3) spng_set_plte(encoder, &plte);
    // The samples are passed in plain row order even for interlaced cases; the library splits them
    // into passes. Finalizing writes the closing chunk of the file.
    const int status = spng_encode_image(encoder, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    EXPECT_EQ(status, 0) << spng_strerror(status);
    size_t length = 0;
    int error = 0;
    // Ownership of the buffer passes to the caller, so it is copied into the vector and then
    // released with free, separately from the context.
    void* buffer = spng_get_png_buffer(encoder, &length, &error);
    EXPECT_EQ(error, 0);
    picture.file.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    std::free(buffer);
    spng_ctx_free(encoder);
    return picture;
}

class PngKinds : public ::testing::TestWithParam<png_case> {};

// An odd width exercises the padding; -q takes every second pel of an even-sized
// frame. Three frames, coded I, P, B.
TEST_P(PngKinds, GiveTheStreamOfTheSamePelsInPpm)
{
    const png_case& c = GetParam();
    struct job {
        int width, height;
        const char* option;
    };
    for (const job& j : {job{37, 22, "-"}, job{38, 22, "-q"}}) {
        scratch_dir dir;
        // Numbering starts at 1 to agree with the -t1 given to both runs.
        for (int f = 1; f <= 3; ++f) {
            const png_picture picture = make_png(c, j.width, j.height, f);
            const std::string number = std::to_string(f);
            write_file(dir.file("p" + number + ".png"), picture.file);
            write_ppm(dir.file("p" + number + ".ppm"), j.width, j.height, picture.rgb);
        }
        write_file(dir.file("s.ctl"), "I 3\nB 4 1 0 1 0\nP 4 1 0\n");
        // The two runs differ in the frame template and the output name alone, so any difference
        // between the streams comes from reading the frames. -v1 makes the encoder print the image
        // type checked below.
        const auto ppm = run_kavel({"-v1", j.option, "-t1", "s.ctl", "p%d.ppm", "ppm.mpg"}, dir.path().string());
        const auto png = run_kavel({"-v1", j.option, "-t1", "s.ctl", "p%d.png", "png.mpg"}, dir.path().string());
        ASSERT_EQ(ppm.exit_status, 0) << ppm.err;
        ASSERT_EQ(png.exit_status, 0) << png.err;
        EXPECT_NE(png.out.find("Image type: PNG\n"), std::string::npos) << png.out;
        EXPECT_EQ(read_file(dir.file("png.mpg")), read_file(dir.file("ppm.mpg"))) << j.option;
    }
}

// The numbers after the name are colour type and bit depth. The interlaced cases include depths
// below 8, where the short rows of each pass need padding of their own.
INSTANTIATE_TEST_SUITE_P(
    EveryColourTypeAndDepth, PngKinds,
    ::testing::Values(png_case{"grey1", 0, 1, false}, png_case{"grey2", 0, 2, false}, png_case{"grey4", 0, 4, false},
                      png_case{"grey8", 0, 8, false}, png_case{"grey16", 0, 16, false},
                      png_case{"grey_alpha8", 4, 8, false}, png_case{"grey_alpha16", 4, 16, false},
                      png_case{"rgb8", 2, 8, false}, png_case{"rgb16", 2, 16, false},
                      png_case{"rgba8", 6, 8, false}, png_case{"rgba16", 6, 16, false},
                      png_case{"palette1", 3, 1, false}, png_case{"palette4", 3, 4, false},
                      png_case{"palette8", 3, 8, false}, png_case{"rgb8_interlaced", 2, 8, true},
                      png_case{"grey1_interlaced", 0, 1, true}, png_case{"grey2_interlaced", 0, 2, true},
                      png_case{"palette4_interlaced", 3, 4, true}, png_case{"rgba16_interlaced", 6, 16, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::testing
