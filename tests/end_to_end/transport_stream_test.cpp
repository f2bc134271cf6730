// --ts: 188-byte packets with a PAT and a PMT that name the MPEG-1 video, the
// video taken out again by ffmpeg is the stream kavel writes without --ts,
// ffmpeg and mpeg2dec decode every picture, ffprobe shows the real duration,
// and the target decoder's buffers hold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bitstream/transport_stream.h"
#include "std_check.h"
#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Encodes the same scene twice per case, once as a bare elementary stream and once with --ts, then
// checks the second file layer by layer. The bytes are read first: packet size and sync bytes, the
// two tables, then counters and clock references in a single pass over the packets. After that
// come the buffer replay and the external tools, which run in the scratch folder on the files the
// encoder left there. The fatal assertions guard the indexing that follows them, so the order of
// the checks matters.
run_result shell(const std::string& command, const std::string& dir)
{
    // Going through the shell lets the commands below use pipes and redirections.
    return run_program("/bin/sh", {"-c", command}, dir);
}

// The section a packet of this PID begins (pointer_field 0), checked by its CRC.
std::vector<uint8_t> first_section(const std::vector<uint8_t>& ts, int pid)
{
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        // The PID is 13 bits across two bytes; bit 0x40 marks a packet in which a section starts,
        // so continuation packets are skipped.
        if (((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[1] & 0x40)) continue;
        // Four header bytes, the pointer_field byte, then as many bytes as it says; this holds for
        // packets without an adaptation field.
        const uint8_t* section = p + 5 + p[4];
        // The 12-bit length field counts what follows it, hence the 3 bytes added for the table id
        // and the field itself.
        const size_t length = 3 + ((section[1] & 0x0F) << 8 | section[2]);
        if (bitstream::section_crc(section, length) != 0) return {};  // the CRC makes the whole come to 0
        return std::vector<uint8_t>(section, section + length);
    }
    // An empty result fails the caller's size assertion before any byte is indexed.
    return {};
}

struct transport_case {
    // Becomes part of the test's name, so letters, digits and underscores only.
    const char* name;
    std::string scheme;
    std::vector<std::string> options;
    int frames;
    const char* duration;  // as ffprobe prints it
};

class TransportStreams : public ::testing::TestWithParam<transport_case> {};

TEST_P(TransportStreams, CarryTheElementaryStreamForEveryDecoder)
{
    const transport_case& c = GetParam();
    scratch_dir dir;
    const std::string path = dir.path().string();
    write_scene(path, image_kind::ppm, 64, 48, c.frames, {3, -2, 5, 1, 2});
    write_file(dir.file("s.ctl"), c.scheme);
    std::vector<std::string> plain = c.options, wrapped = c.options;
    plain.insert(plain.end(), {"s.ctl", "frames.txt", "es.m1v"});
    wrapped.insert(wrapped.end(), {"--ts", "s.ctl", "frames.txt", "out.ts"});
    ASSERT_EQ(run_kavel(plain, path).exit_status, 0);
    const auto run = run_kavel(wrapped, path);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<uint8_t> ts = read_file(dir.file("out.ts"));
    // Whole packets only, so the later loops may read any byte of a packet without a bounds check.
    ASSERT_EQ(ts.size() % 188, 0u);
    for (size_t at = 0; at < ts.size(); at += 188) ASSERT_EQ(ts[at], 0x47) << "packet at " << at;

    // PAT: program 1 on PID 0x1000; PMT: PCR and MPEG-1 video (type 1) on 0x100.
    const std::vector<uint8_t> pat = first_section(ts, 0);
    // 8 bytes of header, 4 for a single program and 4 of CRC.
    ASSERT_EQ(pat.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(pat.begin() + 8, pat.begin() + 12), (std::vector<uint8_t>{0, 1, 0xF0, 0x00}));
    const std::vector<uint8_t> pmt = first_section(ts, bitstream::program_map_pid);
    // 12 bytes of header, 5 for a single stream without descriptors and 4 of CRC.
    ASSERT_EQ(pmt.size(), 21u);
    // The top three bits are reserved and set, so 0xE1 0x00 reads as PID 0x100.
    EXPECT_EQ(std::vector<uint8_t>(pmt.begin() + 8, pmt.begin() + 10), (std::vector<uint8_t>{0xE1, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(pmt.begin() + 12, pmt.begin() + 15), (std::vector<uint8_t>{0x01, 0xE1, 0x00}));

    // continuity counters (a packet without payload repeats the last), and a PCR at least every 0.1 s
    std::map<int, int> last_counter;
    std::vector<int64_t> pcrs;
    for (size_t at = 0; at < ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const bool payload = (p[3] & 0x10) != 0;
        // A PCR needs the flags byte and six more, hence a length of at least 7 before its flag is
        // trusted.
        if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
            // Only the 33-bit base is kept, in 90 kHz ticks; the 27 MHz extension is dropped.
            pcrs.push_back(int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | p[10] >> 7);
        }
        // Null packets are padding, and their counters carry no meaning.
        if (pid == 0x1FFF) continue;
        const int counter = p[3] & 0x0F;
        if (last_counter.count(pid)) {
            // The counter has four bits: after 15, a packet with payload must carry 0.
            EXPECT_EQ(counter, payload ? (last_counter[pid] + 1) & 0x0F : last_counter[pid]) << "packet at " << at;
        }
        if (payload || !last_counter.count(pid)) last_counter[pid] = payload ? counter : (counter + 1) & 0x0F;
    }
    ASSERT_GE(pcrs.size(), 2u);
    // 0.1 s is 9000 ticks of 90 kHz.
    for (size_t i = 1; i < pcrs.size(); ++i) EXPECT_LE(pcrs[i] - pcrs[i - 1], 9000) << "PCR " << i;

    const std_report buffers = check_std(ts);
    EXPECT_TRUE(buffers.parsed);
    EXPECT_EQ(buffers.first_problem, "");
    ASSERT_EQ(buffers.buffers.size(), 1u);
    // One access unit for each picture.
    EXPECT_EQ(buffers.buffers[0].units, c.frames);

    // Copying without re-encoding is what makes a byte comparison possible.
    const auto copy = shell("ffmpeg -nostdin -v error -i out.ts -c copy -f mpeg1video out.m1v", path);
    ASSERT_EQ(copy.exit_status, 0) << copy.err;
    EXPECT_EQ(read_file(dir.file("out.m1v")), read_file(dir.file("es.m1v")));
    const auto probe = shell("ffprobe -v error -show_entries format=duration -of csv=p=0 out.ts", path);
    EXPECT_EQ(probe.out, std::string(c.duration) + "\n") << probe.err;
    // ffprobe can list a stream again under its program, so only the first line counts.
    const auto frames = shell("ffprobe -v error -err_detect explode -count_frames -show_entries "
                              "stream=nb_read_frames -of csv=p=0 out.ts | head -1", path);
    EXPECT_EQ(frames.out, std::to_string(c.frames) + "\n") << frames.err;
    const auto mpeg2dec = shell("mpeg2dec -t 0x100 -o null out.ts 2>&1", path);
    EXPECT_NE(mpeg2dec.out.find(std::to_string(c.frames) + " frames decoded"), std::string::npos) << mpeg2dec.out;
}

// Durations are frames over picture rate: 13 at 25 Hz give 0.52 s, 7 at 60 Hz give 0.116667 s.
INSTANTIATE_TEST_SUITE_P(
    Jobs, TransportStreams,
    ::testing::Values(
        transport_case{"b_pictures_25hz", "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n", {}, 9, "0.360000"},
        transport_case{"constant_rate_b_pictures", "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n", {"-b200"}, 13,
                       "0.520000"},
        transport_case{"intra_only_24hz", "I 5\n", {"-f2"}, 6, "0.250000"},
        transport_case{"predicted_only_60hz", "I 5\nP 7 1 0\n", {"-f8"}, 7, "0.116667"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportStreams, AndASystemStreamAreOneContainerTooMany)
{
    // No input is written here: the exact message shows that the options are refused before a
    // missing file is reported.
    const auto run = run_kavel({"-s", "--ts", "s.ctl", "frames.txt", "out.ts"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "options -s and --ts choose two containers: give one of them\n");
}

}  // namespace
}  // namespace kavel::testing
