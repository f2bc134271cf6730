// Damaged frames: files that cannot give the first frame's picture are named on
// standard error and counted, the stream stays complete and decodable with
// their pels read as before, and the job ends with status 1. A frame that
// never ends (a device) does not stop the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <spng.h>

#include "stream_check.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

constexpr int width = 32, height = 32;

std::vector<uint8_t> scene_rgb(int frame, int w = width, int h = height)
{
    return sample::render_frame(w, h, frame, {3, -2, 5, 1, 2});
}

// An 8-bit RGB PNG file of the pels.
std::vector<uint8_t> png_bytes(int w, int h, std::vector<uint8_t> rgb)
{
    spng_ctx* encoder = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(encoder, &header);
    EXPECT_EQ(spng_encode_image(encoder, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    size_t length = 0;
    int error = 0;
    auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(encoder, &length, &error));
    std::vector<uint8_t> bytes(buffer, buffer + length);
    std::free(buffer);
    spng_ctx_free(encoder);
    return bytes;
}

struct damaged_case {
    const char* name;
    std::string file_name;  // the damaged frame as the list names it
    std::vector<uint8_t> contents;
    bool make_folder = false;
    const char* reason;
    // the bytes of a correct frame file that reads as the damaged one does, if there is one
    std::optional<std::vector<uint8_t>> reads_as;
};

void PrintTo(const damaged_case& c, std::ostream* out) { *out << c.name; }

std::vector<uint8_t> with_white_tail(std::vector<uint8_t> bytes, size_t length)
{
    bytes.resize(length, 255);
    return bytes;
}

std::vector<damaged_case> damaged_cases()
{
    const auto good = ppm_bytes(width, height, scene_rgb(1));
    const size_t full = good.size();
    const size_t header = full - 3 * width * height;
    const std::vector<uint8_t> header_only(good.begin(), good.begin() + static_cast<long>(header));
    // 48 pels wide: the header is as long as the first frame's, so the pixels start where they would.
    const auto wider = ppm_bytes(48, height, scene_rgb(1, 48, height));
    auto wider_as_read = wider;
    wider_as_read[3] = '3';
    wider_as_read[4] = '2';
    wider_as_read.resize(full);
    std::vector<uint8_t> sixteen_bit = {'P', '6', '\n', '3', '2', ' ', '3', '2', '\n', '6', '5', '5', '3', '5', '\n'};
    sixteen_bit.insert(sixteen_bit.end(), good.begin() + static_cast<long>(header), good.end());
    return {
        {"truncated", "cut.ppm", {good.begin(), good.begin() + static_cast<long>(full / 2)}, false,
         "shorter than the picture", with_white_tail({good.begin(), good.begin() + static_cast<long>(full / 2)}, full)},
        {"one_byte_short", "short.ppm", {good.begin(), good.end() - 1}, false, "shorter than the picture",
         with_white_tail({good.begin(), good.end() - 1}, full)},
        {"empty", "empty.ppm", {}, false, "shorter than the picture", with_white_tail(header_only, full)},
        {"header_only", "head.ppm", header_only, false, "shorter than the picture", with_white_tail(header_only, full)},
        {"other_size", "wide.ppm", wider, false, "not the size of the first frame", wider_as_read},
        {"targa", "other.tga", targa_bytes(width, height, scene_rgb(1), 24, true), false,
         "not the image kind of the first frame", std::nullopt},
        {"png", "other.png", png_bytes(width, height, scene_rgb(1)), false, "not the image kind of the first frame",
         std::nullopt},
        {"sixteen_bit", "deep.ppm", sixteen_bit, false, "not the image kind of the first frame", std::nullopt},
        {"folder", "folder.ppm", {}, true, "not a regular file", with_white_tail(header_only, full)},
        {"endless_device", "/dev/zero", {}, false, "not a regular file", with_white_tail(header_only, full)},
    };
}

class DamagedFrameKinds : public ::testing::TestWithParam<damaged_case> {};

// Frames 0 and 2 are good; frame 1 is the damaged one. I P P, so frame 1 is also predicted from.
TEST_P(DamagedFrameKinds, AreNamedAndCountedAndTheStreamStaysComplete)
{
    const damaged_case& c = GetParam();
    scratch_dir dir;
    write_ppm(dir.file("f0.ppm"), width, height, scene_rgb(0));
    write_ppm(dir.file("f2.ppm"), width, height, scene_rgb(2));
    if (c.make_folder) {
        std::filesystem::create_directory(dir.file(c.file_name));
    } else if (c.file_name[0] != '/') {
        write_file(dir.file(c.file_name), c.contents);
    }
    write_file(dir.file("frames.txt"), "f0.ppm\n" + c.file_name + "\nf2.ppm\n");
    write_file(dir.file("ipp.ctl"), "I 6\nP 7 1 0\nP 7 1 0\n");

    // A frame that never ends must not stop the job: an outside limit turns a hang into a failure.
    const auto result = run_program("/usr/bin/timeout", {"60", std::filesystem::absolute(KAVEL_BINARY).string(),
                                                         "ipp.ctl", "frames.txt", "out.mpg"},
                                    dir.path().string());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "frame " + c.file_name + ": " + c.reason + "\n1 damaged frames\n");
    EXPECT_EQ(result.out, "");

    const std::string stream = dir.file("out.mpg");
    for (const auto& decoded : {decode_with_ffmpeg(stream), decode_with_mpeg2dec(stream)}) {
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        EXPECT_EQ(decoded.pictures.size(), 3u);
    }
    if (!c.reads_as) return;
    // The pels are read as before: the same stream as from a correct file of those pels.
    write_file(dir.file("same.ppm"), *c.reads_as);
    write_file(dir.file("same.txt"), "f0.ppm same.ppm f2.ppm\n");
    const auto same = run_kavel({"ipp.ctl", "same.txt", "same.mpg"}, dir.path().string());
    ASSERT_EQ(same.exit_status, 0) << same.err;
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(read_file(dir.file("same.mpg")), read_file(stream));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedFrameKinds, ::testing::ValuesIn(damaged_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each damaged frame is named when it is opened, in coding order between the
// console lines, and all of them are counted; a frame that cannot be opened
// still ends the job at once.
TEST(DamagedFrames, AreNamedInCodingOrderAndCountedTogether)
{
    scratch_dir dir;
    write_ppm(dir.file("f0.ppm"), width, height, scene_rgb(0));
    write_file(dir.file("short.ppm"), std::string("P6\n32 32\n255\n") + std::string(100, 'x'));
    write_ppm(dir.file("small.ppm"), 16, 16, scene_rgb(2, 16, 16));
    write_file(dir.file("frames.txt"), "f0.ppm short.ppm small.ppm f0.ppm\n");
    write_file(dir.file("ibp.ctl"), "I 6\nB 8 1 0 1 0\nP 7 1 0\n");
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    const auto result = run_program("/bin/sh", {"-c", "exec \"$0\" -v1 ibp.ctl frames.txt out.mpg 2>&1", kavel},
                                    dir.path().string());
    EXPECT_EQ(result.exit_status, 1);
    const size_t small = result.out.find("frame small.ppm: not the size of the first frame\nEncoding frame 2 (P");
    const size_t cut = result.out.find("frame short.ppm: shorter than the picture\nEncoding frame 1 (B");
    EXPECT_NE(small, std::string::npos) << result.out;
    EXPECT_NE(cut, std::string::npos) << result.out;
    EXPECT_LT(small, cut);
    const std::string tail = "total encoding time: 0s\n2 damaged frames\n";
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);

    write_file(dir.file("missing.txt"), "f0.ppm short.ppm nothing.ppm\n");
    const auto missing = run_kavel({"ibp.ctl", "missing.txt", "out.mpg"}, dir.path().string());
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "Couldn't open input file");
}

// PNG frames follow the same rule: a later one of another size is damaged, and
// so is one cut short (a whole PNG file ends with its IEND chunk).
TEST(DamagedFrames, PngFramesOfAnotherSizeOrCutShort)
{
    const auto whole = png_bytes(width, height, scene_rgb(1));
    const struct {
        std::vector<uint8_t> contents;
        const char* reason;
    } cases[] = {
        {png_bytes(width, 16, scene_rgb(1, width, 16)), "not the size of the first frame"},
        {{whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)}, "shorter than the picture"},
        {{whole.begin(), whole.end() - 1}, "shorter than the picture"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir.file("f0.png"), png_bytes(width, height, scene_rgb(0)));
        write_file(dir.file("f1.png"), c.contents);
        write_file(dir.file("frames.txt"), "f0.png f1.png f0.png\n");
        write_file(dir.file("ip.ctl"), "I 6\nP 7 1 0\n");
        const auto result = run_kavel({"ip.ctl", "frames.txt", "out.mpg"}, dir.path().string());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "frame f1.png: " + std::string(c.reason) + "\n1 damaged frames\n");
        const auto decoded = decode_with_ffmpeg(dir.file("out.mpg"));
        EXPECT_TRUE(decoded.ok) << decoded.errors;
        EXPECT_EQ(decoded.pictures.size(), 3u);
    }
}

// A PNG file taken apart at its image data: the chunks before the first IDAT,
// the data of all IDAT chunks, and the chunks after the last (IEND).
struct png_parts {
    std::vector<uint8_t> before;
    std::vector<uint8_t> image_data;
    std::vector<uint8_t> after;
};

uint32_t big_endian_at(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

png_parts split_png(const std::vector<uint8_t>& file)
{
    png_parts parts;
    parts.before.assign(file.begin(), file.begin() + 8);
    bool data_seen = false;
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t length = big_endian_at(file, at);
        const auto chunk = file.begin() + static_cast<long>(at);
        const bool image_data = std::string(chunk + 4, chunk + 8) == "IDAT";
        if (image_data) {
            parts.image_data.insert(parts.image_data.end(), chunk + 8, chunk + 8 + static_cast<long>(length));
            data_seen = true;
        } else {
            auto& into = data_seen ? parts.after : parts.before;
            into.insert(into.end(), chunk, chunk + 12 + static_cast<long>(length));
        }
        at += 12 + length;
    }
    return parts;
}

// One chunk with its checksum (which the reader does not check: only the data is damaged).
std::vector<uint8_t> png_chunk(const std::string& type, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> chunk(12 + data.size());
    const auto put_big_endian = [&](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) chunk[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    put_big_endian(0, static_cast<uint32_t>(data.size()));
    std::copy(type.begin(), type.end(), chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 4; i < 8 + data.size(); ++i) {
        crc ^= chunk[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    put_big_endian(8 + data.size(), ~crc);
    return chunk;
}

// The file again with this image data in one IDAT chunk, or with none.
std::vector<uint8_t> join_png(const png_parts& parts, const std::optional<std::vector<uint8_t>>& image_data)
{
    std::vector<uint8_t> file = parts.before;
    if (image_data) {
        const auto chunk = png_chunk("IDAT", *image_data);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    file.insert(file.end(), parts.after.begin(), parts.after.end());
    return file;
}

// Pels that do not compress much, so that the image data is long enough to damage.
std::vector<uint8_t> noise_rgb(int w, int h, uint32_t seed)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(3 * w * h));
    for (uint8_t& v : rgb) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(seed >> 24);
    }
    return rgb;
}

struct broken_png_case {
    const char* name;
    std::vector<uint8_t> file;
};

void PrintTo(const broken_png_case& c, std::ostream* out) { *out << c.name; }

// PNG files of the frame size whose compressed image data is missing or broken,
// each ending with its IEND chunk.
std::vector<broken_png_case> broken_png_cases()
{
    const png_parts parts = split_png(png_bytes(width, height, noise_rgb(width, height, 7)));
    std::vector<uint8_t> damaged = parts.image_data;
    for (size_t i = 0; i < 60; ++i) damaged[damaged.size() / 3 + i] ^= 0x5A;
    const std::vector<uint8_t> half(parts.image_data.begin(),
                                    parts.image_data.begin() + static_cast<long>(parts.image_data.size() / 2));
    return {
        {"no_image_data", join_png(parts, std::nullopt)},
        {"empty_image_data", join_png(parts, std::vector<uint8_t>{})},
        {"damaged_image_data", join_png(parts, damaged)},
        {"image_data_cut_short", join_png(parts, half)},
    };
}

class BrokenPngImageData : public ::testing::TestWithParam<broken_png_case> {};

// As the first frame the job cannot start; as a later frame it is damaged,
// named once (also when -b codes a picture again), and the stream stays
// complete: every thread count writes the same bytes.
TEST_P(BrokenPngImageData, EndsTheJobAsTheFirstFrameAndIsDamagedLater)
{
    const broken_png_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.file("f0.png"), png_bytes(width, height, scene_rgb(0)));
    write_file(dir.file("broken.png"), c.file);
    write_file(dir.file("f2.png"), png_bytes(width, height, scene_rgb(2)));
    write_file(dir.file("ipp.ctl"), "I 6\nP 7 1 0\nP 7 1 0\n");

    write_file(dir.file("first.txt"), "broken.png f2.png\n");
    const auto first = run_kavel({"-v1", "ipp.ctl", "first.txt", "first.mpg"}, dir.path().string());
    EXPECT_EQ(first.exit_status, 1);
    EXPECT_EQ(first.err, "cannot decode the PNG image data of broken.png\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("first.mpg")));

    write_file(dir.file("later.txt"), "f0.png broken.png f2.png\n");
    std::optional<std::vector<uint8_t>> one_thread;
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-j1"}, {"-j4"}, {"-j1", "-b40"}, {"-j4", "-b40"}}) {
        SCOPED_TRACE(options.size() > 1 ? "-b40" : options[0]);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"ipp.ctl", "later.txt", "later.mpg"});
        const auto later = run_kavel(args, dir.path().string());
        EXPECT_EQ(later.exit_status, 1);
        EXPECT_EQ(later.err, "frame broken.png: its image data is damaged\n1 damaged frames\n");
        const std::string stream = dir.file("later.mpg");
        for (const auto& decoded : {decode_with_ffmpeg(stream), decode_with_mpeg2dec(stream)}) {
            EXPECT_TRUE(decoded.ok) << decoded.errors;
            EXPECT_EQ(decoded.pictures.size(), 3u);
        }
        if (options.size() > 1) continue;
        if (!one_thread) {
            one_thread = read_file(stream);
        } else {
            EXPECT_TRUE(read_file(stream) == *one_thread);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenPngImageData, ::testing::ValuesIn(broken_png_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A header that promises the largest picture, with a hundred bytes of image data.
TEST(DamagedFrames, APngFirstFrameWithTooLittleImageDataEndsTheJob)
{
    scratch_dir dir;
    const png_parts small = split_png(png_bytes(width, height, noise_rgb(width, height, 3)));
    // 4095 x 4095, 8-bit RGB
    const std::vector<uint8_t> header = {0, 0, 0x0F, 0xFF, 0, 0, 0x0F, 0xFF, 8, 2, 0, 0, 0};
    png_parts large;
    large.before.assign(small.before.begin(), small.before.begin() + 8);
    const auto ihdr = png_chunk("IHDR", header);
    large.before.insert(large.before.end(), ihdr.begin(), ihdr.end());
    large.after = small.after;
    write_file(dir.file("large.png"), join_png(large, std::vector<uint8_t>(small.image_data.begin(),
                                                                             small.image_data.begin() + 100)));
    write_file(dir.file("frames.txt"), "large.png\n");
    write_file(dir.file("i.ctl"), "I 6\n");
    const auto result = run_kavel({"i.ctl", "frames.txt", "out.mpg"}, dir.path().string());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "cannot decode the PNG image data of large.png\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.mpg")));
}

// The header scan ends at a fixed size, comments included.
TEST(DamagedFrames, AHeaderBeyondTheScanLimitIsNotRead)
{
    scratch_dir dir;
    const auto pixels = ppm_bytes(width, height, scene_rgb(0));
    std::string long_comment = "P6\n# " + std::string(2 << 20, 'c') + "\n32 32\n255\n";
    write_file(dir.file("first.ppm"), long_comment);
    write_file(dir.file("first.txt"), "first.ppm\n");
    write_file(dir.file("i.ctl"), "I 6\n");
    const auto first = run_kavel({"i.ctl", "first.txt", "out.mpg"}, dir.path().string());
    EXPECT_EQ(first.exit_status, 1);
    EXPECT_EQ(first.err, "cannot read width, height and maximum value from the PPM header of first.ppm\n");

    write_file(dir.file("f0.ppm"), pixels);
    write_file(dir.file("later.txt"), "f0.ppm first.ppm\n");
    const auto later = run_kavel({"i.ctl", "later.txt", "out.mpg"}, dir.path().string());
    EXPECT_EQ(later.exit_status, 1);
    EXPECT_EQ(later.err, "frame first.ppm: not the image kind of the first frame\n1 damaged frames\n");
}

}  // namespace
}  // namespace kavel::testing
