// Frame sources: templates (checked, formatted, counted), frame lists, the
// opening of frames in coding order through the name cache, and the messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/fatal_error.h"
#include "input/frame_source.h"
#include "input/strip_loader.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace kavel::input {
namespace {

// Runs the callable and returns the message of the fatal_exit it throws. The text returned when
// nothing is thrown matches no expected message, so a missing error shows up as a failed
// comparison. Other exception types pass through.
template <typename Action>
std::string fatal_message(Action action)
{
    try {
        action();
    } catch (const fatal_exit& exit) {
        return exit.message;
    }
    return "(no fatal error)";
}

// prefix, number, suffix (appended: GCC 12 warns falsely about "literal" + string here)
std::string numbered(const char* prefix, int k, const char* suffix)
{
    return std::string(prefix).append(std::to_string(k)).append(suffix);
}

// Sets only template mode and the first number and leaves the other fields at their defaults.
// Tests of frame lists pass default settings instead.
input_settings template_settings(int first)
{
    input_settings settings;
    settings.template_mode = true;
    settings.first_frame_number = first;
    return settings;
}

// Frame k's file is a 16x16 PPM of grey level 10 k, so a loaded strip tells which file was opened.
void write_grey_frame(const std::string& path, int k)
{
    // The level must fit in a byte: k = 25 gives 250, while 26 would wrap to 4 and no longer
    // identify the file.
    testing::write_ppm(path, 16, 16, std::vector<uint8_t>(16 * 16 * 3, static_cast<uint8_t>(10 * k)));
}

// Opens the frame, loads its single 16-row strip, closes it and works back from the first luma
// sample to the k of write_grey_frame. The argument counts frames from 0 in the source, while the
// result names the file, so the two differ when a template starts above 0. The chroma planes hold
// 64 samples because they are halved in both directions.
int opened_grey_level(frame_source& source, int32_t frame_number)
{
    open_frame(source, frame_number);
    std::vector<uint8_t> y(16 * 16), cb(64), cr(64);
    load_strip(source, 0, 16, {16, y.data(), cb.data(), cr.data()});
    close_frame(source);
    // Repeats the BT.601 luma formula for each possible grey level. For k = 3 the grey is 30, and
    // (220 * 30 + 127) >> 8 is 26, so y is 42. Neighbouring levels lie 8 or 9 luma steps apart, so
    // at most one k matches.
    for (int k = 0; k < 26; ++k) {
        const int grey = 10 * k;
        if (y[0] == 16 + ((66 * grey + 129 * grey + 25 * grey + 127) >> 8)) return k;
    }
    return -1;
}

// Sets up a source as the program flow does: first name, count, rewind, format.
int32_t start_source(frame_source& source, const std::string& infile, const input_settings& settings)
{
    // The order matters: the first call chooses list or template and checks it, counting needs
    // that state, and the rewind lets frames be opened from the start after the count has gone
    // through the names. The format is set by hand because no image is probed here, so the files
    // must be 16x16 PPM whatever their extension.
    first_frame_name(source, infile, settings);
    const int32_t count = count_frames(source);
    rewind_frame_list(source);
    set_picture_format(source, image_format{image_type_ppm, 0}, 16, 16);
    return count;
}

// Shared by two tests. The accepting one reads the last field as the formatted name. The rejecting
// one reads it as the reason and does not use the number.
struct template_case {
    const char* text;
    int number;
    const char* name;  // formatted name, or the reason of the fatal message
};

TEST(FrameTemplates, FormatTheNumberAsPrintfWould)
{
    // Expected texts follow the C rules for printf. A precision cancels the 0 flag, so %08.3d of 7
    // is 007 behind five spaces. Zero with precision 0 prints nothing, unless # with o demands a
    // leading 0. Zero gets no 0X prefix, and -1 under %u wraps to the largest 32-bit value. A sign
    // counts towards the width, as in -0003.
    const template_case cases[] = {
        {"frame%03d.ppm", 1, "frame001.ppm"}, {"img%d.tga", -12, "img-12.tga"}, {"%5d", 42, "   42"},
        {"%-5d|", 42, "42   |"},           {"%+d", 7, "+7"},                  {"% d", 7, " 7"},
        {"%.4i", 7, "0007"},               {"%08.3d", 7, "     007"},         {"%.0d", 0, ""},
        {"%#o", 8, "010"},                 {"%#.0o", 0, "0"},                 {"%#x", 255, "0xff"},
        {"%#X", 0, "0"},                   {"%X", 48879, "BEEF"},             {"%u", -1, "4294967295"},
        {"100%%_%d%%", 3, "100%_3%"},      {"%-08d|", -3, "-3      |"},       {"%+05d", -3, "-0003"},
    };
    for (const template_case& c : cases) {
        EXPECT_EQ(frame_file_name(parse_frame_template(c.text), c.number), c.name) << c.text;
    }
}

TEST(FrameTemplates, RejectEverythingButOneIntegerConversion)
{
    // A doubled percent sign is literal text, so frame100%%.ppm still has no conversion. 256 is
    // the first width above the limit, and the precision of fourteen nines does not fit in 32
    // bits, yet it must end in the same message and not wrap to a small number.
    const template_case cases[] = {
        {"frame.ppm", 0, "no frame number conversion such as %d"},
        {"frame100%%.ppm", 0, "no frame number conversion such as %d"},
        {"%d_%d.ppm", 0, "more than one conversion"},
        {"%s.ppm", 0, "frames are numbered only by %d, %i, %u, %o, %x or %X with flags, width and precision"},
        {"%n.ppm", 0, "frames are numbered only by %d, %i, %u, %o, %x or %X with flags, width and precision"},
        {"%ld.ppm", 0, "frames are numbered only by %d, %i, %u, %o, %x or %X with flags, width and precision"},
        {"%*d.ppm", 0, "frames are numbered only by %d, %i, %u, %o, %x or %X with flags, width and precision"},
        {"frame%", 0, "frames are numbered only by %d, %i, %u, %o, %x or %X with flags, width and precision"},
        {"%256d", 0, "field width or precision above 255"},
        {"%.99999999999999d", 0, "field width or precision above 255"},
    };
    for (const template_case& c : cases) {
        EXPECT_EQ(fatal_message([&] { parse_frame_template(c.text); }),
                  std::string("invalid template ") + c.text + ": " + c.name + "\n");
    }
}

// Found by fuzzing: a NUL byte in the template passed for the flag 0 or for a
// conversion letter.
TEST(FrameTemplates, NulIsNeitherFlagNorConversion)
{
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the string, where a plain literal would end at it. The
    // three texts put it where a flag or conversion is due, before a real conversion letter, and
    // after a width and a precision point.
    for (const std::string& text : {"f%\0"s, "f%\0d"s, "f%5.\0"s}) {
        EXPECT_NE(fatal_message([&] { parse_frame_template(text); }).find("frames are numbered only by"),
                  std::string::npos);
    }
}

TEST(FrameTemplates, CheckedBeforeAnyFileIsOpened)
{
    frame_source source;
    // The folder does not exist, so a message about the template and not about opening shows that
    // the check comes first.
    EXPECT_EQ(fatal_message([&] { first_frame_name(source, "/no/such/folder/%s", template_settings(0)); }),
              "invalid template /no/such/folder/%s: frames are numbered only by %d, %i, %u, %o, %x or %X with "
              "flags, width and precision\n");
}

TEST(FrameTemplates, CountStopsAtTheFirstMissingNumber)
{
    testing::scratch_dir dir;
    // Numbers 5 to 9 exist and 10 does not, so img11.tga must not be counted. The files hold PPM
    // data under a .tga name, which works because start_source sets the format itself.
    for (int k = 5; k <= 9; ++k) write_grey_frame(dir.file(numbered("img", k, ".tga")), k);
    write_grey_frame(dir.file("img11.tga"), 11);
    frame_source source;
    const std::string pattern = dir.file("img%d.tga");
    EXPECT_EQ(first_frame_name(source, pattern, template_settings(5)), dir.file("img5.tga"));
    EXPECT_EQ(start_source(source, pattern, template_settings(5)), 5);
    // Frame numbers count from 0 whatever number the template starts at: frame 0 is img5.tga and
    // frame 4 is img9.tga.
    EXPECT_EQ(opened_grey_level(source, 0), 5);
    EXPECT_EQ(opened_grey_level(source, 4), 9);

    frame_source from_zero;
    write_grey_frame(dir.file("img0.tga"), 0);
    EXPECT_EQ(first_frame_name(from_zero, pattern, template_settings(0)), dir.file("img0.tga"));
    EXPECT_EQ(count_frames(from_zero), 1);  // img1.tga is missing

    // With 1, 2 and 4 to 9 on disk, the count from 1 ends at the missing 3 and gives 2, although
    // more files follow.
    frame_source with_gap;
    write_grey_frame(dir.file("img1.tga"), 1);
    write_grey_frame(dir.file("img2.tga"), 2);
    write_grey_frame(dir.file("img4.tga"), 4);
    first_frame_name(with_gap, pattern, template_settings(1));
    EXPECT_EQ(count_frames(with_gap), 2);
}

TEST(FrameLists, NamesOnOneOrSeveralLinesInAnyWhiteSpace)
{
    testing::scratch_dir dir;
    // The grey level follows the letter, so the frame at position k of a list must come back as k.
    for (int k = 0; k < 4; ++k) write_grey_frame(dir.file(std::string(1, char('a' + k)) + ".ppm"), k);
    const std::string a = dir.file("a.ppm"), b = dir.file("b.ppm"), c = dir.file("c.ppm"), d = dir.file("d.ppm");
    struct list_case {
        std::string text;
        int32_t count;
    };
    // Blanks, tabs, carriage returns and line feeds separate names, also at the start of the list.
    // In the third case Ctrl-Z hides c, which leaves 2 names. In the last a NUL stands before b
    // and must not become part of its name, which opening the frame confirms.
    const list_case cases[] = {
        {a + " " + b + "\n" + c + "\n", 3},
        {"\n\t " + a + "\r\n" + b + "\t" + c + "   " + d, 4},
        {a + "\n" + b + "\x1a" + c + "\n", 2},  // Ctrl-Z ends the list
        {a + "\n" + std::string("\0", 1) + b + "\n", 2},
    };
    for (const list_case& lc : cases) {
        testing::write_file(dir.file("list"), lc.text);
        frame_source source;
        EXPECT_EQ(first_frame_name(source, dir.file("list"), {}), a);
        EXPECT_EQ(count_frames(source), lc.count);
        // Counting goes through the names, so the list has to be rewound before frame 0 is opened.
        rewind_frame_list(source);
        set_picture_format(source, image_format{image_type_ppm, 0}, 16, 16);
        for (int k = 0; k < lc.count; ++k) EXPECT_EQ(opened_grey_level(source, k), k) << lc.text;
        // The next round writes its text to the same list file, so this one is closed first.
        close_frame_list(source);
    }
}

TEST(FrameLists, NamesOfAnyLength)
{
    testing::scratch_dir dir;
    std::filesystem::path folder = dir.path();
    // Length comes from nesting: four folders of 100 characters and a file name of 204 keep each
    // component below the usual limit of 255, while the whole path passes 600.
    for (int k = 0; k < 4; ++k) folder /= std::string(100, char('a' + k));
    std::filesystem::create_directories(folder);
    const std::string name = (folder / (std::string(200, 'n') + ".ppm")).string();
    write_grey_frame(name, 3);
    testing::write_file(dir.file("list"), name + "\n");
    frame_source source;
    // Guards the premise of the test: with a short path the checks below would pass without
    // proving anything about length.
    ASSERT_GT(name.size(), 600u);
    EXPECT_EQ(first_frame_name(source, dir.file("list"), {}), name);
    start_source(source, dir.file("list"), {});
    EXPECT_EQ(opened_grey_level(source, 0), 3);
}

// Frames of the scheme I B B P are coded 0, 3, 1, 2; a longer B run caches more names.
class CodingOrder : public ::testing::TestWithParam<bool> {};

// Runs the same 14 files once through a list and once through a template. Both kinds of source
// must treat names that were passed over in the same way.
TEST_P(CodingOrder, PassedOverNamesComeFromTheCache)
{
    const bool template_mode = GetParam();
    testing::scratch_dir dir;
    std::string list;
    for (int k = 0; k < 14; ++k) {
        const std::string name = dir.file(numbered("f", k, ".ppm"));
        write_grey_frame(name, k);
        list += name;
        list += '\n';
    }
    testing::write_file(dir.file("list"), list);
    frame_source source;
    const std::string infile = template_mode ? dir.file("f%d.ppm") : dir.file("list");
    // An assertion that stops the test, since the steps below make no sense with another frame
    // count.
    ASSERT_EQ(start_source(source, infile, template_mode ? template_settings(0) : input_settings{}), 14);

    EXPECT_EQ(opened_grey_level(source, 0), 0);
    EXPECT_EQ(opened_grey_level(source, 3), 3);
    // Asking for frame 3 right after frame 0 takes three names. Frames 1 and 2 were passed over,
    // so their names wait here in display order.
    EXPECT_EQ(source.name_cache, (std::vector<std::string>{dir.file("f1.ppm"), dir.file("f2.ppm")}));
    EXPECT_EQ(opened_grey_level(source, 1), 1);
    EXPECT_EQ(opened_grey_level(source, 2), 2);
    // ten B frames in a row: 13 first, then 4 to 12 from the cache
    EXPECT_EQ(opened_grey_level(source, 13), 13);
    // Frame 13 passes over 4 to 12, which is nine names. Exactly nine also means that f1 and f2
    // left the cache once their frames had been opened.
    EXPECT_EQ(source.name_cache.size(), 9u);
    for (int k = 4; k <= 12; ++k) EXPECT_EQ(opened_grey_level(source, k), k);
    // Each of the 14 names was taken from the source once. Frames served from the cache do not
    // raise this number.
    EXPECT_EQ(source.names_taken, 14);
}

INSTANTIATE_TEST_SUITE_P(BothSources, CodingOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "template" : "list"; });

TEST(FrameOpening, LaterPpmHeadersAreSkippedNotRead)
{
    testing::scratch_dir dir;
    // A comment-laden header with a different size: the first frame's size is used.
    std::string text = "P6 # big\n#\n 640\t480 # still header\n255\n";
    // The explicit length is needed because each red pixel holds two NUL bytes, at which a plain
    // literal would end. The data fits 16x16, not the 640x480 in the header, and start_source has
    // already set 16x16.
    for (int k = 0; k < 16 * 16; ++k) text += std::string("\xff\x00\x00", 3);
    testing::write_file(dir.file("f0.ppm"), text);
    frame_source source;
    start_source(source, dir.file("f%d.ppm"), template_settings(0));
    open_frame(source, 0);
    std::vector<uint8_t> y(256), cb(64), cr(64);
    load_strip(source, 0, 16, {16, y.data(), cb.data(), cr.data()});
    // Pure red gives (66 * 255 + 127) >> 8 = 66, plus 16 is 82, and its Cr is 240, the top of the
    // BT.601 range. If the header skip ended a byte early or late, the colour channels would shift
    // and these values would change. Checking the last sample too covers the whole strip.
    EXPECT_EQ(y[0], 82);
    EXPECT_EQ(y[255], 82);
    EXPECT_EQ(cr[63], 240);
}

TEST(FrameMessages, EachConditionByteForByte)
{
    testing::scratch_dir dir;
    write_grey_frame(dir.file("a.ppm"), 0);
    frame_source missing_list;
    EXPECT_EQ(fatal_message([&] { first_frame_name(missing_list, dir.file("nolist"), {}); }),
              "Couldn't open " + dir.file("nolist") + "\n");

    testing::write_file(dir.file("empty"), " \n\t\r\n");
    frame_source empty_list;
    // An empty list gives this text without a line feed, while a list that runs out later ends the
    // same words with one. Both are compared exactly, so the difference must be kept.
    EXPECT_EQ(fatal_message([&] { first_frame_name(empty_list, dir.file("empty"), {}); }), "error reading infile");

    // The file b.ppm is named but never written. Setting up the source still succeeds, because a
    // list is counted by its names and not by opening the images.
    testing::write_file(dir.file("list"), dir.file("a.ppm") + " " + dir.file("b.ppm") + "\n");
    frame_source source;
    start_source(source, dir.file("list"), {});
    open_frame(source, 0);
    EXPECT_EQ(fatal_message([&] { open_frame(source, 1); }), "Couldn't open input file");
    // The list holds only two names, so frame 2 fails on reading the list and not on opening an
    // image.
    EXPECT_EQ(fatal_message([&] { open_frame(source, 2); }), "error reading infile\n");

    frame_source ordered;
    start_source(ordered, dir.file("list"), {});
    open_frame(ordered, 0);
    // The name of frame 0 has already been used: it is no longer ahead in the list, and it is not
    // in the cache because it was not passed over.
    EXPECT_EQ(fatal_message([&] { open_frame(ordered, 0); }), "frame 0 requested out of coding order\n");
}

}  // namespace
}  // namespace kavel::input
