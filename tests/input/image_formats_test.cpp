// Probing the first image: kinds, sizes, quarter resolution, every message in
// its order; 16-bit Targa unpacking; damaged files of every kind.
#include <gtest/gtest.h>

#include <random>

#include "common/fatal_error.h"
#include "input/frame_source.h"
#include "input/image_formats.h"
#include "input/strip_loader.h"
#include "picture_loading.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::input {
namespace {

// Copies the characters one by one, including any NUL bytes, with no terminator added.
std::vector<uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Builds the 18 bytes of a Targa header with no pixels behind them, which is enough for the probe.
// Sizes are stored low byte first: 320 is 0x0140 and becomes 40 01. The colour map description and
// the image origin stay zero.
std::vector<uint8_t> targa_header(int id_length, int colour_map, int kind, int width, int height, int depth,
                                  int descriptor)
{
    return {uint8_t(id_length), uint8_t(colour_map), uint8_t(kind), 0, 0, 0, 0, 0, 0, 0, 0, 0,
            uint8_t(width & 0xFF), uint8_t(width >> 8), uint8_t(height & 0xFF), uint8_t(height >> 8),
            uint8_t(depth), uint8_t(descriptor)};
}

// Builds the 32 header bytes: the magic text, zeros, and the size high byte first from offset 8. A
// width of 300 is 0x012C and becomes 01 2C, the reverse of the Targa order.
std::vector<uint8_t> hsi_header(int width, int height)
{
    std::vector<uint8_t> header = bytes_of("mhwanh");
    header.resize(32, 0);
    header[8] = uint8_t(width >> 8), header[9] = uint8_t(width & 0xFF);
    header[10] = uint8_t(height >> 8), header[11] = uint8_t(height & 0xFF);
    return header;
}

// A PNG signature and header chunk; the probe reads no further.
std::vector<uint8_t> png_header(uint32_t width, uint32_t height, int depth, int colour_type)
{
    // The eight signature bytes are followed by the chunk length, 13, and the chunk type. The
    // length covers only the data: two sizes of four bytes and five single bytes.
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(uint8_t(v >> shift));
    }
    // After depth and colour type come the compression, filter and interlace methods, where 0 is
    // the standard choice and means no interlacing.
    file.insert(file.end(), {uint8_t(depth), uint8_t(colour_type), 0, 0, 0});
    uint32_t crc = 0xFFFFFFFFu;  // over the chunk type and data
    // Starts at 12 to leave out the signature and the length field, which the PNG checksum does
    // not cover. With a correct checksum, a bad depth is the only fault in its test case.
    for (size_t i = 12; i < file.size(); ++i) {
        crc ^= file[i];
        // Handles one bit at a time, lowest first. The subtraction gives a mask of all ones when
        // the low bit is set and zero otherwise, so the polynomial is applied only when a 1 is
        // shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(uint8_t(crc >> shift));
    return file;
}

// The printed text and the failure are checked separately, and a case can have both when the fault
// is found after the size line has been printed. A %s in the failure stands for the path, known
// only at run time. Width and height are the sizes after any quarter resolution halving and are
// compared only for accepted files.
struct probe_case {
    const char* name;
    std::vector<uint8_t> file;
    bool quarter;
    std::string printed;  // at verbosity 1
    std::string failure;  // empty: accepted
    int width = 0, height = 0;
};

// GoogleTest finds this by argument lookup and shows the name of the case instead of a dump of the
// struct.
void PrintTo(const probe_case& c, std::ostream* out)
{
    *out << c.name;
}

class ProbeCases : public ::testing::TestWithParam<probe_case> {};

TEST_P(ProbeCases, ReportsKindAndSizeOrTheFault)
{
    const probe_case& c = GetParam();
    testing::scratch_dir dir;
    testing::write_file(dir.file("image"), c.file);
    // Tests whether the expected message begins with these words, since a search from the back
    // limited to position 0 can match only there. The case then probes a name that was never
    // written. This separates missing_file from empty_file, whose contents are both empty.
    const bool absent = c.failure.rfind("Couldn't open", 0) == 0;
    const std::string path = dir.file(absent ? "absent" : "image");
    coding_params params;
    std::string failure;
    ::testing::internal::CaptureStdout();
    // The exception has to be caught here so that the captured output is always fetched below.
    // Otherwise the capture would stay open and the next case could not start its own.
    try {
        probe_first_image(path, c.quarter, 1, params);
    } catch (const fatal_exit& exit) {
        failure = exit.message;
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    std::string expected_failure = c.failure;
    // Puts the real path in place of the first %s. Messages without one are compared as they
    // stand.
    if (const size_t at = expected_failure.find("%s"); at != std::string::npos) expected_failure.replace(at, 2, path);
    EXPECT_EQ(failure, expected_failure);
    EXPECT_EQ(printed, c.printed);
    if (c.failure.empty()) {
        EXPECT_EQ(params.horizontal_size, c.width);
        EXPECT_EQ(params.vertical_size, c.height);
    }
}

// The %s in these two texts is no printf format here: the test above replaces it with the path.
const std::string short_header = "image file %s is shorter than its header\n";
const std::string unreadable_ppm = "cannot read width, height and maximum value from the PPM header of %s\n";

// The printed column fixes the order of the checks. An odd size under quarter resolution fails
// before anything is printed, but a size out of range fails after both lines, as with 4096 or 0.
// The limit applies to the halved size: 8190 becomes 4095 and passes, while 8192 becomes 4096 and
// fails. A PPM number too large for an int is held at 2147483647 and then refused as a size. The
// short files are one byte below the 18 of Targa and the 32 of HSI.
INSTANTIATE_TEST_SUITE_P(
    Headers, ProbeCases,
    ::testing::Values(
        probe_case{"hsi", hsi_header(300, 200), false, "Image type: HSIRAW\nImage size: 300x200\n", "", 300, 200},
        probe_case{"ppm", bytes_of("P6\n640 480\n255\n"), false, "Image type: PPM\nImage size: 640x480\n", "", 640, 480},
        probe_case{"ppm_with_comments", bytes_of("P6 # made by a tool\n#another line\n 64\t# w\n48 #h\n255\n"), false,
                   "Image type: PPM\nImage size: 64x48\n", "", 64, 48},
        probe_case{"ppm_header_beyond_128_bytes", bytes_of("P6\n#" + std::string(200, 'c') + "\n8 9 255\n"), false,
                   "Image type: PPM\nImage size: 8x9\n", "", 8, 9},
        probe_case{"targa16", targa_header(0, 0, 2, 320, 240, 16, 0), false, "Image type: TGA16\nImage size: 320x240\n", "", 320, 240},
        probe_case{"targa15", targa_header(0, 0, 2, 7, 5, 15, 0x20), false, "Image type: TGA16\nImage size: 7x5\n", "", 7, 5},
        probe_case{"targa24", targa_header(0, 0, 2, 4095, 4095, 24, 0), false, "Image type: TGA24\nImage size: 4095x4095\n", "", 4095, 4095},
        probe_case{"quarter_halves_640x480", bytes_of("P6 640 480 255 "), true, "Image type: PPM\nImage size: 320x240\n", "", 320, 240},
        probe_case{"quarter_rejects_odd_width", bytes_of("P6 641 480 255 "), true, "", "quarter resolution requires even frame size"},
        probe_case{"quarter_rejects_odd_height", targa_header(0, 0, 2, 640, 481, 24, 0), true, "", "quarter resolution requires even frame size"},
        probe_case{"quarter_allows_8190", targa_header(0, 0, 2, 8190, 2, 24, 0), true, "Image type: TGA24\nImage size: 4095x1\n", "", 4095, 1},
        probe_case{"png_header_without_image_data", png_header(640, 480, 16, 6), false,
                   "Image type: PNG\nImage size: 640x480\n", "cannot decode the PNG image data of %s\n"},
        probe_case{"png_quarter_8192_is_too_wide", png_header(8192, 2, 8, 0), true,
                   "Image type: PNG\nImage size: 4096x1\n", "Error reading image size\n"},
        probe_case{"png_bad_depth", png_header(8, 8, 3, 2), false, "", "cannot read the PNG header of %s\n"},
        probe_case{"png_cut_header", [] { auto h = png_header(8, 8, 8, 2); h.resize(20); return h; }(), false, "",
                   "cannot read the PNG header of %s\n"},
        probe_case{"missing_file", {}, false, "", "Couldn't open %s\n"},
        probe_case{"pgm_p5", bytes_of("P5 8 8 255\n"), false, "", "unsupported PBMPLUS type (not PPM raw)"},
        probe_case{"lone_p", bytes_of("P"), false, "", "unsupported PBMPLUS type (not PPM raw)"},
        probe_case{"ppm_depth_65535", bytes_of("P6 8 8 65535\n"), false, "", "depth <> 255 not supported"},
        probe_case{"ppm_numbers_missing", bytes_of("P6 8 8"), false, "", unreadable_ppm},
        probe_case{"ppm_number_not_decimal", bytes_of("P6 8x8 255\n"), false, "", unreadable_ppm},
        probe_case{"ppm_comment_to_end_of_file", bytes_of("P6 8 # 8 255\n"), false, "", unreadable_ppm},
        probe_case{"ppm_huge_number", bytes_of("P6 99999999999999999999 8 255\n"), false,
                   "Image type: PPM\nImage size: 2147483647x8\n", "Error reading image size\n"},
        probe_case{"ppm_negative_size", bytes_of("P6 -8 8 255\n"), false, "Image type: PPM\nImage size: -8x8\n", "Error reading image size\n"},
        probe_case{"run_length_targa", targa_header(0, 0, 10, 8, 8, 24, 0), false, "", "unsupported Targa variant"},
        probe_case{"colour_mapped_targa", targa_header(0, 1, 2, 8, 8, 24, 0), false, "", "unsupported Targa variant"},
        probe_case{"targa32", targa_header(0, 0, 2, 8, 8, 32, 0), false, "", "16 and 24 bit Targa only"},
        probe_case{"width_4096_after_size_line", targa_header(0, 0, 2, 4096, 8, 24, 0), false,
                   "Image type: TGA24\nImage size: 4096x8\n", "Error reading image size\n"},
        probe_case{"height_0", hsi_header(8, 0), false, "Image type: HSIRAW\nImage size: 8x0\n", "Error reading image size\n"},
        probe_case{"empty_file", {}, false, "", short_header},
        probe_case{"targa_of_17_bytes", std::vector<uint8_t>(17, 0), false, "", short_header},
        probe_case{"hsi_of_31_bytes", [] { auto h = hsi_header(8, 8); h.pop_back(); return h; }(), false, "", short_header}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the quiet setting, since the table above always probes at verbosity 1. It also checks the
// returned format: a PPM is stored from the top row down.
TEST(ProbeOutput, NothingIsPrintedAtVerbosityZero)
{
    testing::scratch_dir dir;
    testing::write_file(dir.file("p.ppm"), bytes_of("P6 8 8 255\n"));
    coding_params params;
    ::testing::internal::CaptureStdout();
    const image_format format = probe_first_image(dir.file("p.ppm"), false, 0, params);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(format.image_type, image_type_ppm);
    EXPECT_EQ(format.bottom_up, 0);
}

TEST(ProbeRowOrder, TargaDescriptorBit5SelectsTopDown)
{
    testing::scratch_dir dir;
    coding_params params;
    // Only 0x20 may decide the row order. 0x28 adds another bit to it and stays top-down, while
    // 0x10 sets just the neighbouring bit and stays bottom-up.
    for (const int descriptor : {0x00, 0x20, 0x28, 0x10}) {
        testing::write_file(dir.file("t.tga"), targa_header(0, 0, 2, 8, 8, 24, descriptor));
        EXPECT_EQ(probe_first_image(dir.file("t.tga"), false, 0, params).bottom_up, (descriptor & 0x20) ? 0 : 1)
            << descriptor;
    }
}

TEST(TargaUnpacking, FiveBitValuesBecomeEightVPlusFour)
{
    struct word_case {
        int word;
        uint8_t r, g, b;
    };
    // The result 8v + 4 is the middle of the eight byte values that share the same top five bits,
    // so 0 becomes 4 and 31 becomes 252. The fifth word is 0x0443: its fields 1, 2 and 3 become
    // 12, 20 and 28. Three different values also reveal swapped red and blue.
    const word_case cases[] = {
        {0x7FFF, 252, 252, 252}, {0xFFFF, 252, 252, 252},  // bit 15 is ignored
        {0x0000, 4, 4, 4},       {0x8000, 4, 4, 4},
        {1 << 10 | 2 << 5 | 3, 12, 20, 28},                // red 1, green 2, blue 3
        {0x03E0, 4, 252, 4},                               // green spans both bytes
    };
    for (const word_case& c : cases) {
        // The word is stored low byte first. For 0x03E0 the bytes are E0 and 03, so three bits of
        // green come from the first and two from the second.
        const uint8_t file_row[4] = {uint8_t(c.word & 0xFF), uint8_t(c.word >> 8), 0, 0};
        uint8_t rgb[3] = {};
        unpack_row(image_type_targa16, file_row, 1, 1, rgb);
        EXPECT_EQ(rgb[0], c.r) << std::hex << c.word;
        EXPECT_EQ(rgb[1], c.g) << std::hex << c.word;
        EXPECT_EQ(rgb[2], c.b) << std::hex << c.word;
    }
}

// Damaged files: whatever the probe accepts is then read whole; nothing may
// go wrong but a fatal message (the sanitizer build checks the memory side).
TEST(DamagedFiles, NeverFailOtherThanWithAMessage)
{
    // The fixed seed makes each run damage the files in the same way, so a failing round can be
    // repeated.
    std::mt19937 random(99);
    testing::scratch_dir dir;
    const auto rgb = random_picture(21, 18, 6);
    const std::vector<std::vector<uint8_t>> originals = {
        testing::ppm_bytes(21, 18, rgb), testing::hsi_bytes(21, 18, rgb),
        testing::targa_bytes(21, 18, rgb, 24, false, 7), testing::targa_bytes(21, 18, rgb, 16, true)};
    int accepted = 0;
    for (int round = 0; round < 400; ++round) {
        // The remainder of the round picks one of the four originals, and the quotient below picks
        // the kind of damage. Sixteen rounds cover each pairing once, so 400 rounds cover it 25
        // times.
        std::vector<uint8_t> file = originals[static_cast<size_t>(round) % originals.size()];
        switch (round / 4 % 4) {
        // The added 1 lets the length range from zero up to the full file, so an empty file and an
        // undamaged one can both occur.
        case 0: file.resize(random() % (file.size() + 1)); break;  // truncated anywhere
        case 1:  // header bytes damaged
            // The index stays below the file size even for files under 40 bytes. Where the header
            // is shorter than that, as with Targa, some hits land in the data behind it.
            for (int k = 0; k < 3; ++k) file[random() % std::min<size_t>(file.size(), 40)] = uint8_t(random());
            break;
        case 2:  // junk behind a valid magic
            // Starts at 2 so that the first two bytes survive. For the PPM that is the whole P6
            // mark, so the junk gets past the check of the kind and reaches the reading of the
            // numbers.
            for (size_t k = 2; k < file.size(); ++k) file[k] = uint8_t(random());
            break;
        default:  // junk of random length
            file.resize(random() % 300);
            // Spaces are made frequent because the PPM header separates its numbers by white
            // space. Even rounds then receive the P6 mark, if the file is long enough, and odd
            // rounds keep random first bytes.
            for (auto& value : file) value = uint8_t(random() % 4 == 0 ? ' ' : random());
            if (!file.empty() && round % 2 == 0) file[0] = 'P';
            if (file.size() > 1 && round % 2 == 0) file[1] = '6';
            break;
        }
        testing::write_file(dir.file("f"), file);
        // The same damaged file goes through both settings, since quarter resolution adds the even
        // size check and halves the size.
        for (const bool quarter : {false, true}) {
            try {
                // Only small sizes are loaded; a 4095x4095 header of junk would just take long.
                coding_params params;
                probe_first_image(dir.file("f"), quarter, 0, params);
                // Skips the loading but not the probe, whose handling of the damaged header has
                // been exercised by then. Skipped files are not counted as accepted.
                if (params.horizontal_size > 256 || params.vertical_size > 256) continue;
                load_picture(dir.file("f"), quarter);
                // Reached only when both the probe and the full load ended without a fatal
                // message.
                ++accepted;
            } catch (const fatal_exit& exit) {
                EXPECT_FALSE(exit.message.empty());
            }
        }
    }
    // Keeps the test from passing when nearly everything is refused at the probe. Of the 800
    // attempts, more than 50 must have read a whole picture.
    EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace kavel::input
