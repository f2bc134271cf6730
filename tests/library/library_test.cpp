// The C API against the program: the same settings and pictures give the
// same bytes, statuses and messages; encoders in two threads give the bytes
// each gives alone.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavel.h"
#include "scene.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Builds small synthetic sequences, encodes them both through the C API and by running the program
// in a scratch directory, and compares streams, statuses and messages. One sequence feeds both
// sides: its planes go into a y4m file or its RGB rows into PPM files for the program, while the
// library gets pointers into the same vectors. The table-driven tests pair a command line with a
// function that makes the same choice in the settings. The remaining tests cover what has no
// counterpart in the program, such as callbacks, the internal buffer, reuse after failures and
// threads. Settings and pictures hold bare pointers, so the sequences, word lists and tables
// behind them must outlive the calls.
constexpr const char* ibbp = "I 8\nB 10 2 0 2 0\nB 10 2 0 2 0\nP 9 2 0\n";
const sample::scene_motion motion{24, -8, -40, 16, 9};

// Pictures as the caller holds them: R, G, B rows, and 4:2:0 planes made from
// them (any conversion serves: the program reads the same planes from a y4m file).
struct sequence {
    // Size in pixels. The strides and plane offsets in pictures_of are worked out from these two
    // numbers, so they must match the vectors below.
    int width = 0;
    int height = 0;
    // One entry per frame, three bytes a pixel with no padding between rows. The entry at the same
    // index of planes shows the same picture.
    std::vector<std::vector<uint8_t>> rgb;
    std::vector<std::vector<uint8_t>> planes;  // Y, Cb, Cr one after another
};

// Both forms of a frame come from a single rendering, so the y4m path and the RGB path show the
// same scene. At 37x21 the chroma planes are 19x11, and a frame takes 777 + 2 * 209 = 1195 bytes.
sequence make_sequence(int width, int height, int count)
{
    sequence s{width, height, {}, {}};
    // Chroma sizes round up, so an odd last column or row keeps a sample and a 1x1 picture still
    // has 1x1 chroma. pictures_of repeats this rounding and must change together with it.
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    for (int f = 0; f < count; ++f) {
        const std::vector<uint8_t> rgb = sample::render_frame(width, height, f, motion);
        std::vector<uint8_t> planes(static_cast<size_t>(width * height + 2 * cw * ch));
        for (int i = 0; i < width * height; ++i) {
            // The weights 1, 2, 1 add up to 4, so white gives (255 + 510 + 255) / 4 = 255 and the
            // cast cannot overflow.
            planes[static_cast<size_t>(i)] = static_cast<uint8_t>((rgb[3 * i] + 2 * rgb[3 * i + 1] + rgb[3 * i + 2]) / 4);
        }
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                // Takes the top left pixel of each 2x2 block. Because of the rounding up, 2 * y
                // and 2 * x stay inside the picture at odd sizes: with 21 rows y ends at 10, which
                // reads row 20, the last one.
                const size_t pel = 3 * (static_cast<size_t>(2 * y) * static_cast<size_t>(width) + static_cast<size_t>(2 * x));
                // Blue stands in for Cb and red, in the next line, for Cr. Cb starts right after
                // the luma and Cr after cw * ch more bytes, the order in which pictures_of and the
                // y4m file take them.
                planes[static_cast<size_t>(width * height + y * cw + x)] = rgb[pel + 2];
                planes[static_cast<size_t>(width * height + cw * ch + y * cw + x)] = rgb[pel];
            }
        }
        s.rgb.push_back(rgb);
        s.planes.push_back(std::move(planes));
    }
    return s;
}

// The plane vectors already lie in the file's order, so each frame is its FRAME line followed by
// the vector unchanged. The header must keep announcing 4:2:0, or the reader would expect another
// number of bytes per frame.
void write_y4m(const std::string& path, const sequence& s)
{
    std::vector<uint8_t> bytes;
    const std::string header = "YUV4MPEG2 W" + std::to_string(s.width) + " H" + std::to_string(s.height) +
                               " F25:1 Ip A1:1 C420jpeg\n";
    bytes.insert(bytes.end(), header.begin(), header.end());
    for (const auto& frame : s.planes) {
        const std::string frame_header = "FRAME\n";
        bytes.insert(bytes.end(), frame_header.begin(), frame_header.end());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    write_file(path, bytes);
}

// The pictures own nothing: their pointers lead into the vectors of s, which must stay alive and
// unchanged until the encoding is over.
std::vector<kavel_picture> pictures_of(const sequence& s, kavel_picture_kind kind)
{
    std::vector<kavel_picture> pictures;
    const ptrdiff_t cw = (s.width + 1) / 2;
    const ptrdiff_t luma = static_cast<ptrdiff_t>(s.width) * s.height;
    const ptrdiff_t chroma = cw * ((s.height + 1) / 2);
    for (size_t f = 0; f < s.planes.size(); ++f) {
        // Zeroed first, so an RGB picture, which fills only plane 0, leaves the other planes null
        // and their strides 0.
        kavel_picture picture{};
        if (kind == KAVEL_RGB) {
            picture.planes[0] = s.rgb[f].data();
            // Strides count bytes, not pixels: a row 64 pixels wide takes 192.
            picture.strides[0] = 3 * s.width;
        } else {
            const uint8_t* base = s.planes[f].data();
            picture.planes[0] = base;
            picture.planes[1] = base + luma;
            picture.planes[2] = base + luma + chroma;
            picture.strides[0] = s.width;
            picture.strides[1] = cw;
            picture.strides[2] = cw;
        }
        pictures.push_back(picture);
    }
    return pictures;
}

// Everything in here is a copy, so a result can be checked after its encoder is gone. If the
// configuration is refused, the stream stays empty.
struct library_result {
    kavel_status status = KAVEL_FAILED;
    std::vector<uint8_t> stream;
    std::string message;
};

// A write function for the library, whose context is the vector to fill. Returning 0 lets the job
// go on; refuse_bytes below shows what a nonzero value does.
int append_bytes(void* context, const uint8_t* bytes, size_t count)
{
    auto& stream = *static_cast<std::vector<uint8_t>*>(context);
    stream.insert(stream.end(), bytes, bytes + count);
    return 0;
}

// Each call makes and frees its own encoder, so no state passes from one result to the next. The
// thread test relies on this when it calls the function from two threads.
library_result encode_with_library(const kavel_settings& settings, const std::vector<kavel_picture>& pictures)
{
    library_result result;
    kavel_encoder* encoder = kavel_encoder_new();
    result.status = kavel_configure(encoder, &settings);
    // Pictures are coded only after the settings are accepted; otherwise the status and message of
    // the refusal are what the caller gets.
    if (result.status == KAVEL_OK) {
        result.status = kavel_encode_pictures(encoder, pictures.data(), pictures.size(), append_bytes, &result.stream);
    }
    // Copied into a string before the encoder is freed, so that the text outlives it.
    result.message = kavel_message(encoder);
    kavel_encoder_free(encoder);
    return result;
}

// control_text is kept as a pointer, so callers pass literals or null. From s only the size is
// taken.
kavel_settings settings_for(const sequence& s, const char* control_text, kavel_picture_kind kind = KAVEL_PLANES_420)
{
    kavel_settings settings;
    // Must come before the assignments: it fills the whole structure, including the size field
    // that kavel_configure checks, and would overwrite anything set earlier.
    kavel_default_settings(&settings);
    settings.width = s.width;
    settings.height = s.height;
    settings.kind = kind;
    settings.control_text = control_text;
    return settings;
}

// Splits at white space and knows no quotes. An empty text gives an empty list, so the "defaults"
// case adds no argument at all, not an empty one.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> list;
    for (std::string word; in >> word;) list.push_back(word);
    return list;
}

// Values run from first to first + 39, so none is 0 and all fit a byte. From 9 the list goes 9,
// 16, 23, 30, 37, 44 and then wraps to 11, since 42 % 40 is 2.
std::vector<uint8_t> matrix_values(int first)
{
    std::vector<uint8_t> values(64);
    for (int i = 0; i < 64; ++i) values[static_cast<size_t>(i)] = static_cast<uint8_t>(first + (i * 7) % 40);
    return values;
}

// to_string takes the byte as an integer, so 9 is written as the digit and not as a tab character.
std::string matrix_text(const std::vector<uint8_t>& values)
{
    std::string text;
    for (const uint8_t v : values) text += std::to_string(v) + "\n";
    return text;
}

// The program reads these values from files and the library through a pointer, so they live at
// namespace scope, beyond any single test. The different starts, 9 and 12, make the two matrices
// unequal, so mixing them up can change the stream.
const std::vector<uint8_t> intra_values = matrix_values(9);
const std::vector<uint8_t> non_intra_values = matrix_values(12);

// The program on the same pictures as a y4m file: OPTIONS job.ctl in.y4m out.mpg
// in dir (matrix files named among the options are written there).
run_result run_program_on(const scratch_dir& dir, const sequence& s, const char* options, const char* control_text)
{
    write_y4m(dir.file("in.y4m"), s);
    write_file(dir.file("job.ctl"), std::string(control_text));
    // Both matrix files are written for each run, but they come into play only if the options name
    // them.
    write_file(dir.file("intra.mat"), matrix_text(intra_values));
    write_file(dir.file("inter.mat"), matrix_text(non_intra_values));
    // The options, matrix names included, come before the three file names, whose order is fixed
    // as control file, input, output.
    std::vector<std::string> args = words(options);
    for (const char* name : {"job.ctl", "in.y4m", "out.mpg"}) args.push_back(name);
    // The run takes place in the scratch directory, which is why the bare file names above are
    // enough.
    return run_kavel(args, dir.path().string());
}

// A job as options of the command line and the same as settings.
struct option_case {
    // Also becomes the end of the test's name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* options;
    const char* control_text;
    // A plain function pointer, so the lambdas in the tables capture nothing. It runs after
    // settings_for and changes only what the case is about.
    void (*apply)(kavel_settings&);
};

// In each row the options and the function must ask for the same thing, since the program sees one
// and the library the other. Word lists inside the functions are static because the settings keep
// a pointer to them after the function has returned.
const option_case option_cases[] = {
    {"defaults", "", ibbp, [](kavel_settings&) {}},
    {"full_search_squared", "-m1 -d1", ibbp, [](kavel_settings& s) { s.block_match = 1; s.error_criterion = 1; }},
    {"rate_aware", "-m2", ibbp, [](kavel_settings& s) { s.block_match = 2; }},
    {"constant_rate", "-b300", ibbp, [](kavel_settings& s) { s.bit_rate_kbps = 300; }},
    {"constant_rate_rate_aware", "-b200 -m2 -j3", ibbp,
     [](kavel_settings& s) { s.bit_rate_kbps = 200; s.block_match = 2; s.threads = 3; }},
    {"system_stream", "-s -f5", ibbp, [](kavel_settings& s) { s.system_stream = 1; s.picture_rate = 5; }},
    {"system_stream_constant_rate", "-s -b400", "I 6\nP 8 1 0\n",
     [](kavel_settings& s) { s.system_stream = 1; s.bit_rate_kbps = 400; }},
    {"xing", "-x", "I 5\n", [](kavel_settings& s) { s.xing = 1; }},
    // the options as the command line's words, new ones among them
    {"option_words", "-b300 -m2j2", ibbp,
     [](kavel_settings& s) { static const char* const words[] = {"-b300", "-m2j2", nullptr}; s.options = words; }},
    {"words_after_fields", "-m1 -b200", ibbp,
     [](kavel_settings& s) {
         static const char* const words[] = {"-b200", nullptr};
         // This rate has to lose: the program is run with -b200, so the bytes agree only if the
         // words override the fields. block_match has no word against it and must keep its value,
         // matching -m1.
         s.bit_rate_kbps = 900;
         s.block_match = 1;
         s.options = words;
     }},
    {"transport_stream", "--ts -b400", ibbp,
     [](kavel_settings& s) { static const char* const words[] = {"--ts", "-b400", nullptr}; s.options = words; }},
    {"aspect", "--aspect=16:9", ibbp,
     [](kavel_settings& s) { static const char* const words[] = {"--aspect=16:9", nullptr}; s.options = words; }},
    {"scene_cuts", "--scene-cuts", ibbp,
     [](kavel_settings& s) { static const char* const words[] = {"--scene-cuts", nullptr}; s.options = words; }},
    // the whole stream, then the failure of a buffer it does not fit
    {"rate_too_low", "-b2", ibbp, [](kavel_settings& s) { s.bit_rate_kbps = 2; }},
    {"one_thread", "-j1", "I 4\nP 6 3 1\nB 7 3 1 3 1\nP 6 3 0\n", [](kavel_settings& s) { s.threads = 1; }},
    {"matrices", "intra.mat inter.mat", ibbp,
     [](kavel_settings& s) { s.intra_matrix = intra_values.data(); s.non_intra_matrix = non_intra_values.data(); }},
};

class LibraryOptions : public ::testing::TestWithParam<option_case> {};

// The program runs first and its result is the expected value for the library's status, message
// and stream alike.
TEST_P(LibraryOptions, WriteTheProgramsBytes)
{
    const option_case& c = GetParam();
    scratch_dir dir;
    const sequence s = make_sequence(80, 48, 11);
    const run_result program = run_program_on(dir, s, c.options, c.control_text);
    // One case, picked out by its name, must end with exit status 1. Stopping here on a surprise
    // keeps the later comparisons from using a run that went wrong.
    ASSERT_EQ(program.exit_status, std::string(c.name) == "rate_too_low" ? 1 : 0) << program.err;

    kavel_settings settings = settings_for(s, c.control_text);
    c.apply(settings);
    const library_result library = encode_with_library(settings, pictures_of(s, KAVEL_PLANES_420));
    EXPECT_EQ(library.status, program.exit_status == 0 ? KAVEL_OK : KAVEL_FAILED);
    // Compared after successful runs as well, so a warning on one side only would fail the test.
    EXPECT_EQ(library.message, program.err);
    // Not limited to successful jobs: for rate_too_low the bytes written before the failure must
    // agree too.
    EXPECT_EQ(library.stream, read_file(dir.file("out.mpg")));
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryOptions, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// RGB rows go through the conversion of RGB frame files: the bytes of the same
// pictures as PPM files, at an odd size too.
TEST(LibraryPictures, RgbRowsWriteTheBytesOfPpmFrames)
{
    // A size in multiples of 16, one odd in both directions, and the smallest there is.
    for (const auto& [width, height] : {std::pair{64, 32}, std::pair{37, 21}, std::pair{1, 1}}) {
        scratch_dir dir;
        const sequence s = make_sequence(width, height, 7);
        // Numbered from 0 without leading zeros, to fit the frame%d.ppm pattern given to the
        // program.
        for (size_t f = 0; f < s.rgb.size(); ++f) {
            write_ppm(dir.file("frame" + std::to_string(f) + ".ppm"), width, height, s.rgb[f]);
        }
        write_file(dir.file("job.ctl"), std::string(ibbp));
        // -t0 is for the program alone; the library refuses -t, so the settings have no
        // counterpart to it.
        const run_result program = run_kavel({"-t0", "job.ctl", "frame%d.ppm", "out.mpg"}, dir.path().string());
        ASSERT_EQ(program.exit_status, 0) << program.err;
        // The kind is given twice and must agree: the settings tell the encoder how to read the
        // pictures, and pictures_of fills them in that form.
        const library_result library = encode_with_library(settings_for(s, ibbp, KAVEL_RGB), pictures_of(s, KAVEL_RGB));
        ASSERT_EQ(library.status, KAVEL_OK) << library.message;
        EXPECT_EQ(library.stream, read_file(dir.file("out.mpg"))) << width << "x" << height;
    }
}

// Planes at a stride wider than their rows, and the scheme as a table.
TEST(LibraryPictures, StridesAndASchemeTableGiveTheSameBytes)
{
    // At 50x30 the chroma planes are 25x15, so their widths and heights differ from the luma's and
    // each plane needs its own stride.
    const sequence s = make_sequence(50, 30, 8);
    const library_result plain = encode_with_library(settings_for(s, ibbp), pictures_of(s, KAVEL_PLANES_420));
    ASSERT_EQ(plain.status, KAVEL_OK) << plain.message;

    // every row copied to a row 13 bytes longer, bottom-up: the stride is negative
    std::vector<std::vector<uint8_t>> copies;
    // These pictures point into copies, which therefore has to live until the encoding below is
    // done.
    std::vector<kavel_picture> wide;
    for (const kavel_picture& picture : pictures_of(s, KAVEL_PLANES_420)) {
        kavel_picture moved{};
        for (int p = 0; p < 3; ++p) {
            const int width = p == 0 ? s.width : (s.width + 1) / 2;
            const int rows = p == 0 ? s.height : (s.height + 1) / 2;
            const int stride = width + 13;
            // The filler ends up in the 13 spare bytes of each row, so an encoder that took them
            // for pixels would be likely to give another stream.
            std::vector<uint8_t> copy(static_cast<size_t>(stride * rows), 0xEE);
            for (int y = 0; y < rows; ++y) {
                // Row y lands in row rows - 1 - y. For the luma, with 30 rows at stride 63, the
                // top row is stored at offset 29 * 63 = 1827 and the bottom row at 0.
                std::memcpy(copy.data() + static_cast<size_t>((rows - 1 - y) * stride),
                            picture.planes[p] + static_cast<ptrdiff_t>(y) * picture.strides[p], static_cast<size_t>(width));
            }
            copies.push_back(std::move(copy));
            // Points at the picture's top row, the last one in memory; the negative stride then
            // steps back towards the start. The pointer stays good when copies grows, because
            // moving a vector keeps its buffer in place.
            moved.planes[p] = copies.back().data() + static_cast<size_t>((rows - 1) * stride);
            moved.strides[p] = -stride;
        }
        wide.push_back(moved);
    }
    const library_result strided = encode_with_library(settings_for(s, ibbp), wide);
    ASSERT_EQ(strided.status, KAVEL_OK) << strided.message;
    EXPECT_EQ(strided.stream, plain.stream);

    // The lines of ibbp as entries, with 0 in the fields that a line of its type does not have.
    const kavel_scheme_entry table[] = {{'I', 8, 0, 0, 0, 0}, {'B', 10, 2, 0, 2, 0}, {'B', 10, 2, 0, 2, 0},
                                        {'P', 9, 2, 0, 0, 0}};
    // No control text this time, so the table is the only source of the scheme. Its length has to
    // be given, as nothing in the table marks the end.
    kavel_settings settings = settings_for(s, nullptr);
    settings.scheme = table;
    settings.scheme_length = 4;
    const library_result tabled = encode_with_library(settings, pictures_of(s, KAVEL_PLANES_420));
    ASSERT_EQ(tabled.status, KAVEL_OK) << tabled.message;
    EXPECT_EQ(tabled.stream, plain.stream);
}

// Without a write function the stream stays in the encoder; a second job on
// the same encoder starts afresh.
TEST(LibraryOutput, TheBufferHoldsTheStreamOfTheLastJob)
{
    const sequence s = make_sequence(48, 32, 5);
    const std::vector<kavel_picture> pictures = pictures_of(s, KAVEL_PLANES_420);
    const kavel_settings settings = settings_for(s, ibbp);
    const library_result written = encode_with_library(settings, pictures);
    ASSERT_EQ(written.status, KAVEL_OK) << written.message;

    kavel_encoder* encoder = kavel_encoder_new();
    ASSERT_EQ(kavel_configure(encoder, &settings), KAVEL_OK);
    // The second round shows the fresh start: if the buffer were not emptied between jobs, it
    // would hold the stream twice.
    for (int job = 0; job < 2; ++job) {
        ASSERT_EQ(kavel_encode_pictures(encoder, pictures.data(), pictures.size(), nullptr, nullptr), KAVEL_OK);
        size_t size = 0;
        const uint8_t* bytes = kavel_output(encoder, &size);
        // Copied and compared inside the loop, before the next job can replace the buffer.
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), written.stream) << "job " << job;
    }
    kavel_encoder_free(encoder);
}

// A setting the program refuses is refused with the program's message.
const option_case refusal_cases[] = {
    {"block_match", "-m3", ibbp, [](kavel_settings& s) { s.block_match = 3; }},
    {"error_criterion", "-d2", ibbp, [](kavel_settings& s) { s.error_criterion = 2; }},
    {"picture_rate", "-f9", ibbp, [](kavel_settings& s) { s.picture_rate = 9; }},
    {"bit_rate", "-b40000", ibbp, [](kavel_settings& s) { s.bit_rate_kbps = 40000; }},
    {"negative_bit_rate", "-b-3", ibbp, [](kavel_settings& s) { s.bit_rate_kbps = -3; }},
    {"threads", "-j-1", ibbp, [](kavel_settings& s) { s.threads = -1; }},
    {"xing_with_p", "-x", "I 5\nP 6 1 0\n", [](kavel_settings& s) { s.xing = 1; }},
    {"type", "", "X 5\n", [](kavel_settings&) {}},
    {"quant_scale", "", "I 32\n", [](kavel_settings&) {}},
    {"ends_with_b", "", "I 5\nB 6 1 0 1 0\n", [](kavel_settings&) {}},
    {"missing_field", "", "I 5\nP 6 1\n", [](kavel_settings&) {}},
    {"empty_scheme", "", "", [](kavel_settings&) {}},
    {"word_bit_rate", "-b0", ibbp,
     [](kavel_settings& s) { static const char* const words[] = {"-b0", nullptr}; s.options = words; }},
    {"word_aspect", "--aspect=0:3", ibbp,
     [](kavel_settings& s) { static const char* const words[] = {"--aspect=0:3", nullptr}; s.options = words; }},
    {"word_value", "--ts=1", ibbp,
     [](kavel_settings& s) { static const char* const words[] = {"--ts=1", nullptr}; s.options = words; }},
};

class LibraryRefusals : public ::testing::TestWithParam<option_case> {};

// The refusal has to come from kavel_configure, before any picture is handed over, and its text
// must equal what the program writes to its error output, final newline included.
TEST_P(LibraryRefusals, SayWhatTheProgramSays)
{
    const option_case& c = GetParam();
    scratch_dir dir;
    const sequence s = make_sequence(32, 32, 2);
    const run_result program = run_program_on(dir, s, c.options, c.control_text);
    ASSERT_EQ(program.exit_status, 1);

    kavel_settings settings = settings_for(s, c.control_text);
    c.apply(settings);
    kavel_encoder* encoder = kavel_encoder_new();
    EXPECT_EQ(kavel_configure(encoder, &settings), KAVEL_FAILED);
    EXPECT_EQ(std::string(kavel_message(encoder)), program.err);
    // an encoder without settings codes nothing
    EXPECT_EQ(kavel_encode_pictures(encoder, nullptr, 0, nullptr, nullptr), KAVEL_FAILED);
    // The message belongs to the latest call, so the refusal's text had to be compared before this
    // encoding attempt replaced it.
    EXPECT_EQ(std::string(kavel_message(encoder)), "the encoder has no settings\n");
    kavel_encoder_free(encoder);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryRefusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts its calls through the context and refuses each block by returning a nonzero value.
int refuse_bytes(void* calls, const uint8_t*, size_t)
{
    ++*static_cast<int*>(calls);
    return 1;
}

// A negative value reports a failure, unlike the 0 with which read_noting ends a sequence
// normally.
int refuse_picture(void*, kavel_picture*)
{
    return -1;
}

// What only the library meets: its size check, the caller's functions failing,
// no pictures, a plane missing.
TEST(LibraryFailures, EndTheJobWithAMessage)
{
    // One encoder goes through nearly all the failures in turn, so each step also shows that the
    // one before did not leave it stuck.
    const sequence s = make_sequence(32, 16, 3);
    const std::vector<kavel_picture> pictures = pictures_of(s, KAVEL_PLANES_420);
    kavel_encoder* encoder = kavel_encoder_new();
    const auto message = [&] { return std::string(kavel_message(encoder)); };

    // Each pair spoils one dimension and keeps the other valid, so the refusal can be put down to
    // that one value.
    for (const auto& [width, height] : {std::pair{0, 16}, std::pair{4096, 16}, std::pair{32, -1}}) {
        kavel_settings settings = settings_for(s, ibbp);
        settings.width = width;
        settings.height = height;
        EXPECT_EQ(kavel_configure(encoder, &settings), KAVEL_FAILED);
        EXPECT_EQ(message(), "Error reading image size\n");
    }
    kavel_settings other_size = settings_for(s, ibbp);
    // Imitates a caller whose settings structure has another layout: the size stored by
    // kavel_default_settings no longer fits, and the encoder must refuse it.
    other_size.size -= sizeof(void*);
    EXPECT_EQ(kavel_configure(encoder, &other_size), KAVEL_FAILED);
    EXPECT_EQ(message(), "the settings are not this library's: fill them with kavel_default_settings\n");
    const kavel_settings settings = settings_for(s, ibbp);
    ASSERT_EQ(kavel_configure(encoder, &settings), KAVEL_OK);
    // A successful call clears the message left by the refusals above.
    EXPECT_EQ(message(), "");

    // a refused write ends the job at once, in a stream of many blocks
    const sequence large = make_sequence(352, 288, 4);
    const std::vector<kavel_picture> large_pictures = pictures_of(large, KAVEL_PLANES_420);
    kavel_encoder* fine = kavel_encoder_new();
    // Intra pictures alone with the number 1 make the stream big enough to need several writes,
    // which the size check further down confirms.
    const kavel_settings fine_settings = settings_for(large, "I 1\n");
    ASSERT_EQ(kavel_configure(fine, &fine_settings), KAVEL_OK);
    int calls = 0;
    EXPECT_EQ(kavel_encode_pictures(fine, large_pictures.data(), large_pictures.size(), refuse_bytes, &calls),
              KAVEL_FAILED);
    EXPECT_EQ(std::string(kavel_message(fine)), "Couldn't write the stream\n");
    // The stream is longer than one block, so a count of exactly 1 means that nothing more was
    // offered after the refusal.
    EXPECT_EQ(calls, 1);
    // The same encoder runs again without being configured anew: a failed job keeps its settings.
    ASSERT_EQ(kavel_encode_pictures(fine, large_pictures.data(), large_pictures.size(), nullptr, nullptr), KAVEL_OK);
    size_t size = 0;
    kavel_output(fine, &size);
    // The limit is 131072 bytes. Without this check the single call counted above could simply
    // mean a stream of one block.
    EXPECT_GT(size, 2u * 65536) << "the stream should span several of the writer's blocks";
    kavel_encoder_free(fine);
    EXPECT_EQ(kavel_encode_pictures(encoder, pictures.data(), pictures.size(), refuse_bytes, &calls), KAVEL_FAILED);
    EXPECT_EQ(message(), "Couldn't write the stream\n");
    EXPECT_EQ(kavel_encode(encoder, refuse_picture, nullptr, nullptr, nullptr), KAVEL_FAILED);
    EXPECT_EQ(message(), "Couldn't read a picture\n");
    // The pointer is valid and only the count is 0, so it is the missing pictures that are
    // reported.
    EXPECT_EQ(kavel_encode_pictures(encoder, pictures.data(), 0, nullptr, nullptr), KAVEL_FAILED);
    EXPECT_EQ(message(), "no picture to encode\n");

    std::vector<kavel_picture> broken = pictures;
    // Pictures and planes are counted from 0 in the messages, so index 2 here is "picture 2"
    // there. The damage is done to a copy, and pictures stays whole for the last job.
    broken[2].planes[1] = nullptr;
    EXPECT_EQ(kavel_encode_pictures(encoder, broken.data(), broken.size(), nullptr, nullptr), KAVEL_FAILED);
    EXPECT_EQ(message(), "picture 2: plane 1 is missing\n");
    broken = pictures;
    // One byte short: rows of 32 pixels with a stride of 31.
    broken[1].strides[0] = s.width - 1;
    EXPECT_EQ(kavel_encode_pictures(encoder, broken.data(), broken.size(), nullptr, nullptr), KAVEL_FAILED);
    EXPECT_EQ(message(), "picture 1: plane 0's stride is shorter than its rows\n");

    // the program's own options, and letters no option has
    for (const auto& [word, refusal] : {
             std::pair{"-v1", "option -v needs a console function\n"},
             std::pair{"-t0", "option -t is the program's: the library does not take it\n"},
             std::pair{"-q", "option -q is the program's: the library does not take it\n"},
             std::pair{"-p2", "option -p is the program's: the library does not take it\n"},
             std::pair{"--progress", "option --progress is the program's: the library does not take it\n"},
             std::pair{"--stats=-", "option --stats=- is the program's: the library does not take it\n"},
             std::pair{"--help", "option --help is the program's: the library does not take it\n"},
             std::pair{"-sz", "undefined option -z\n"},
             std::pair{"b300", "b300 is not an option\n"},
         }) {
        kavel_settings refused = settings_for(s, ibbp);
        // A local array is enough, as the configuration is both tried and checked within this
        // round of the loop. The messages name only the letter of a short option, -t for -t0, but
        // quote a long one whole, as with --stats=-.
        const char* const words[] = {word, nullptr};
        refused.options = words;
        EXPECT_EQ(kavel_configure(encoder, &refused), KAVEL_FAILED) << word;
        EXPECT_EQ(message(), refusal);
    }
    // The configurations just tried were all refused, so valid settings are given again before the
    // final job.
    ASSERT_EQ(kavel_configure(encoder, &settings), KAVEL_OK);

    // and the encoder works on afterwards
    EXPECT_EQ(kavel_encode_pictures(encoder, pictures.data(), pictures.size(), nullptr, nullptr), KAVEL_OK);
    EXPECT_EQ(message(), "");
    kavel_encoder_free(encoder);
}

// Two encoders of different settings, each in its own thread at the same time,
// three jobs each: every job writes the bytes its settings write alone.
TEST(LibraryThreads, EncodersInTwoThreadsWriteWhatEachWritesAlone)
{
    const sequence first = make_sequence(96, 64, 13);
    const sequence second = make_sequence(64, 48, 9);
    // The two jobs differ in size, scheme, picture kind, search, stream type and number of worker
    // threads, so anything the encoders shared would have a good chance of showing in the bytes.
    kavel_settings rate = settings_for(first, ibbp);
    rate.bit_rate_kbps = 250;
    rate.block_match = 2;
    rate.threads = 3;
    kavel_settings system = settings_for(second, "I 5\nP 7 2 0\nB 9 2 0 2 0\nP 7 2 0\n", KAVEL_RGB);
    system.system_stream = 1;
    system.block_match = 1;
    system.threads = 2;
    const std::vector<kavel_picture> first_pictures = pictures_of(first, KAVEL_PLANES_420);
    const std::vector<kavel_picture> second_pictures = pictures_of(second, KAVEL_RGB);
    // The reference streams are made one after the other, before any second thread exists.
    const library_result first_alone = encode_with_library(rate, first_pictures);
    const library_result second_alone = encode_with_library(system, second_pictures);
    ASSERT_EQ(first_alone.status, KAVEL_OK) << first_alone.message;
    ASSERT_EQ(second_alone.status, KAVEL_OK) << second_alone.message;
    // Were the two streams equal, a mix-up between the encoders would go unnoticed.
    ASSERT_NE(first_alone.stream, second_alone.stream);

    // Sized in advance, so each thread only assigns to elements of its own vector. The settings
    // and pictures are shared but only read.
    std::vector<library_result> first_together(3), second_together(3);
    std::thread a([&] {
        for (auto& result : first_together) result = encode_with_library(rate, first_pictures);
    });
    std::thread b([&] {
        for (auto& result : second_together) result = encode_with_library(system, second_pictures);
    });
    // Both threads must be finished before the results are read, and before the locals they refer
    // to go away.
    a.join();
    b.join();
    for (size_t job = 0; job < 3; ++job) {
        EXPECT_EQ(first_together[job].stream, first_alone.stream) << "job " << job;
        EXPECT_EQ(second_together[job].stream, second_alone.stream) << "job " << job;
    }
}

// The text comes with a length, so the function does not count on a terminating zero.
void append_text(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// What the program prints of its own, around the job's lines: the input's
// kind and size, the frame count, the total time.
std::string job_lines(const std::string& console)
{
    std::istringstream in(console);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 tests for a prefix. The last condition drops "Encoding 5 frames" but
        // keeps "Encoding frame 1 (B,q=": " frames" has 7 characters and must end the line. The
        // prefix is tested first, so the line has at least 9 characters and size() - 7 cannot wrap
        // around.
        if (line.rfind("Image ", 0) == 0 || line.rfind("Encoding the frames", 0) == 0 ||
            line.rfind("total encoding time", 0) == 0 ||
            (line.rfind("Encoding ", 0) == 0 && line.find(" frames") == line.size() - 7)) {
            continue;
        }
        // getline removes the newline, and it is put back so that the kept text can equal the
        // console's byte for byte.
        kept += line + "\n";
    }
    return kept;
}

// Under -v the console function receives the program's lines for the job:
// the scheme at -v2, each picture's, each macroblock's at -v2 and -v3.
TEST(LibraryConsole, ReceivesTheProgramsLinesOfTheJob)
{
    const sequence s = make_sequence(48, 32, 5);
    for (const auto& [options, verbosity] : {std::pair{"-v1 -b300", 1}, std::pair{"-v2", 2}, std::pair{"-v3 -m2", 3}}) {
        scratch_dir dir;
        const run_result program = run_program_on(dir, s, options, ibbp);
        ASSERT_EQ(program.exit_status, 0) << program.err;
        std::string console;
        kavel_settings settings = settings_for(s, ibbp);
        const std::vector<std::string> words_list = words(options);
        std::vector<const char*> option_words;
        for (const std::string& word : words_list) {
            // The -v word is left out because the level goes in through settings.verbosity
            // instead. The rest are pointers into words_list, which must stay unchanged until the
            // job is done.
            if (word[1] != 'v') option_words.push_back(word.c_str());
        }
        option_words.push_back(nullptr);
        settings.options = option_words.data();
        settings.verbosity = verbosity;
        settings.console = append_text;
        settings.console_context = &console;
        const library_result library = encode_with_library(settings, pictures_of(s, KAVEL_PLANES_420));
        ASSERT_EQ(library.status, KAVEL_OK) << library.message;
        EXPECT_EQ(library.stream, read_file(dir.file("out.mpg"))) << options;
        EXPECT_EQ(console, job_lines(program.out)) << options;
        // Guards against two equally empty texts: a line for a B picture has to be there at each
        // level.
        EXPECT_NE(console.find("Encoding frame 1 (B,q="), std::string::npos) << console;
    }
}

// The caller's functions run on the caller's thread only, whatever the
// encoder's worker threads do.
struct thread_log {
    // Taken when the log is made, so the log must be created on the same thread that calls
    // kavel_encode.
    std::thread::id caller = std::this_thread::get_id();
    // Once set it stays set, so one call from another thread is enough to fail the test.
    bool elsewhere = false;
    const std::vector<kavel_picture>* pictures = nullptr;
    size_t next = 0;
    void note() { elsewhere = elsewhere || std::this_thread::get_id() != caller; }
};

// Hands out the pictures in order. It returns 1 with a picture filled in, and 0 at the end, where
// it leaves the picture untouched.
int read_noting(void* context, kavel_picture* picture)
{
    auto& log = *static_cast<thread_log*>(context);
    log.note();
    if (log.next == log.pictures->size()) return 0;
    *picture = (*log.pictures)[log.next++];
    return 1;
}

int write_noting(void* context, const uint8_t*, size_t)
{
    static_cast<thread_log*>(context)->note();
    return 0;
}

void console_noting(void* context, const char*, size_t)
{
    static_cast<thread_log*>(context)->note();
}

TEST(LibraryThreads, TheCallersFunctionsRunOnItsThread)
{
    const sequence s = make_sequence(96, 64, 14);
    const std::vector<kavel_picture> pictures = pictures_of(s, KAVEL_PLANES_420);
    // Several worker threads in each set, combined with rate control, scene cuts and both kinds of
    // system layer, so that the callbacks are reached along different paths.
    for (const char* words_text : {"-j4 -m2 -b200 --scene-cuts", "-j6 -s -m1", "-j3 --ts -b300"}) {
        thread_log log;
        log.pictures = &pictures;
        kavel_settings settings = settings_for(s, ibbp);
        const std::vector<std::string> word_list = words(words_text);
        std::vector<const char*> option_words;
        for (const std::string& word : word_list) option_words.push_back(word.c_str());
        option_words.push_back(nullptr);
        settings.options = option_words.data();
        // The highest level used here gives the console function the most chances to be called
        // from a wrong thread.
        settings.verbosity = 3;
        settings.console = console_noting;
        settings.console_context = &log;
        kavel_encoder* encoder = kavel_encoder_new();
        ASSERT_EQ(kavel_configure(encoder, &settings), KAVEL_OK) << kavel_message(encoder);
        EXPECT_EQ(kavel_encode(encoder, read_noting, &log, write_noting, &log), KAVEL_OK) << kavel_message(encoder);
        // Shows that the read function really ran for the whole sequence, without which the thread
        // check below would prove little.
        EXPECT_EQ(log.next, pictures.size());
        EXPECT_FALSE(log.elsewhere) << words_text;
        kavel_encoder_free(encoder);
    }
}

TEST(LibraryVersion, IsTheProjects)
{
    // The function answers for the library that was linked and the macro for the header that was
    // compiled in, so a mismatched pair fails here.
    EXPECT_EQ(std::string(kavel_version()), KAVEL_VERSION);
    // The version text must be exactly the two numbers joined by a dot: 3 and 7 would have to read
    // "3.7", with nothing after it.
    EXPECT_EQ(std::to_string(KAVEL_VERSION_MAJOR) + "." + std::to_string(KAVEL_VERSION_MINOR), KAVEL_VERSION);
}

}  // namespace
}  // namespace kavel::testing
