// The smallest quantizer scales: levels beyond what MPEG-1 carries are clamped
// to -255..255 (or, under -b and with -m2, the macroblock takes the smallest
// quantizer that holds them), the job completes, and the encoder's own
// reconstruction is what ffmpeg and mpeg2dec decode, chrominance included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "stream_check.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

constexpr int size = 32;  // a multiple of 16: the stores hold exactly the picture
constexpr size_t luma_bytes = size * size, chroma_bytes = luma_bytes / 4, picture_bytes = luma_bytes + 2 * chroma_bytes;

// Pictures as Y, Cb, Cr planes one after the other.
using planes = std::vector<uint8_t>;

planes planes_of(const coder::frame_store& store)
{
    planes p(store.luminance.begin(), store.luminance.end());
    p.insert(p.end(), store.cb.begin(), store.cb.end());
    p.insert(p.end(), store.cr.begin(), store.cr.end());
    return p;
}

std::vector<planes> split_pictures(const std::string& bytes)
{
    std::vector<planes> pictures;
    for (size_t at = 0; at + picture_bytes <= bytes.size(); at += picture_bytes) {
        pictures.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + picture_bytes));
    }
    return pictures;
}

std::vector<planes> decode_planes_with_ffmpeg(const std::string& dir)
{
    const auto result = run_program(
        "/bin/sh", {"-c", "ffmpeg -nostdin -v error -err_detect explode -i out.mpg -fps_mode passthrough -f rawvideo "
                          "-pix_fmt yuv420p -"}, dir);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return split_pictures(result.out);
}

// mpeg2dec's images hold Y over Cb and Cr side by side.
std::vector<planes> decode_planes_with_mpeg2dec(const std::string& dir)
{
    const auto result = run_program("/bin/sh", {"-c", "mpeg2dec -o pgmpipe out.mpg"}, dir);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<planes> pictures;
    const std::string header = "P5\n" + std::to_string(size) + " " + std::to_string(size * 3 / 2) + "\n255\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(result.out.data());
    for (size_t at = 0; result.out.compare(at, header.size(), header) == 0 &&
                        at + header.size() + picture_bytes <= result.out.size();
         at += header.size() + picture_bytes) {
        const uint8_t* image = bytes + at + header.size();
        planes p(image, image + luma_bytes);
        for (const size_t column : {size_t{0}, size_t{size / 2}}) {
            for (size_t row = 0; row < size / 2; ++row) {
                const uint8_t* start = image + luma_bytes + row * size + column;
                p.insert(p.end(), start, start + size / 2);
            }
        }
        pictures.push_back(std::move(p));
    }
    return pictures;
}

int largest_difference(const planes& a, const planes& b)
{
    int largest = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return a.size() == b.size() ? largest : 256;
}

// Of the whole picture, Y, Cb and Cr.
double psnr(const planes& a, const planes& b)
{
    double squares = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

std::vector<uint8_t> flat(uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<uint8_t> rgb;
    for (int i = 0; i < size * size; ++i) rgb.insert(rgb.end(), {r, g, b});
    return rgb;
}

// Black and white stripes four pels wide: an edge in the middle of every block,
// whose first horizontal coefficient quantizes to about 460 at I 1.
std::vector<uint8_t> stripes(int shift)
{
    std::vector<uint8_t> rgb;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const uint8_t v = ((x + shift) / 4) % 2 ? 255 : 0;
            rgb.insert(rgb.end(), {v, v, v});
        }
    }
    return rgb;
}

// Red and (0, 82, 255) have the same luminance, 82: a change from one to the
// other is predicted perfectly in luminance, so the macroblock is not intra,
// while Cr falls by 160 and its non-intra DC level at scale 2 would be -320.
const std::vector<uint8_t> red = flat(255, 0, 0);
const std::vector<uint8_t> blue = flat(0, 82, 255);

struct clamp_case {
    const char* name;
    std::string scheme;
    std::vector<std::vector<uint8_t>> frames;
    int block_match;
    int bit_rate = 0;
    // where the levels are not clamped: a scheme whose quantizers clamp nothing,
    // whose pictures the job's must come close to
    std::string unclamped_reference = "";
};

void PrintTo(const clamp_case& c, std::ostream* out) { *out << c.name; }

class SmallestQuantizers : public ::testing::TestWithParam<clamp_case> {};

TEST_P(SmallestQuantizers, CompleteAndDecodeToTheOwnReconstruction)
{
    const clamp_case& c = GetParam();
    scratch_dir dir;
    std::string list;
    for (size_t k = 0; k < c.frames.size(); ++k) {
        const std::string name = std::string("f") += std::to_string(k) += ".ppm";
        write_ppm(dir.file(name), size, size, c.frames[k]);
        list.append(name).append("\n");
    }
    write_file(dir.file("frames.txt"), list);
    write_file(dir.file("job.ctl"), c.scheme);
    std::vector<std::string> arguments{"-m" + std::to_string(c.block_match), "job.ctl", "frames.txt", "out.mpg"};
    if (c.bit_rate > 0) arguments.insert(arguments.begin(), "-b" + std::to_string(c.bit_rate));
    const auto result = run_kavel(arguments, dir.path().string());
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    const auto own = encode_in_process(dir.path().string(), c.scheme, dir.file("own.mpg"), false, c.block_match, 0, true,
                                       c.bit_rate);
    if (!c.unclamped_reference.empty()) {
        // A clamped level leaves a block tens of pels off (15 to 26 dB here).
        const auto reference = encode_in_process(dir.path().string(), c.unclamped_reference, dir.file("reference.mpg"),
                                                 false, c.block_match, 0, true);
        ASSERT_EQ(reference.size(), own.size());
        for (const auto& picture : own) {
            const auto same = std::find_if(reference.begin(), reference.end(),
                                           [&](const auto& r) { return r.frame_number == picture.frame_number; });
            ASSERT_NE(same, reference.end());
            EXPECT_GE(psnr(planes_of(picture.store), planes_of(same->store)), 38) << "picture " << picture.frame_number;
        }
    }
    EXPECT_EQ(read_file(dir.file("own.mpg")), read_file(dir.file("out.mpg")));
    ASSERT_FALSE(own.empty());
    for (const auto& decoded : {decode_planes_with_ffmpeg(dir.path().string()),
                                decode_planes_with_mpeg2dec(dir.path().string())}) {
        ASSERT_EQ(decoded.size(), c.frames.size());
        for (const auto& picture : own) {
            EXPECT_LE(largest_difference(decoded[static_cast<size_t>(picture.frame_number)], planes_of(picture.store)),
                      1)
                << "picture " << picture.frame_number;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, SmallestQuantizers,
    ::testing::Values(clamp_case{"intra_1", "I 1\n", {stripes(0), stripes(2)}, 0},
                      clamp_case{"p_2", "I 2\nP 2 1 0\n", {red, blue}, 0},
                      clamp_case{"b_2", "I 2\nB 2 1 0 1 0\nP 2 1 0\n", {red, blue, red}, 0},
                      // the levels held by a coarser quantizer
                      clamp_case{"p_2_rate_aware", "I 2\nP 2 1 0\n", {red, blue}, 2, 0, "I 2\nI 2\n"},
                      clamp_case{"p_1_rate_aware", "I 1\nP 1 1 0\n", {red, blue}, 2, 0, "I 2\nI 2\n"},
                      clamp_case{"b_1_rate_aware", "I 1\nB 1 1 0 1 0\nP 1 1 0\n", {red, blue, red}, 2, 0,
                                 "I 2\nI 2\nI 2\n"},
                      clamp_case{"intra_1_rate_aware", "I 1\n", {stripes(0), stripes(2)}, 2, 0, "I 3\n"},
                      // a rate far beyond what the pictures need: quant_scale 1 throughout
                      clamp_case{"intra_1_constant_rate", "I 1\n", {stripes(0), stripes(2)}, 0, 4000, "I 3\n"},
                      clamp_case{"p_1_constant_rate", "I 1\nP 1 1 0\n", {red, blue, red, blue}, 0, 4000,
                                 "I 2\nI 2\n"},
                      clamp_case{"b_1_constant_rate", "I 1\nB 1 1 0 1 0\nP 1 1 0\n", {red, blue, red, blue}, 1,
                                 4000, "I 2\nI 2\nI 2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::testing
