// B pictures in detail: an intra macroblock inside a B picture followed by
// predicted ones on the same row (after an intra macroblock both vector
// predictors start again from zero, and a decoder that is told otherwise builds
// other predictions), and the -v1 lines of every picture type.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

constexpr int width = 96, height = 32;  // 6 x 2 macroblocks

// Frames of a scene panning by 2.5 and 0.5 pels per frame. Frame 1, a B
// picture, has flat patches of a colour neither reference has where
// macroblocks (1, 0) and (3, 1) are: without activity and without a match they
// become intra, and the macroblocks right of them are predicted with the pan's
// vectors again.
void write_flash_frames(const std::string& dir, int count)
{
    const sample::scene_motion pan{40, 8, 0, 0, 0};
    std::string list;
    for (int frame = 0; frame < count; ++frame) {
        std::vector<uint8_t> rgb = sample::render_frame(width, height, frame, pan);
        if (frame == 1) {
            for (const auto& [mx, my] : {std::pair{1, 0}, std::pair{3, 1}}) {
                const uint8_t colour[3] = {255, static_cast<uint8_t>(40 * mx), 255};
                for (int y = 16 * my; y < 16 * my + 16; ++y)
                    for (int x = 16 * mx; x < 16 * mx + 16; ++x)
                        for (int c = 0; c < 3; ++c) rgb[static_cast<size_t>((y * width + x) * 3 + c)] = colour[c];
            }
        }
        const std::string name = "flash" + std::to_string(frame) + ".ppm";
        EXPECT_TRUE(sample::write_ppm_file(dir + "/" + name, width, height, rgb));
        list += name + "\n";
    }
    write_file(dir + "/frames.txt", list);
}

struct macroblock_line {
    int x = 0, y = 0;
    char mode = 0;
    bool backward_vector_nonzero = false;
};

// The macroblock lines (-v2 and up) of the picture whose -v1 line names type letter.
std::vector<macroblock_line> macroblock_lines(const std::string& out, char letter)
{
    std::vector<macroblock_line> lines;
    std::istringstream text(out);
    std::string line;
    char current = 0;
    while (std::getline(text, line)) {
        if (line.rfind("Encoding frame", 0) == 0) {
            current = line[line.find('(') + 1];
            continue;
        }
        if (current != letter || line.size() < 11 || line[0] != '(') continue;
        macroblock_line mb;
        mb.x = std::stoi(line.substr(1, 3));
        mb.y = std::stoi(line.substr(5, 3));
        mb.mode = line[10];
        const size_t bv = line.find("BV:");
        if (bv != std::string::npos) {
            const int h = std::stoi(line.substr(bv + 3, 3)), v = std::stoi(line.substr(bv + 7, 3));
            mb.backward_vector_nonzero = h != 0 || v != 0;
        }
        lines.push_back(mb);
    }
    return lines;
}

class IntraInBPicture : public ::testing::TestWithParam<int> {};

TEST_P(IntraInBPicture, BothDecodersBuildTheEncodersReconstruction)
{
    const int block_match = GetParam();
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_flash_frames(folder, 7);
    const std::string scheme = "I 5\nB 5 2 0 2 0\nP 5 2 0\n";
    write_file(dir.file("job.ctl"), scheme);

    // The fixture must keep what it is for: an intra macroblock of the B picture
    // followed on its row by one with a non-zero backward vector.
    const auto listing = run_kavel({"-v2", "-m" + std::to_string(block_match), "job.ctl", "frames.txt", "v2.mpg"}, folder);
    ASSERT_EQ(listing.exit_status, 0) << listing.err;
    const std::vector<macroblock_line> b_lines = macroblock_lines(listing.out, 'B');
    ASSERT_EQ(b_lines.size(), 2 * 12u) << listing.out;
    int intra_followed_by_backward = 0;
    for (size_t i = 0; i < b_lines.size(); ++i) {
        if (b_lines[i].mode != 'I') continue;
        for (size_t j = i + 1; j < b_lines.size() && b_lines[j].y == b_lines[i].y; ++j) {
            if (b_lines[j].mode == 'I') break;
            if ((b_lines[j].mode == 'B' || b_lines[j].mode == 'D') && b_lines[j].backward_vector_nonzero) {
                ++intra_followed_by_backward;
                break;
            }
        }
    }
    ASSERT_GE(intra_followed_by_backward, 1) << listing.out;

    const auto reconstructions = encode_in_process(folder, scheme, dir.file("out.mpg"), false, block_match, 0, true);
    EXPECT_EQ(read_file(dir.file("out.mpg")), read_file(dir.file("v2.mpg")));
    for (const auto& decoded : {decode_with_ffmpeg(dir.file("out.mpg")), decode_with_mpeg2dec(dir.file("out.mpg"))}) {
        ASSERT_TRUE(decoded.ok) << decoded.errors;
        ASSERT_EQ(decoded.pictures.size(), 7u);
        int b_pictures = 0;
        for (const auto& own : reconstructions) {
            const auto& picture = decoded.pictures[static_cast<size_t>(own.frame_number)];
            EXPECT_GT(psnr(picture, luma_of(own.store, width, width, height)), 55.0)
                << "picture " << own.frame_number;
            b_pictures += own.b_picture ? 1 : 0;
        }
        EXPECT_EQ(b_pictures, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(BlockMatches, IntraInBPicture, ::testing::Values(0, 1, 2));

// -v1: one line per picture naming its type, quant_scale and the r_size of each
// direction it may use, then its time and bits; in coding order. The types,
// scales and sizes all differ, so that a swapped field shows.
TEST(ConsoleLines, VerbosityOneLinesOfIPAndBPictures)
{
    scratch_dir dir;
    const std::string folder = dir.path().string();
    write_flash_frames(folder, 3);
    write_file(dir.file("job.ctl"), "I 4\nB 7 3 0 1 0\nP 6 2 0\n");
    const auto result = run_kavel({"-v1", "job.ctl", "frames.txt", "out.mpg"}, folder);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::istringstream text(result.out);
    std::string line;
    std::vector<std::string> picture_lines;
    long bits = 0;
    while (std::getline(text, line)) {
        if (line.rfind("Encoding frame", 0) == 0) {
            picture_lines.push_back(line);
            ASSERT_TRUE(std::getline(text, line));
            const size_t comma = line.find(" seconds, ");
            ASSERT_TRUE(line.rfind("  ", 0) == 0 && comma != std::string::npos) << line;
            ASSERT_EQ(line.substr(line.size() - 5), " bits") << line;
            bits += std::stol(line.substr(comma + 10));
        }
    }
    const std::vector<std::string> expected = {
        "Encoding frame 0 (I,q=4)",
        "Encoding frame 2 (P,q=6,rf=2)",
        "Encoding frame 1 (B,q=7,rf=3,rb=1)",
    };
    EXPECT_EQ(picture_lines, expected) << result.out;
    // The pictures' bits are the stream less its sequence and group headers.
    const long stream_bits = static_cast<long>(read_file(dir.file("out.mpg")).size()) * 8;
    EXPECT_GT(bits, stream_bits - 8 * 40);
    EXPECT_LE(bits, stream_bits);
}

}  // namespace
}  // namespace kavel::testing
