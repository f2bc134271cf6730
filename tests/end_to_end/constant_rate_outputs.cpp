// Every stream a kavel job of the end-to-end tests writes is checked: a
// constant-rate one (a bit_rate and vbv_delay values in its video, whatever the
// options that chose it) must keep its buffer, in a container too (its video
// taken out by ffmpeg). Jobs that say the rate is too low are left to the tests
// of that warning, which compare its count with the check's.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "vbv_check.h"

namespace kavel::testing {
namespace {

std::vector<uint8_t> video_of(const std::filesystem::path& output)
{
    std::vector<uint8_t> bytes = read_file(output.string());
    const bool elementary = bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0xB3;
    const bool system = bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0xBA;
    const bool transport = bytes.size() >= 189 && bytes[0] == 0x47 && bytes[188] == 0x47;
    if (elementary || bytes.empty()) return bytes;
    if (!system && !transport) return {};
    const std::filesystem::path video = output.string() + ".video.m1v";
    const run_result demux = run_program("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", output.string(), "-map", "0:v",
                                                             "-c", "copy", "-f", "mpeg1video", video.string()});
    // A container whose video cannot be taken out is a fault of its own, not a pass.
    EXPECT_EQ(demux.exit_status, 0) << "taking the video out of " << output.string() << ": " << demux.err;
    if (demux.exit_status != 0) return {};
    bytes = read_file(video.string());
    std::filesystem::remove(video);
    return bytes;
}

void check_constant_rate_output(const std::vector<std::string>& args, const std::string& working_dir,
                                const run_result& result)
{
    if (args.empty() || args.back() == "-" || args.back().empty() || args.back()[0] == '-') return;
    if (result.err.find("do not fit the buffer") != std::string::npos) return;
    std::filesystem::path output = args.back();
    if (output.is_relative()) output = std::filesystem::path(working_dir) / output;
    std::error_code error;
    if (!std::filesystem::is_regular_file(output, error)) return;
    const std::vector<uint8_t> video = video_of(output);
    if (video.empty()) return;
    const vbv_report report = check_vbv(video);
    if (!report.parsed || !report.constant_rate) return;
    EXPECT_EQ(report.first_problem, "") << "the constant-rate stream " << output.string();
}

const bool registered = (set_kavel_run_check(check_constant_rate_output), true);

}  // namespace
}  // namespace kavel::testing
