// --audio: the sound beside the video in a system stream and in a transport
// stream. ffprobe shows both streams with durations within one audio frame,
// ffmpeg decodes both and gives back the video and the Layer II bytes as they
// went in, and both buffers of the target decoder hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "std_check.h"
#include "stream_check.h"
#include "support/audio_files.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

// Runs a command line through sh with dir as its working directory, so commands can use bare file
// names and pipes.
run_result shell(const std::string& command, const std::string& dir)
{
    return run_program("/bin/sh", {"-c", command}, dir);
}

// One container setup. The options serve two runs, with the container flag and without it, and
// sample_rate also sets the length of the tone and the allowed difference in duration.
struct audio_case {
    const char* name;
    std::vector<std::string> options;  // the container and anything else
    int sample_rate;
    int channels;
    const char* output;
};

class AudioStreams : public ::testing::TestWithParam<audio_case> {};

// Codes the same scene twice, as a bare elementary stream for reference and as a container with
// sound, then takes the container apart again and compares both parts byte for byte.
TEST_P(AudioStreams, KeepSyncAndBothBuffers)
{
    const audio_case& c = GetParam();
    scratch_dir dir;
    const std::string path = dir.path().string();
    const int frames = 25;  // one second at 25 Hz
    write_scene(path, image_kind::ppm, 64, 48, frames, {3, -2, 5, 1, 2});
    write_file(dir.file("s.ctl"), "I 6\nB 8 1 0 1 0\nB 8 1 0 1 0\nP 7 1 0\n");
    // As many samples as the sample rate gives one second of sound, the length of the 25 frames.
    write_file(dir.file("in.wav"), tone_wav({c.channels, c.sample_rate, 16, 1, false}, c.sample_rate));
    std::vector<std::string> plain;
    for (const std::string& option : c.options) {
        // Only the container flags go. An option such as -b300 changes how the pictures are coded,
        // so the reference must keep it to match.
        if (option != "-s" && option != "--ts") plain.push_back(option);
    }
    plain.insert(plain.end(), {"s.ctl", "frames.txt", "es.m1v"});
    ASSERT_EQ(run_kavel(plain, path).exit_status, 0);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--audio=in.wav", "s.ctl", "frames.txt", c.output});
    const auto run = run_kavel(args, path);
    ASSERT_EQ(run.exit_status, 0) << run.err;

    const std_report buffers = check_std(read_file(dir.file(c.output)));
    EXPECT_TRUE(buffers.parsed);
    EXPECT_EQ(buffers.first_problem, "");
    // An assertion, since the next line indexes the second buffer, the video's, which must hold
    // one unit per frame.
    ASSERT_EQ(buffers.buffers.size(), 2u);
    EXPECT_EQ(buffers.buffers[1].units, frames);

    // ffprobe: both streams, the same start, durations within one audio frame
    const auto probe = shell(std::string("ffprobe -v error -show_entries stream=codec_name,start_time,duration -of "
                                         "csv=p=0 ") + c.output + " | sort -u",
                             path);
    // The status is that of sort, the last command of the pipe; an ffprobe that lists nothing
    // shows up in the codec comparison below.
    ASSERT_EQ(probe.exit_status, 0) << probe.err;
    std::istringstream lines(probe.out);
    std::string line;
    std::vector<std::string> codecs;
    std::vector<double> starts, durations;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string codec, start, duration;
        std::getline(fields, codec, ',');
        std::getline(fields, start, ',');
        std::getline(fields, duration, ',');
        codecs.push_back(codec);
        starts.push_back(std::atof(start.c_str()));
        durations.push_back(std::atof(duration.c_str()));
    }
    // Sorting puts mp2 before mpeg1video whatever the order in the container, so index 0 is the
    // sound and index 1 the video from here on.
    ASSERT_EQ(codecs, (std::vector<std::string>{"mp2", "mpeg1video"})) << probe.out;
    EXPECT_NEAR(starts[0], starts[1], 1e-3) << probe.out;
    // A Layer II frame holds 1152 samples: at 44100 Hz that is about 26 ms, at 32000 Hz 36 ms.
    EXPECT_NEAR(durations[0], durations[1], 1152.0 / c.sample_rate) << probe.out;
    // Without this, two durations that are equally wrong would pass.
    EXPECT_NEAR(durations[1], 1.0, 0.05) << probe.out;

    const auto decode = shell(std::string("ffmpeg -nostdin -v error -err_detect explode -i ") + c.output + " -f null -", path);
    EXPECT_EQ(decode.exit_status, 0) << decode.err;
    const auto video = shell(std::string("ffmpeg -nostdin -v error -i ") + c.output + " -map 0:v -c copy -f mpeg1video out.m1v", path);
    ASSERT_EQ(video.exit_status, 0) << video.err;
    EXPECT_EQ(read_file(dir.file("out.m1v")), read_file(dir.file("es.m1v")));
    // the Layer II frames as they went in: a container of them again gives the same bytes
    const auto sound = shell(std::string("ffmpeg -nostdin -v error -i ") + c.output + " -map 0:a -c copy -f mp2 out.mp2", path);
    ASSERT_EQ(sound.exit_status, 0) << sound.err;
    // A new name with the same ending keeps the first output for the final comparison.
    args.back() = std::string("again.") + (std::string(c.output).find(".ts") != std::string::npos ? "ts" : "mpg");
    // Fourth from the end is --audio, as it was inserted ahead of the control file, the frame list
    // and the output.
    args[args.size() - 4] = "--audio=out.mp2";
    const auto again = run_kavel(args, path);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(read_file(dir.file(args.back())), read_file(dir.file(c.output)));
}

// At 44100 Hz a frame lasts 1152 * 90000 / 44100 = 2351.02 ticks of a 90 kHz clock, not a whole
// number; at 48000 Hz it is exactly 2160.
INSTANTIATE_TEST_SUITE_P(
    Containers, AudioStreams,
    ::testing::Values(audio_case{"system_stream_stereo_44100", {"-s"}, 44100, 2, "out.mpg"},
                      audio_case{"system_stream_mono_32000_constant_rate", {"-s", "-b300"}, 32000, 1, "out.mpg"},
                      audio_case{"transport_stream_stereo_48000", {"--ts"}, 48000, 2, "out.ts"},
                      audio_case{"transport_stream_mono_44100_constant_rate", {"--ts", "-b300"}, 44100, 1, "out.ts"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioStreams, NeedAContainer)
{
    // None of the named inputs is created here, so the message expected below is about the option
    // and not about a file.
    const auto run = run_kavel({"--audio=in.wav", "s.ctl", "frames.txt", "out.m1v"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "option --audio needs a container: -s, --ts or --target=vcd\n");
}

}  // namespace
}  // namespace kavel::testing
