// --target=vcd: a Video CD track in the White Book layout (2,324-byte packs at
// mux_rate 3,528, a system header for each stream with the CSPS and lock
// flags, 4:3 pictures) that vcdimager, vcdxgen and vcdxbuild take without a
// warning, and whose track, ripped back from the image with vcdxrip, plays in
// ffmpeg, mpeg2dec and GStreamer's decodebin; the jobs it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "std_check.h"
#include "stream_check.h"
#include "support/audio_files.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Going through /bin/sh -c lets a command use pipes, redirections and &&. It is given dir to run
// in, so commands name the files of the scratch directory without a path.
run_result shell(const std::string& command, const std::string& dir)
{
    return run_program("/bin/sh", {"-c", command}, dir);
}

// One of the two picture formats. The height also decides the length of the sound in the test
// below, 288 lines meaning 25 Hz and any other height 30000/1001 Hz, so height and rate_option
// have to agree.
struct vcd_case {
    const char* name;
    int height;
    const char* rate_option;
    int aspect_code;  // 4:3 on 352x288, on 352x240
    int frames;
};

class VideoCd : public ::testing::TestWithParam<vcd_case> {};

TEST_P(VideoCd, TrackGoesOnADiscAndPlaysBackEverywhere)
{
    const vcd_case& c = GetParam();
    scratch_dir dir;
    const std::string path = dir.path().string();
    write_scene(path, image_kind::ppm, 352, c.height, c.frames, {3, -2, 5, 1, 2});
    write_file(dir.file("s.ctl"), "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n");
    // 25 frames at 25 Hz last 1 s, 30 frames at 30000/1001 Hz last 1.001 s.
    const double seconds = c.height == 288 ? c.frames / 25.0 : c.frames * 1001.0 / 30000;
    // The cast drops the fraction: 44100 samples for the first case, 44144 (from 44144.1) for the
    // second.
    const int samples = static_cast<int>(44100 * seconds);  // as long as the video, near enough
    write_file(dir.file("in.wav"), tone_wav({2, 44100, 16, 1, false}, samples));
    const auto run = run_kavel({"--target=vcd", c.rate_option, "--audio=in.wav", "s.ctl", "frames.txt", "track.mpg"}, path);
    ASSERT_EQ(run.exit_status, 0) << run.err;

    const std::vector<uint8_t> track = read_file(dir.file("track.mpg"));
    // Fatal, because the checks below step through the track in strides of 2,324 bytes and take
    // fixed offsets in each pack.
    ASSERT_EQ(track.size() % 2324, 0u);  // whole sectors, the end code inside the last
    EXPECT_EQ(std::vector<uint8_t>(track.end() - 4, track.end()), (std::vector<uint8_t>{0, 0, 1, 0xB9}));
    for (size_t at = 0; at + 4 < track.size(); at += 2324) {
        ASSERT_EQ(std::vector<uint8_t>(track.begin() + at, track.begin() + at + 4), (std::vector<uint8_t>{0, 0, 1, 0xBA}))
            << "pack at " << at;
        // The three bytes are a marker bit, the 22 bits of mux_rate and another marker bit:
        // 0x801B91 without its top bit is 0x1B91, or 7057, and shifted right by one it is 3528.
        ASSERT_EQ(std::vector<uint8_t>(track.begin() + at + 9, track.begin() + at + 12),
                  (std::vector<uint8_t>{0x80, 0x1B, 0x91}))  // mux_rate 3528
            << "pack at " << at;
    }
    // the video's system header in the first sector, the audio's in the second: CSPS, both locks
    EXPECT_EQ(std::vector<uint8_t>(track.begin() + 12, track.begin() + 27),
              (std::vector<uint8_t>{0, 0, 1, 0xBB, 0, 9, 0x80, 0x1B, 0x91, 0x01, 0xE1, 0xFF, 0xE0, 0xE0, 46}));
    // The system header follows the 12 bytes of the pack header. 0x05 is an audio bound of 1 with
    // the CSPS flag, 0xE0 both lock flags, a marker and a video bound of 0. After stream C0, 0xC0
    // and 32 give a buffer of 32 units of 128 bytes, 4,096 in all; in the video's header 0xE0 and
    // 46 give 46 units of 1,024 bytes, 47,104 in all. The bounds read by check_std below must be
    // these same two numbers.
    EXPECT_EQ(std::vector<uint8_t>(track.begin() + 2324 + 12, track.begin() + 2324 + 27),
              (std::vector<uint8_t>{0, 0, 1, 0xBB, 0, 9, 0x80, 0x1B, 0x91, 0x05, 0xE0, 0xFF, 0xC0, 0xC0, 32}));
    const std_report buffers = check_std(track);
    EXPECT_EQ(buffers.first_problem, "");
    ASSERT_EQ(buffers.buffers.size(), 2u);
    const int64_t audio_frames = buffers.buffers[0].units;  // stream C0 first
    // Rounded up, as the last samples fill only part of an audio frame: 44100 and 44144 samples
    // both take 39 frames of 1,152.
    EXPECT_EQ(audio_frames, (samples + 1151) / 1152);
    EXPECT_EQ(buffers.buffers[1].units, c.frames);
    EXPECT_EQ(buffers.buffers[0].bound, 4096u);
    EXPECT_EQ(buffers.buffers[1].bound, 47104u);

    // both streams as long as each other, within an audio frame
    const auto durations = shell("ffprobe -v error -show_entries stream=duration -of csv=p=0 track.mpg", path);
    // The blank in the scan format also matches the line feed between the two durations. Which
    // stream comes first does not matter, since only the difference is compared.
    double first = 0, second = 0;
    ASSERT_EQ(std::sscanf(durations.out.c_str(), "%lf %lf", &first, &second), 2) << durations.out;
    EXPECT_NEAR(first, second, 1152.0 / 44100) << durations.out;

    // the sequence header: 4:3, 1150 kbit/s, a 40 KB buffer, constrained parameters
    const auto video = shell("ffmpeg -nostdin -v error -i track.mpg -map 0:v -c copy -f mpeg1video es.m1v", path);
    ASSERT_EQ(video.exit_status, 0) << video.err;
    const std::vector<uint8_t> es = read_file(dir.file("es.m1v"));
    ASSERT_GT(es.size(), 12u);
    EXPECT_EQ(es[7] >> 4, c.aspect_code);
    // bit_rate is 18 bits long: bytes 8 and 9 and the top two bits of byte 10. 2875 units of 400
    // bit/s are 1,150,000 bit/s.
    EXPECT_EQ(uint32_t{es[8]} << 10 | uint32_t{es[9]} << 2 | es[10] >> 6, 2875u);  // 400 bit/s units
    // Bit 5 of byte 10 is a marker and is masked off. The ten bits after it count units of 16,384
    // bits, so 20 is 327,680 bits, or 40,960 bytes.
    EXPECT_EQ((es[10] & 0x1F) << 5 | es[11] >> 3, 20);
    EXPECT_EQ(es[11] >> 2 & 1, 1);

    // vcdimager, and vcdxgen with vcdxbuild: no warning at all
    const auto image = shell("vcdimager -t vcd2 -c disc.cue -b disc.bin track.mpg 2>&1", path);
    EXPECT_EQ(image.exit_status, 0) << image.out;
    EXPECT_EQ(image.out.find("WARN"), std::string::npos) << image.out;
    EXPECT_NE(image.out.find("finished ok"), std::string::npos) << image.out;
    // vcdxgen and vcdxbuild work in a directory of their own, apart from disc.bin and disc.cue,
    // which the rip below still needs.
    ASSERT_EQ(shell("mkdir x && cd x && vcdxgen -t vcd2 ../track.mpg 2>&1", path).exit_status, 0);
    const auto build = shell("cd x && vcdxbuild videocd.xml 2>&1", path);
    EXPECT_EQ(build.exit_status, 0) << build.out;
    EXPECT_EQ(build.out.find("WARN"), std::string::npos) << build.out;

    // the track ripped back from the image
    const auto rip = shell("mkdir r && cd r && vcdxrip -b ../disc.bin -c ../disc.cue 2>&1", path);
    ASSERT_EQ(rip.exit_status, 0) << rip.out;
    const std::string ripped = "r/avseq01.mpg";
    // The sort fixes the order of the two lines, mp2 before mpeg1video. The exit status of this
    // pipeline would be that of sort, so the test relies on the text alone.
    const auto ffmpeg = shell("ffprobe -v error -err_detect explode -count_frames -show_entries "
                              "stream=codec_name,nb_read_frames -of csv=p=0 " + ripped + " | sort",
                              path);
    EXPECT_EQ(ffmpeg.out, "mp2," + std::to_string(audio_frames) + "\nmpeg1video," + std::to_string(c.frames) + "\n")
        << ffmpeg.err;
    const auto mpeg2dec = shell("mpeg2dec -s -o null " + ripped + " 2>&1", path);
    EXPECT_NE(mpeg2dec.out.find(std::to_string(c.frames) + " frames decoded"), std::string::npos) << mpeg2dec.out;
    // Each branch after decodebin has its own queue, so that neither the picture sink nor the
    // sound sink holds up the other.
    const auto gstreamer = shell("gst-launch-1.0 -q filesrc location=" + ripped +
                                     " ! decodebin name=d d. ! queue ! videoconvert ! video/x-raw,format=I420 ! "
                                     "filesink location=v.yuv d. ! queue ! audioconvert ! audio/x-raw,format=S16LE ! "
                                     "filesink location=a.pcm 2>&1",
                                 path);
    EXPECT_EQ(gstreamer.exit_status, 0) << gstreamer.out;
    // I420 takes one and a half bytes per pel: 25 pictures of 352x288 are 3,801,600 bytes.
    EXPECT_EQ(read_file(dir.file("v.yuv")).size(), static_cast<size_t>(c.frames) * 352 * c.height * 3 / 2);
    // the sound whole: every 1,152-sample frame, stereo 16-bit
    EXPECT_EQ(read_file(dir.file("a.pcm")).size(), static_cast<size_t>(audio_frames) * 1152 * 4);
}

INSTANTIATE_TEST_SUITE_P(PalAndNtsc, VideoCd,
                         ::testing::Values(vcd_case{"pal_352x288_25hz", 288, "-f3", 8, 25},
                                           vcd_case{"ntsc_352x240_29_97hz", 240, "-f4", 12, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoCd, RefusesWhatADiscCannotHold)
{
    scratch_dir dir;
    const std::string path = dir.path().string();
    write_scene(path, image_kind::ppm, 320, 240, 2, {1, 0, 2, 1, 0});
    write_file(dir.file("s.ctl"), "I 6\nP 7 1 0\n");
    write_file(dir.file("48k.wav"), tone_wav({2, 48000, 16, 1, false}, 4800));
    write_file(dir.file("mono.wav"), tone_wav({1, 44100, 16, 1, false}, 4410));
    // The whole of standard error has to match. The jobs with -b300 and --ts have the same 320x240
    // pictures as the first one, yet their message is about the options: a clash of options is
    // reported ahead of a wrong picture size.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--target=vcd"},
         "--target=vcd needs pictures of 352x288 at 25 Hz (-f3) or 352x240 at 29.97 Hz (-f4); this job's are 320x240 at "
         "picture rate code 3\n"},
        {{"--target=vcd", "-b300"}, "a Video CD track is 1150 kbit/s: --target=vcd sets -b1150, leave out -b\n"},
        {{"--target=vcd", "--ts"}, "a Video CD track is a system stream: --target=vcd and --ts do not go together\n"},
        {{"--target=svcd"}, "option --target takes vcd (a Video CD track)\n"},
    };
    for (const auto& [options, message] : refused) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"s.ctl", "frames.txt", "out.mpg"});
        const auto run = run_kavel(args, path);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err, message);
    }
    // Pictures of an accepted size, at the 25 Hz that holds without -f, so that only the sound is
    // left to refuse.
    write_scene(path, image_kind::ppm, 352, 288, 2, {1, 0, 2, 1, 0});
    for (const auto& [file, what] : {std::pair<std::string, std::string>{"48k.wav", "48000 Hz stereo at 224"},
                                     {"mono.wav", "44100 Hz mono at 112"}}) {
        const auto run = run_kavel({"--target=vcd", "--audio=" + file, "s.ctl", "frames.txt", "out.mpg"}, path);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err, "--target=vcd needs 44.1 kHz stereo audio (Layer II at 224 kbit/s); " + file + " is " + what +
                               " kbit/s\n");
    }
}

}  // namespace
}  // namespace kavel::testing
