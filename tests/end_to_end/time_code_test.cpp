// Group-of-pictures time codes over long jobs: every group's time code is that
// of its first picture at the picture rate's whole pictures per second, past
// the first minute at every rate and past the first hour at 23.976 and 24 Hz.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace kavel::testing {
namespace {

// A y4m stream of frames frames of 16x16 grey.
std::string grey_stream(int frames)
{
    std::string stream = "YUV4MPEG2 W16 H16 F24:1 C420jpeg\n";
    const std::string frame = "FRAME\n" + std::string(384, static_cast<char>(128));
    stream.reserve(stream.size() + frame.size() * static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) stream += frame;
    return stream;
}

struct time_code {
    int hours, minutes, seconds, pictures;
};

// The time codes of the stream's group-of-pictures headers, in order.
std::vector<time_code> gop_time_codes(const std::vector<uint8_t>& stream)
{
    std::vector<time_code> codes;
    for (size_t at = 0; at + 8 <= stream.size(); ++at) {
        if (stream[at] != 0 || stream[at + 1] != 0 || stream[at + 2] != 1 || stream[at + 3] != 0xB8) continue;
        const uint32_t bits = uint32_t{stream[at + 4]} << 24 | uint32_t{stream[at + 5]} << 16 |
                              uint32_t{stream[at + 6]} << 8 | stream[at + 7];
        // drop_frame_flag, hours 5, minutes 6, marker, seconds 6, pictures 6
        codes.push_back({static_cast<int>(bits >> 26 & 31), static_cast<int>(bits >> 20 & 63),
                         static_cast<int>(bits >> 13 & 63), static_cast<int>(bits >> 7 & 63)});
    }
    return codes;
}

TEST(TimeCodes, FollowTheFramesOverLongJobsAtEveryPictureRate)
{
    struct rate_case {
        int code;
        int per_second;  // whole pictures per second, as time codes count them
        bool long_job;   // past the first hour
    };
    const rate_case cases[] = {{1, 24, true}, {2, 24, true}, {3, 25, false}, {4, 30, false},
                               {5, 30, false}, {6, 50, false}, {7, 60, false}, {8, 60, false}};
    constexpr int group = 6;  // I and five P pictures: a group of pictures each cycle
    constexpr int long_frames = 3600 * 24 + 6 * 24 * 10 + group, short_frames = 61 * 60 + 5 * group;
    scratch_dir dir;
    write_file(dir.file("long.y4m"), grey_stream(long_frames));
    write_file(dir.file("short.y4m"), grey_stream(short_frames));
    write_file(dir.file("job.ctl"), "I 8\nP 8 0 0\nP 8 0 0\nP 8 0 0\nP 8 0 0\nP 8 0 0\n");
    for (const rate_case& c : cases) {
        SCOPED_TRACE("picture rate code " + std::to_string(c.code));
        const int frames = c.long_job ? long_frames : short_frames;
        const auto run = run_kavel({"-f" + std::to_string(c.code), "job.ctl", c.long_job ? "long.y4m" : "short.y4m",
                                    "out.m1v"},
                                   dir.path().string());
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const std::vector<time_code> codes = gop_time_codes(read_file(dir.file("out.m1v")));
        ASSERT_EQ(codes.size(), static_cast<size_t>((frames + group - 1) / group));
        for (size_t g = 0; g < codes.size(); ++g) {
            const int frame = static_cast<int>(g) * group, n = c.per_second;
            const time_code& t = codes[g];
            EXPECT_EQ(t.hours, frame / (3600 * n)) << "group " << g;
            EXPECT_EQ(t.minutes, frame / (60 * n) % 60) << "group " << g;
            EXPECT_EQ(t.seconds, frame / n % 60) << "group " << g;
            EXPECT_EQ(t.pictures, frame % n) << "group " << g;
            if (::testing::Test::HasFailure()) break;
        }
        // the last group lies past the first hour, or the first minute
        EXPECT_EQ(codes.back().hours >= 1, c.long_job);
        EXPECT_GE(codes.back().hours * 60 + codes.back().minutes, 1);
    }
}

}  // namespace
}  // namespace kavel::testing
