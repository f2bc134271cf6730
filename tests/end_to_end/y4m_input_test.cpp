// y4m input: 4:2:0 of every siting, 4:4:4 and mono give the stream of PPM frames
// with the same pels after the colour conversion; a pipe writes the bytes of the
// file; the F field, the frame list on standard input, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernels/colour_conversion.h"
#include "kernels/kernel_sets.h"
#include "support/image_files.h"
#include "support/test_support.h"
#include "vbv_check.h"

namespace kavel::testing {
namespace {

// An I, a B and a P entry, so that a job of a few frames meets all three picture types and has to
// code a B picture after the later picture it refers to.
const std::string ibp_scheme = "I 3\nB 4 1 0 1 0\nP 4 1 0\n";

// R, G, B of a moving pattern; grey when mono.
std::vector<uint8_t> pattern(int width, int height, int frame, bool grey)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(3 * width * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < 3; ++k) {
                // The product is unsigned and wraps at 32 bits; its top byte is the sample. In
                // frame 0 the pel at x = 1, y = 1 has the factors 16, 47 and 78, which give R 227,
                // G 12 and B 52. Without the k term all three factors are 16, and the pel is grey.
                const unsigned wave = static_cast<unsigned>((x * 5 + y * 11 + (grey ? 0 : k * 31) + frame * 3) * 2654435761u);
                // White is tested before black, so the pel at 0, 0 is white although its product
                // is 0 too. The rest of the first row and column is black except at every ninth
                // pel. These full black and white pels stay in place from frame to frame; only the
                // wave between them changes.
                rgb[3 * (static_cast<size_t>(y) * width + x) + k] =
                    (x + y) % 9 == 0 ? 255 : (x * y) % 13 == 0 ? 0 : static_cast<uint8_t>(wave >> 24);
            }
        }
    }
    return rgb;
}

// The y4m planes whose coding equals that of the PPM pels: Y, U + 128, V + 128
// per pel for 4:4:4; for 4:2:0 the chrominance the RGB path forms, the odd last
// column a copy of the one before it (the RGB path does not use that pel's colour).
std::vector<uint8_t> y4m_frame(const std::vector<uint8_t>& rgb, int width, int height, const std::string& chroma)
{
    std::vector<uint8_t> luma(static_cast<size_t>(width * height));
    std::vector<uint8_t> planes[2];
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = rgb.data() + 3 * (static_cast<size_t>(y) * width + x);
            // u and v are centred on zero, hence the 128 added before they are stored as bytes.
            const kernels::ycbcr c = kernels::rgb_to_ycbcr(p[0], p[1], p[2]);
            luma[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(c.y);
            if (chroma == "444") {
                planes[0].push_back(static_cast<uint8_t>(c.u + 128));
                planes[1].push_back(static_cast<uint8_t>(c.v + 128));
            }
        }
    }
    // rfind from position 0 is a test for the prefix, so the three 4:2:0 names and the missing C
    // field give the same planes whatever their siting. "mono" matches neither branch and leaves
    // both chrominance planes empty: the function then returns the luminance alone.
    if (chroma.rfind("420", 0) == 0 || chroma.empty()) {
        // Rounded up, so that an odd width keeps a chrominance sample for its last column: 19 for
        // a width of 37.
        const int chroma_width = (width + 1) / 2;
        std::vector<uint8_t> line_y(static_cast<size_t>(width)), cb(static_cast<size_t>(chroma_width)),
            cr(static_cast<size_t>(chroma_width));
        for (int y = 0; y < height; y += 2) {
            // Both lines of a pair go through the same cb and cr buffers, the flag telling the
            // kernel which of the two it has. At an odd height the last pair has one line: with 23
            // lines, y = 22 makes only the first call. The luminance written to line_y is not
            // used, since luma is already complete.
            for (int i = 0; i < 2 && y + i < height; ++i) {
                kernels::convert_line_plain(rgb.data() + 3 * static_cast<size_t>((y + i) * width), width, i == 1,
                                           line_y.data(), cb.data(), cr.data());
            }
            // For a width of 37 sample 18 becomes a copy of sample 17. An odd width has to be at
            // least 3, or there is no sample to copy from.
            if (width % 2 != 0) cb[chroma_width - 1] = cb[chroma_width - 2], cr[chroma_width - 1] = cr[chroma_width - 2];
            planes[0].insert(planes[0].end(), cb.begin(), cb.end());
            planes[1].insert(planes[1].end(), cr.begin(), cr.end());
        }
    }
    // A y4m frame holds its planes one after the other, Y, then U, then V, without padding between
    // lines.
    luma.insert(luma.end(), planes[0].begin(), planes[0].end());
    luma.insert(luma.end(), planes[1].begin(), planes[1].end());
    return luma;
}

// The C field is left out when chroma is empty, which a reader has to take as 4:2:0. The X field
// at the end is a comment that the reader has to pass over, so every stream made here tests that
// as well.
std::string y4m_header(int width, int height, const std::string& chroma, const std::string& rate = "25:1")
{
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" + rate + " It A1:1" +
           (chroma.empty() ? "" : " C" + chroma) + " XCOMMENT=made\n";
}

// One colour space. The name becomes the end of the test's name, where GoogleTest accepts only
// letters, digits and underscores.
struct kind_case {
    const char* name;
    const char* chroma;  // the C field; empty: none, which means 4:2:0
};

class Y4mKinds : public ::testing::TestWithParam<kind_case> {};

// Each job codes the same five pictures three times: from PPM files, from a y4m file and from that
// file on standard input. Comparing file with PPM and pipe with file makes all three streams equal
// byte for byte, so any difference in reading, conversion or look-ahead shows.
TEST_P(Y4mKinds, GiveTheStreamOfThePpmPelsAndThePipeTheBytesOfTheFile)
{
    const std::string chroma = GetParam().chroma;
    struct job {
        int width, height;
        const char* option;
    };
    // Quarter resolution keeps the RGB path's pel choice only where the chrominance is not subsampled already.
    std::vector<job> jobs = {{37, 23, "-"}};
    // This job has an even size because -q refuses an odd one, while the job above is odd in both
    // directions to reach the edge cases of the chrominance.
    if (chroma == "444" || chroma == "mono") jobs.push_back({38, 22, "-q"});
    for (const job& j : jobs) {
        scratch_dir dir;
        std::string stream = y4m_header(j.width, j.height, chroma);
        std::string list;
        for (int f = 0; f < 5; ++f) {
            const std::vector<uint8_t> rgb = pattern(j.width, j.height, f, chroma == "mono");
            const std::string name = "f" + std::to_string(f) + ".ppm";
            write_ppm(dir.file(name), j.width, j.height, rgb);
            list += name + "\n";
            std::vector<uint8_t> planes = y4m_frame(rgb, j.width, j.height, chroma);
            // A mono frame is its luminance alone; a byte more would be taken for the start of the
            // next frame marker.
            if (chroma == "mono") planes.resize(static_cast<size_t>(j.width * j.height));
            // One marker carries a parameter, which has to be skipped up to the line feed without
            // changing the picture.
            stream += f == 2 ? "FRAME Ib\n" : "FRAME\n";
            stream.append(planes.begin(), planes.end());
        }
        write_file(dir.file("frames.txt"), list);
        write_file(dir.file("in.y4m"), stream);
        write_file(dir.file("s.ctl"), ibp_scheme);
        const auto ppm = run_kavel({"-v1", j.option, "s.ctl", "frames.txt", "ppm.mpg"}, dir.path().string());
        const auto file = run_kavel({"-v1", j.option, "s.ctl", "in.y4m", "file.mpg"}, dir.path().string());
        // The last argument names the file that the program gets as standard input, and "-" as
        // input tells it to read from there.
        const auto pipe = run_kavel({"-v1", j.option, "s.ctl", "-", "pipe.mpg"}, dir.path().string(), dir.file("in.y4m"));
        ASSERT_EQ(ppm.exit_status, 0) << ppm.err;
        ASSERT_EQ(file.exit_status, 0) << file.err;
        ASSERT_EQ(pipe.exit_status, 0) << pipe.err;
        EXPECT_EQ(read_file(dir.file("file.mpg")), read_file(dir.file("ppm.mpg"))) << j.option;
        EXPECT_EQ(read_file(dir.file("pipe.mpg")), read_file(dir.file("file.mpg"))) << j.option;

        // The console lines: only the type and the frame count line differ.
        std::string expected = ppm.out;
        // The lengths 15 and 17 are those of the texts searched for. If such a text is missing
        // from the PPM job's output, find gives npos and replace throws, which fails the test.
        expected.replace(expected.find("Image type: PPM"), 15, "Image type: Y4M");
        // The text from "total encoding" on is left out of the comparison.
        EXPECT_EQ(file.out.substr(0, file.out.find("total encoding")), expected.substr(0, expected.find("total encoding")));
        expected.replace(expected.find("Encoding 5 frames"), 17, "Encoding the frames of standard input, to its end");
        EXPECT_EQ(pipe.out.substr(0, pipe.out.find("total encoding")), expected.substr(0, expected.find("total encoding")));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAcceptedColourSpace, Y4mKinds,
                         ::testing::Values(kind_case{"c420jpeg", "420jpeg"}, kind_case{"c420mpeg2", "420mpeg2"},
                                           kind_case{"c420paldv", "420paldv"}, kind_case{"no_c_field", ""},
                                           kind_case{"c444", "444"}, kind_case{"mono", "mono"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares only file and pipe. With -q the chrominance of a 4:2:0 stream does not come from the
// same pels as on the RGB path, so a PPM job would not give the same bytes.
TEST(Y4mQuarterResolution, PipeWritesTheBytesOfTheFileFor420)
{
    scratch_dir dir;
    std::string stream = y4m_header(36, 20, "420jpeg");
    for (int f = 0; f < 4; ++f) {
        const std::vector<uint8_t> planes = y4m_frame(pattern(36, 20, f, false), 36, 20, "420jpeg");
        stream += "FRAME\n" + std::string(planes.begin(), planes.end());
    }
    write_file(dir.file("in.y4m"), stream);
    write_file(dir.file("s.ctl"), ibp_scheme);
    const auto file = run_kavel({"-q", "s.ctl", "in.y4m", "file.mpg"}, dir.path().string());
    const auto pipe = run_kavel({"-q", "s.ctl", "-", "pipe.mpg"}, dir.path().string(), dir.file("in.y4m"));
    ASSERT_EQ(file.exit_status, 0) << file.err;
    ASSERT_EQ(pipe.exit_status, 0) << pipe.err;
    EXPECT_EQ(read_file(dir.file("pipe.mpg")), read_file(dir.file("file.mpg")));
    // Without this, two streams that are both empty would pass as equal.
    EXPECT_GT(read_file(dir.file("file.mpg")).size(), 100u);
}

// Under a constant rate the plan looks two groups ahead, so the pipe reads that far
// ahead and writes the bytes of the file: at every length around the end of a group
// (a single frame, ending on B entries, just after an I picture, a group and one more),
// with the constrained parameters decided by the pictures coded (the B entry beyond
// f_code 4 of the second scheme is first used by frame 1).
TEST(Y4mConstantRate, PipeWritesTheBytesOfTheFile)
{
    const std::string group =
        "B 16 0 0 0 0\nB 16 0 0 0 0\nI 5\nB 16 0 0 0 0\nB 16 0 0 0 0\nP 10 0 0\nP 10 0 0\n";
    // The B entry is the second one. With two frames no later picture follows it and the flag is
    // still expected to be 1; from three frames on a P picture follows, the B entry's vectors
    // count, and the flag is expected to be 0.
    const std::string long_b = "I 5\nB 16 4 0 4 0\nP 10 1 0\n";
    struct length_case {
        // Points to one of the two strings above, which outlive the table.
        const std::string* scheme;
        int frames;
        int constrained;
    };
    const length_case cases[] = {{&group, 1, 1},  {&group, 2, 1},   {&group, 6, 1},   {&group, 8, 1},
                                 {&group, 9, 1},  {&group, 10, 1},  {&group, 16, 1},  {&long_b, 1, 1},
                                 {&long_b, 2, 1}, {&long_b, 3, 0},  {&long_b, 8, 0}};
    for (const length_case& c : cases) {
        // The first twelve characters are enough to tell the two schemes apart in a failure
        // message.
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + c.scheme->substr(0, 12));
        scratch_dir dir;
        std::string stream = y4m_header(48, 32, "420jpeg");
        // 48 x 32 luminance bytes and two chrominance planes of a quarter of that each, 2,304
        // bytes in all.
        std::vector<uint8_t> planes(48 * 32 * 3 / 2);
        for (int f = 0; f < c.frames; ++f) {
            for (size_t i = 0; i < planes.size(); ++i) {
                const int x = static_cast<int>(i % 48), y = static_cast<int>(i / 48);
                // A ramp that moves two pels per frame plus a texture that changes with the frame,
                // so the pictures differ and cost bits. The cast keeps the low eight bits: in
                // frame 1 the last pel, x = 47 and y = 31, is 245 + 15 * 7 = 350, stored as 94.
                // All bytes from 1,536 on are chrominance, and 128 makes them colourless.
                planes[i] = i < 48 * 32 ? static_cast<uint8_t>((x + 2 * f) * 5 + ((x * y + 3 * f) % 17) * 7) : 128;
            }
            stream += "FRAME\n" + std::string(planes.begin(), planes.end());
        }
        write_file(dir.file("in.y4m"), stream);
        write_file(dir.file("s.ctl"), *c.scheme);
        const auto file = run_kavel({"-b120", "s.ctl", "in.y4m", "file.mpg"}, dir.path().string());
        const auto pipe = run_kavel({"-b120", "s.ctl", "-", "pipe.mpg"}, dir.path().string(), dir.file("in.y4m"));
        ASSERT_EQ(file.exit_status, 0) << file.err;
        ASSERT_EQ(pipe.exit_status, 0) << pipe.err;
        const auto bytes = read_file(dir.file("pipe.mpg"));
        EXPECT_EQ(bytes, read_file(dir.file("file.mpg")));
        // Equal bytes alone would not show a plan that is wrong in both jobs, so the buffer is
        // also replayed from the stream itself. One replay serves for both, as the file's bytes
        // are compared just above.
        const vbv_report report = check_vbv(bytes);
        EXPECT_EQ(report.pictures.size(), static_cast<size_t>(c.frames));
        EXPECT_EQ(report.first_problem, "");
        EXPECT_EQ(report.constrained_parameters_flag, c.constrained);
    }
}

// A stream header, the options of the job and what has to come of it. The header has to bring its
// own line feed, since the first frame marker is put directly behind it; err is the whole of
// standard error.
struct header_case {
    const char* name;
    std::string header;
    std::vector<std::string> options;
    int status;
    std::string err;
    // The cases that are refused give 0 here, and it is not looked at.
    int picture_rate;  // of the sequence header, when the job completes
};

class Y4mHeaders : public ::testing::TestWithParam<header_case> {};

TEST_P(Y4mHeaders, SetThePictureRateOrEndWithAMessage)
{
    const header_case& c = GetParam();
    scratch_dir dir;
    // 384 bytes, a 16x16 picture in 4:2:0 with every sample at 128, a plain grey.
    std::string frame(16 * 16 * 3 / 2, '\x80');
    write_file(dir.file("in.y4m"), c.header + "FRAME\n" + frame + "FRAME\n" + frame);
    write_file(dir.file("i.ctl"), "I 8\n");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"i.ctl", "in.y4m", "out.mpg"});
    const auto run = run_kavel(args, dir.path().string());
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.err, c.err);
    // a refusal comes before any output
    if (c.status != 0) {
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.mpg")));
    }
    if (c.status == 0) {
        const auto out = read_file(dir.file("out.mpg"));
        ASSERT_GT(out.size(), 8u);
        // Byte 7 of the sequence header has the aspect code in its upper four bits and the picture
        // rate code in the lower four.
        EXPECT_EQ(out[7] & 0xF, c.picture_rate);
    }
}

// The rate is compared as a fraction: 48:2 is 24 Hz, code 2. 2997:100 is close enough to
// 30000/1001 for code 4. 29999:1000 lies within a thousandth of both 30000/1001 and 30, and has to
// take the nearer one, 30, code 5. Rates with no such neighbour are refused, 0:0 and a rate
// without a colon too, unless -f names the rate. The refusals quote the field as it was written.
INSTANTIATE_TEST_SUITE_P(
    Cases, Y4mHeaders,
    ::testing::Values(
        header_case{"rate_25_is_the_default", "YUV4MPEG2 W16 H16 F25:1\n", {}, 0, "", 3},
        header_case{"rate_ntsc", "YUV4MPEG2 W16 H16 F30000:1001 Ip\n", {}, 0, "", 4},
        header_case{"rate_film_as_48_to_2", "YUV4MPEG2 W16 H16 F48:2\n", {}, 0, "", 2},
        header_case{"rate_59_94", "YUV4MPEG2 W16 H16 F60000:1001\n", {}, 0, "", 7},
        header_case{"option_f_wins", "YUV4MPEG2 W16 H16 F30:1\n", {"-f8"}, 0, "", 8},
        header_case{"rate_29_97_within_a_thousandth", "YUV4MPEG2 W16 H16 F2997:100\n", {}, 0, "", 4},
        header_case{"rate_30_nearest_of_two", "YUV4MPEG2 W16 H16 F29999:1000\n", {}, 0, "", 5},
        header_case{"rate_15_refused", "YUV4MPEG2 W16 H16 F15:1\n", {}, 1,
                    "y4m picture rate 15:1 is not an MPEG-1 picture rate; choose one with -fN\n", 0},
        header_case{"rate_12_refused", "YUV4MPEG2 W16 H16 F12:1\n", {"-v1"}, 1,
                    "y4m picture rate 12:1 is not an MPEG-1 picture rate; choose one with -fN\n", 0},
        header_case{"rate_10_refused", "YUV4MPEG2 W16 H16 F10:1\n", {}, 1,
                    "y4m picture rate 10:1 is not an MPEG-1 picture rate; choose one with -fN\n", 0},
        header_case{"rate_0_refused", "YUV4MPEG2 W16 H16 F0:0\n", {}, 1,
                    "y4m picture rate 0:0 is not an MPEG-1 picture rate; choose one with -fN\n", 0},
        header_case{"rate_without_fraction_refused", "YUV4MPEG2 W16 H16 F25\n", {}, 1,
                    "y4m picture rate 25 is not an MPEG-1 picture rate; choose one with -fN\n", 0},
        header_case{"rate_15_with_option_f", "YUV4MPEG2 W16 H16 F15:1\n", {"-f2"}, 0, "", 2},
        header_case{"no_rate_is_25", "YUV4MPEG2 W16 H16\n", {}, 0, "", 3},
        header_case{"c422_refused", "YUV4MPEG2 W16 H16 C422\n", {}, 1,
                    "y4m colour space C422 is not supported: only 4:2:0 (420jpeg, 420mpeg2, 420paldv), 4:4:4 (444) "
                    "and mono, 8 bits\n", 0},
        header_case{"ten_bits_refused", "YUV4MPEG2 W16 H16 C420p10\n", {}, 1,
                    "y4m colour space C420p10 is not supported: only 4:2:0 (420jpeg, 420mpeg2, 420paldv), 4:4:4 (444) "
                    "and mono, 8 bits\n", 0},
        header_case{"no_height", "YUV4MPEG2 W16 F25:1\n", {}, 1,
                    "cannot read width and height from the y4m stream header\n", 0},
        header_case{"quarter_needs_even_size", "YUV4MPEG2 W16 H15\n", {"-q"}, 1,
                    "quarter resolution requires even frame size", 0},
        header_case{"too_wide", "YUV4MPEG2 W4096 H16\n", {}, 1, "Error reading image size\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A header with nothing behind it is a refusal of its own and not a damaged frame. Reading the
// stream by name or from standard input has to give the same message.
TEST(Y4mInput, AStreamWithoutFramesEndsWithAMessage)
{
    scratch_dir dir;
    write_file(dir.file("in.y4m"), "YUV4MPEG2 W16 H16\n");
    write_file(dir.file("i.ctl"), "I 8\n");
    for (const std::string infile : {"in.y4m", "-"}) {
        const auto run = run_kavel({"i.ctl", infile, "out.mpg"}, dir.path().string(), dir.file("in.y4m"));
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err, "the y4m stream holds no frame\n");
    }
}

// A stream that ends inside a frame's data, by 100 bytes or by its very last
// one: the frame is damaged, its missing bytes read as white, the stream is
// complete, the pipe says what the file says.
TEST(Y4mInput, AFrameCutShortIsDamaged)
{
    // A frame is 384 bytes, the last 128 of them chrominance in two planes of 64. 100 missing
    // bytes take all of V and 36 bytes of U; one missing byte tests the very edge of the length
    // check.
    for (const long missing : {100L, 1L}) {
        scratch_dir dir;
        std::string stream = y4m_header(16, 16, "");
        for (int f = 0; f < 3; ++f) {
            const std::vector<uint8_t> planes = y4m_frame(pattern(16, 16, f, false), 16, 16, "420jpeg");
            stream.append("FRAME\n");
            // Only the last frame is cut, so the two before it are whole and the end of the stream
            // falls inside picture data, not inside a marker.
            stream.append(planes.begin(), planes.end() - (f == 2 ? missing : 0));
        }
        write_file(dir.file("cut.y4m"), stream);
        write_file(dir.file("s.ctl"), ibp_scheme);
        const auto file = run_kavel({"s.ctl", "cut.y4m", "file.mpg"}, dir.path().string());
        const auto pipe = run_kavel({"s.ctl", "-", "pipe.mpg"}, dir.path().string(), dir.file("cut.y4m"));
        EXPECT_EQ(file.exit_status, 1) << missing;
        // Frames are numbered from 0 in the message, so the third one is frame 2.
        EXPECT_EQ(file.err, "frame 2 of the y4m stream: shorter than the picture\n1 damaged frames\n") << missing;
        EXPECT_EQ(pipe.exit_status, 1) << missing;
        EXPECT_EQ(pipe.err, file.err) << missing;
        EXPECT_EQ(read_file(dir.file("pipe.mpg")), read_file(dir.file("file.mpg"))) << missing;
        const auto decoded = run_program("/bin/sh", {"-c", "ffprobe -v error -err_detect explode -count_frames "
                                                           "-show_entries stream=nb_read_frames -of csv=p=0 file.mpg"},
                                         dir.path().string());
        // All three pictures have to decode without an error: the damaged frame is reported, but
        // still coded.
        EXPECT_EQ(decoded.out, "3\n") << decoded.err << missing;
    }
}

// A stream of whole frames followed by bytes that are not a whole frame. The damage is appended as
// it stands, so it has to include any marker or line feed it needs.
struct damaged_stream_case {
    const char* name;
    int frames_before;   // complete frames before the damage
    std::string damage;  // what follows them
    std::string err;
};

// GoogleTest finds this function by its name and prints the case's name with it, in place of a
// dump of the struct's bytes.
void PrintTo(const damaged_stream_case& c, std::ostream* out) { *out << c.name; }

// Fixed start value and unsigned arithmetic, so the same bytes come out on every run and platform.
// The top byte is taken because the low bits of such a generator repeat after a short period. The
// first byte is 5, so the junk cannot pass for the F of a frame marker.
std::string junk(size_t length)
{
    std::string bytes(length, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The two ways a marker can fail: the stream ends before the line feed that closes it, or the
// bytes there are not a marker at all.
const std::string cut_header = "the stream ends inside its frame header";
const std::string damaged_header = "its frame header is damaged";

class Y4mDamagedStreams : public ::testing::TestWithParam<damaged_stream_case> {};

// Whatever follows the last complete frame and is not the end of the stream is
// damage: it is named, the frames before it are coded as the stream of those
// frames alone, and the job ends with status 1; a pipe says what the file says.
TEST_P(Y4mDamagedStreams, CodeTheFramesBeforeTheDamageAndFail)
{
    const damaged_stream_case& c = GetParam();
    scratch_dir dir;
    std::string whole = y4m_header(16, 16, "");
    for (int f = 0; f < c.frames_before; ++f) {
        const std::vector<uint8_t> planes = y4m_frame(pattern(16, 16, f, false), 16, 16, "420jpeg");
        whole.append("FRAME\n");
        whole.append(planes.begin(), planes.end());
    }
    write_file(dir.file("whole.y4m"), whole);
    // Both files start with the same bytes, so any difference between their coded streams comes
    // from the damage.
    write_file(dir.file("damaged.y4m"), whole + c.damage);
    write_file(dir.file("s.ctl"), ibp_scheme);
    const auto file = run_kavel({"s.ctl", "damaged.y4m", "file.mpg"}, dir.path().string());
    const auto pipe = run_kavel({"s.ctl", "-", "pipe.mpg"}, dir.path().string(), dir.file("damaged.y4m"));
    EXPECT_EQ(file.exit_status, 1);
    EXPECT_EQ(file.err, c.err);
    EXPECT_EQ(pipe.exit_status, 1);
    EXPECT_EQ(pipe.err, c.err);
    // With no frame before the damage there must be no output file. The comparison below is
    // skipped because whole.y4m is then a header without frames, which is refused as well.
    if (c.frames_before == 0) {
        EXPECT_FALSE(std::filesystem::exists(dir.file("file.mpg")));
        return;
    }
    const auto clean = run_kavel({"s.ctl", "whole.y4m", "whole.mpg"}, dir.path().string());
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    // The comparison is made inside EXPECT_TRUE, so a failure does not print the contents of both
    // streams.
    EXPECT_TRUE(read_file(dir.file("file.mpg")) == read_file(dir.file("whole.mpg")));
    EXPECT_TRUE(read_file(dir.file("pipe.mpg")) == read_file(dir.file("whole.mpg")));
    const auto decoded = run_program("/bin/sh", {"-c", "ffprobe -v error -err_detect explode -count_frames "
                                                       "-show_entries stream=nb_read_frames -of csv=p=0 file.mpg"},
                                     dir.path().string());
    // The frame that was damaged is not coded: four whole frames before it give four pictures, not
    // five.
    EXPECT_EQ(decoded.out, std::to_string(c.frames_before) + "\n") << decoded.err;
}

std::vector<damaged_stream_case> damaged_stream_cases()
{
    std::vector<damaged_stream_case> cases;
    // A case keeps only a pointer to its name, so the names must outlast this function; string
    // literals do.
    static const char* const cut_names[] = {"cut_1_byte_into_a_marker", "cut_2_bytes_into_a_marker",
                                            "cut_3_bytes_into_a_marker", "cut_4_bytes_into_a_marker",
                                            "cut_5_bytes_into_a_marker"};
    // From "F" up to "FRAME", the last of which is the whole word and lacks only its line feed.
    // Four whole frames come first, so the damaged one is number 4.
    for (size_t n = 1; n <= 5; ++n) {
        cases.push_back({cut_names[n - 1], 4, std::string("FRAME").substr(0, n),
                         "frame 4 of the y4m stream: " + cut_header + "\n1 damaged frames\n"});
    }
    // A carriage return alone does not end the marker; the line feed has to follow.
    cases.push_back({"cut_before_the_line_feed", 4, "FRAME\r",
                     "frame 4 of the y4m stream: " + cut_header + "\n1 damaged frames\n"});
    cases.push_back({"cut_in_frame_parameters", 4, "FRAME Ip XA",
                     "frame 4 of the y4m stream: " + cut_header + "\n1 damaged frames\n"});
    // 200 KiB, far more than the 384 bytes of a frame, and still counted as one damaged frame: the
    // reader does not go on to look for another marker.
    cases.push_back({"junk_after_frame_4", 4, junk(200 * 1024),
                     "frame 4 of the y4m stream: " + damaged_header + "\n1 damaged frames\n"});
    // One wrong letter in front of a frame's full 384 bytes, so only a comparison of the whole
    // marker finds it.
    cases.push_back({"framx_marker", 5, "FRAMX\n" + std::string(384, '\x80'),
                     "frame 5 of the y4m stream: " + damaged_header + "\n1 damaged frames\n"});
    cases.push_back({"blank_line", 3, "\n", "frame 3 of the y4m stream: " + damaged_header + "\n1 damaged frames\n"});
    // No frame was coded here, and the line with the count of damaged frames is not expected.
    cases.push_back({"first_marker_damaged", 0, "FRAMX\n" + std::string(384, '\x80'),
                     "frame 0 of the y4m stream: " + damaged_header + "\n"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Y4mDamagedStreams, ::testing::ValuesIn(damaged_stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Header lines may end with CR LF, as some writers make them: read as with LF.
TEST(Y4mInput, HeaderLinesEndingWithCarriageReturnAreRead)
{
    scratch_dir dir;
    // the colour space last, where the carriage return would cling to it
    std::string lf = "YUV4MPEG2 W16 H16 F30:1 C420jpeg\n";
    // The C field comes last here, unlike in y4m_header, whose comment field would stand between
    // it and the line end.
    std::string crlf = "YUV4MPEG2 W16 H16 F30:1 C420jpeg\r\n";
    for (int f = 0; f < 4; ++f) {
        const std::vector<uint8_t> planes = y4m_frame(pattern(16, 16, f, false), 16, 16, "420jpeg");
        lf.append("FRAME\n");
        lf.append(planes.begin(), planes.end());
        // Even frames have a bare marker and odd ones a parameter before the carriage return, so
        // both endings are read. The picture data is the same as in the other stream, and the
        // coded bytes have to be equal.
        crlf.append(f % 2 == 0 ? "FRAME\r\n" : "FRAME Ip\r\n");
        crlf.append(planes.begin(), planes.end());
    }
    write_file(dir.file("lf.y4m"), lf);
    write_file(dir.file("crlf.y4m"), crlf);
    write_file(dir.file("s.ctl"), ibp_scheme);
    const auto expected = run_kavel({"s.ctl", "lf.y4m", "lf.mpg"}, dir.path().string());
    ASSERT_EQ(expected.exit_status, 0) << expected.err;
    const auto file = run_kavel({"s.ctl", "crlf.y4m", "file.mpg"}, dir.path().string());
    const auto pipe = run_kavel({"s.ctl", "-", "pipe.mpg"}, dir.path().string(), dir.file("crlf.y4m"));
    EXPECT_EQ(file.exit_status, 0) << file.err;
    EXPECT_EQ(pipe.exit_status, 0) << pipe.err;
    const auto lf_stream = read_file(dir.file("lf.mpg"));
    ASSERT_GT(lf_stream.size(), 8u);
    // The default would be 25 Hz, code 3, so a 5 shows that the header was read and did not merely
    // fail to raise an error.
    EXPECT_EQ(lf_stream[7] & 0xF, 5);  // 30 Hz, from the F field
    EXPECT_TRUE(read_file(dir.file("file.mpg")) == lf_stream);
    EXPECT_TRUE(read_file(dir.file("pipe.mpg")) == lf_stream);
}

// A named pipe or /dev/stdin on a pipe is read once, from its start, as "-"
// is: a y4m stream gives the bytes of the same stream from a file, and so
// does a frame list.
TEST(Y4mInput, ANamedPipeOrDevStdinIsReadAsStandardInputIs)
{
    scratch_dir dir;
    std::string stream = y4m_header(16, 16, "");
    for (int f = 0; f < 5; ++f) {
        const std::vector<uint8_t> planes = y4m_frame(pattern(16, 16, f, false), 16, 16, "420jpeg");
        stream.append("FRAME\n");
        stream.append(planes.begin(), planes.end());
        // The same pictures as PPM files, for the pass of the loop below that reads a frame list.
        write_ppm(dir.file("f" + std::to_string(f) + ".ppm"), 16, 16, pattern(16, 16, f, false));
    }
    write_file(dir.file("in.y4m"), stream);
    // Names are separated by blanks as well as by line ends, so the list is not one name per line.
    write_file(dir.file("frames.txt"), "f0.ppm f1.ppm f2.ppm\nf3.ppm f4.ppm\n");
    write_file(dir.file("s.ctl"), ibp_scheme);
    // The shell runs in the scratch directory, where a relative path to the program would not
    // hold. Passed after the command text, the path becomes $0 there, which keeps it out of the
    // quoting.
    const std::string kavel = std::filesystem::absolute(KAVEL_BINARY).string();
    for (const std::string input : {"in.y4m", "frames.txt"}) {
        SCOPED_TRACE(input);
        const auto file = run_kavel({"-v1", "s.ctl", input, "file.mpg"}, dir.path().string());
        ASSERT_EQ(file.exit_status, 0) << file.err;
        const auto expected = read_file(dir.file("file.mpg"));
        // The number of frames in a y4m stream is not known before its end, so the line names the
        // input; a frame list can be counted first.
        const std::string count_line = input == "in.y4m" ? "Encoding the frames of s.fifo, to its end\n" : "Encoding 5 frames\n";
        // mkfifo fails on a name that exists, and the first pass of the loop leaves its pipe
        // behind. On the first pass there is nothing to remove, which is no error.
        std::filesystem::remove(dir.file("s.fifo"));
        // Opening a named pipe for writing waits for a reader, so cat has to run in the background
        // or the program would never start. With exec the program takes the shell's place, and its
        // exit status is the one tested.
        const auto fifo = run_program(
            "/bin/sh", {"-c", "mkfifo s.fifo && { cat " + input + " > s.fifo & } && exec \"$0\" -v1 s.ctl s.fifo fifo.mpg", kavel},
            dir.path().string());
        EXPECT_EQ(fifo.exit_status, 0) << fifo.err;
        EXPECT_NE(fifo.out.find(count_line), std::string::npos) << fifo.out;
        EXPECT_TRUE(read_file(dir.file("fifo.mpg")) == expected);
        // Behind cat, /dev/stdin is a pipe and not a file that could be read from its start a
        // second time. The status of the pipeline is that of its last command, the program.
        const auto dev_stdin = run_program(
            "/bin/sh", {"-c", "cat " + input + " | \"$0\" -v1 s.ctl /dev/stdin stdin.mpg", kavel}, dir.path().string());
        EXPECT_EQ(dev_stdin.exit_status, 0) << dev_stdin.err;
        EXPECT_TRUE(read_file(dir.file("stdin.mpg")) == expected);
    }
}

// With "-" the program has to tell a frame list from a y4m stream by its contents, as it gets no
// file name to go by.
TEST(StandardInput, CarriesAFrameListToo)
{
    scratch_dir dir;
    for (int f = 0; f < 3; ++f) write_ppm(dir.file("f" + std::to_string(f) + ".ppm"), 16, 16, pattern(16, 16, f, false));
    write_file(dir.file("frames.txt"), "f0.ppm f1.ppm\nf2.ppm\n");
    write_file(dir.file("s.ctl"), ibp_scheme);
    const auto file = run_kavel({"-v1", "s.ctl", "frames.txt", "file.mpg"}, dir.path().string());
    const auto pipe = run_kavel({"-v1", "s.ctl", "-", "pipe.mpg"}, dir.path().string(), dir.file("frames.txt"));
    ASSERT_EQ(file.exit_status, 0) << file.err;
    ASSERT_EQ(pipe.exit_status, 0) << pipe.err;
    EXPECT_EQ(read_file(dir.file("pipe.mpg")), read_file(dir.file("file.mpg")));
    // The count is known even from standard input, because the input is a list and not the
    // pictures themselves.
    EXPECT_NE(pipe.out.find("Encoding 3 frames\n"), std::string::npos);
    // No file is given for standard input here, and the job has to end with a message instead of
    // an empty stream.
    const auto empty = run_kavel({"s.ctl", "-", "empty.mpg"}, dir.path().string());
    EXPECT_EQ(empty.exit_status, 1);
    EXPECT_EQ(empty.err, "error reading infile");
}

}  // namespace
}  // namespace kavel::testing
