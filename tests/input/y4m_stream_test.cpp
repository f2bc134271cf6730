// y4m streams: the memory of a frame handed back is where a later frame is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "input/y4m_stream.h"

namespace kavel::input {
namespace {

// Four 4x2 4:2:0 frames, frame k's bytes all 'a' + k, from a file in memory,
// its signature already read.
struct four_frames {
    std::string bytes;
    y4m_stream stream;
    four_frames()
    {
        bytes = "YUV4MPEG2 W4 H2 F25:1 C420jpeg\n";
        for (int k = 0; k < 4; ++k) bytes += "FRAME\n" + std::string(12, static_cast<char>('a' + k));
        stream.file = fmemopen(bytes.data(), bytes.size(), "rb");
        std::fseek(stream.file, 10, SEEK_SET);
        read_y4m_header(stream);
    }
    ~four_frames() { std::fclose(stream.file); }
};

TEST(Y4mStream, AFrameGivenBackIsReadIntoAgain)
{
    four_frames input;
    y4m_stream& stream = input.stream;
    // frames 0 and 1 held by a look ahead, then taken one after the other
    ASSERT_NE(peek_y4m_luminance(stream, 1), nullptr);
    open_y4m_frame(stream, 0);
    std::vector<uint8_t> first = take_y4m_frame(stream);
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(first[0], 'a');
    // (room for more than a frame tells the memory given back from a new one)
    first.reserve(1000);
    give_back_y4m_frame(stream, std::move(first));
    open_y4m_frame(stream, 1);
    EXPECT_EQ(take_y4m_frame(stream)[11], 'b');
    // frame 2 is read into frame 0's memory, with frame 2's bytes
    open_y4m_frame(stream, 2);
    const std::vector<uint8_t> third = take_y4m_frame(stream);
    EXPECT_EQ(third.capacity(), 1000u);
    EXPECT_EQ(third, std::vector<uint8_t>(12, 'c'));
    // memory too small for a frame is not kept
    give_back_y4m_frame(stream, std::vector<uint8_t>(3, 0));
    open_y4m_frame(stream, 3);
    EXPECT_EQ(take_y4m_frame(stream), std::vector<uint8_t>(12, 'd'));
}

// In a counted file the frames a look ahead passes over are not read until
// they are opened, and then with their own bytes; the last frame here is cut
// short, which shows only once it is read.
TEST(Y4mStream, FramesPassedOverInAFileAreReadWhenOpened)
{
    four_frames input;
    input.bytes.resize(input.bytes.size() - 5);
    std::fclose(input.stream.file);
    y4m_stream& stream = input.stream;
    stream.file = fmemopen(input.bytes.data(), input.bytes.size(), "rb");
    std::fseek(stream.file, 10, SEEK_SET);
    read_y4m_header(stream);
    ASSERT_EQ(count_y4m_frames(stream), 4);

    const uint8_t* third = peek_y4m_luminance(stream, 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third[0], 'c');
    ASSERT_EQ(stream.held.size(), 3u);
    // (nor is the frame peeked at kept: it is read again when opened)
    for (const auto& frame : stream.held) EXPECT_TRUE(frame.data.empty()) << frame.number;
    EXPECT_EQ(peek_y4m_luminance(stream, 1)[0], 'b');
    EXPECT_EQ(peek_y4m_luminance(stream, 2)[7], 'c');
    EXPECT_EQ(stream.peeked.size(), 8u);  // the luminance alone
    for (int k : {1, 0, 3, 2}) {
        open_y4m_frame(stream, k);
        const bool last = k == 3;
        EXPECT_EQ(y4m_frame_cut_short(stream), last) << k;
        std::vector<uint8_t> expected(12, static_cast<uint8_t>('a' + k));
        if (last) std::fill(expected.begin() + 7, expected.end(), 255);
        EXPECT_EQ(take_y4m_frame(stream), expected) << k;
    }
}

}  // namespace
}  // namespace kavel::input
