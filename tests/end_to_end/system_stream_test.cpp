// -s: the system stream's video, taken out again by ffmpeg, is the elementary
// stream kavel writes without -s; packs of 2048 bytes; ffprobe shows the real
// duration; ffmpeg and mpeg2dec find every picture in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "std_check.h"
#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Commands run through /bin/sh, so they can redirect, and in dir, so they can name the job's files
// without a path.
run_result shell(const std::string& command, const std::string& dir)
{
    return run_program("/bin/sh", {"-c", command}, dir);
}

struct system_case {
    const char* name;
    std::string scheme;
    std::vector<std::string> options;
    int frames;
    const char* duration;  // as ffprobe prints it
    int width = 64, height = 48;
};

// The video packets of a system stream: how many carry time stamps, and how many not.
struct packet_counts {
    int stamped = 0, unstamped = 0;
    bool parsed = true;
};

packet_counts count_video_packets(const std::vector<uint8_t>& stream)
{
    packet_counts counts;
    size_t at = 0;
    while (at + 4 <= stream.size()) {
        if (stream[at] != 0 || stream[at + 1] != 0 || stream[at + 2] != 1) {
            counts.parsed = false;
            break;
        }
        const uint8_t code = stream[at + 3];
        if (code == 0xB9) break;  // the end code
        if (code == 0xBA) {  // pack header
            at += 12;
            continue;
        }
        if (at + 6 > stream.size()) {
            counts.parsed = false;
            break;
        }
        const size_t length = size_t{stream[at + 4]} << 8 | stream[at + 5];
        if (code == 0xE0) {
            size_t field = at + 6;
            while (field < at + 6 + length && stream[field] == 0xFF) ++field;  // stuffing
            if ((stream[field] & 0xC0) == 0x40) field += 2;                   // STD buffer
            const uint8_t flags = stream[field] & 0xF0;
            (flags == 0x20 || flags == 0x30 ? counts.stamped : counts.unstamped) += 1;
        }
        at += 6 + length;
    }
    return counts;
}

class SystemStreams : public ::testing::TestWithParam<system_case> {};

TEST_P(SystemStreams, CarryTheElementaryStreamWithItsDuration)
{
    const system_case& c = GetParam();
    scratch_dir dir;
    const std::string path = dir.path().string();
    write_scene(path, image_kind::ppm, c.width, c.height, c.frames, {3, -2, 5, 1, 2});
    write_file(dir.file("s.ctl"), c.scheme);
    std::vector<std::string> plain = c.options, wrapped = c.options, piped = c.options;
    plain.insert(plain.end(), {"s.ctl", "frames.txt", "es.m1v"});
    wrapped.insert(wrapped.end(), {"-v1", "-s", "s.ctl", "frames.txt", "sys.mpg"});
    piped.insert(piped.end(), {"-v1", "-s", "s.ctl", "frames.txt", "-"});
    ASSERT_EQ(run_kavel(plain, path).exit_status, 0);
    const auto to_file = run_kavel(wrapped, path);
    ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
    const auto to_pipe = run_kavel(piped, path);
    ASSERT_EQ(to_pipe.exit_status, 0) << to_pipe.err;
    const std::vector<uint8_t> system = read_file(dir.file("sys.mpg"));
    EXPECT_EQ(to_pipe.out, std::string(system.begin(), system.end()));
    EXPECT_EQ(to_pipe.err, to_file.out);

    // Packs of 2048 bytes, each beginning with a pack start code; the end code last.
    ASSERT_GT(system.size(), 4u);
    for (size_t at = 0; at + 4 < system.size(); at += 2048) {
        EXPECT_EQ(std::vector<uint8_t>(system.begin() + at, system.begin() + at + 4),
                  (std::vector<uint8_t>{0, 0, 1, 0xBA})) << "pack at " << at;
    }
    EXPECT_EQ(std::vector<uint8_t>(system.end() - 4, system.end()), (std::vector<uint8_t>{0, 0, 1, 0xB9}));

    // Pictures larger than a packet: a time stamp where a picture starts, none in the packets after.
    const packet_counts packets = count_video_packets(system);
    EXPECT_TRUE(packets.parsed);
    EXPECT_GE(packets.stamped, 1);
    EXPECT_LE(packets.stamped, c.frames);
    if (c.width >= 352) {
        EXPECT_GT(packets.unstamped, 0);
    }

    const std_report buffers = check_std(system);
    EXPECT_TRUE(buffers.parsed);
    EXPECT_EQ(buffers.first_problem, "");

    const auto copy = shell("ffmpeg -nostdin -v error -i sys.mpg -c copy -f mpeg1video out.m1v", path);
    ASSERT_EQ(copy.exit_status, 0) << copy.err;
    EXPECT_EQ(read_file(dir.file("out.m1v")), read_file(dir.file("es.m1v")));

    const auto probe = shell("ffprobe -v error -show_entries format=duration -of csv=p=0 sys.mpg", path);
    EXPECT_EQ(probe.out, std::string(c.duration) + "\n") << probe.err;

    const auto frames = shell("ffprobe -v error -err_detect explode -count_frames -show_entries "
                              "stream=nb_read_frames -of csv=p=0 sys.mpg", path);
    EXPECT_EQ(frames.out, std::to_string(c.frames) + "\n") << frames.err;
    const auto mpeg2dec = shell("mpeg2dec -s -o null sys.mpg 2>&1", path);
    EXPECT_NE(mpeg2dec.out.find(std::to_string(c.frames) + " frames decoded"), std::string::npos) << mpeg2dec.out;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, SystemStreams,
    ::testing::Values(
        system_case{"b_pictures_25hz", "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n", {}, 9, "0.360000"},
        system_case{"leading_b_entries_30000_1001", "B 8 1 0 1 0\nI 6\nB 8 1 0 1 0\nP 7 1 0\n", {"-f4"}, 10,
                    "0.333667"},
        system_case{"intra_only_xing_24hz", "I 5\n", {"-x", "-f2"}, 6, "0.250000"},
        system_case{"predicted_only_60hz", "I 5\nP 7 1 0\n", {"-f8"}, 7, "0.116667"},
        // packs go to a file as the pictures are coded, and the finished stream over them; to a pipe at the end
        system_case{"constant_rate", "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n", {"-b300"}, 9, "0.360000"},
        // real sizes: pictures over many packets
        system_case{"video_cd_size_at_1150_kbits",
                    "B 8 2 0 2 0\nB 8 2 0 2 0\nI 5\nB 8 2 0 2 0\nB 8 2 0 2 0\nP 6 2 0\n", {"-b1150"}, 15,
                    "0.600000", 352, 288},
        system_case{"pal_size", "I 4\nB 6 2 0 2 0\nB 6 2 0 2 0\nP 5 2 0\n", {}, 9, "0.360000", 768, 576},
        system_case{"pal_size_rate_aware_at_4000_kbits", "I 4\nB 6 2 0 2 0\nP 5 2 0\n", {"-m2", "-b4000"}, 7,
                    "0.280000", 768, 576}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavel::testing
