// The reports beside the stream: the status line on a terminal and on a pipe,
// the JSON lines of --stats against the stream's own pictures, the measures of
// --psnr and --ssim against ffmpeg's filters on the decoded stream, and the
// stream and console lines the same with and without them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stream_check.h"
#include "support/test_support.h"

namespace kavel::testing {
namespace {

const std::string ibbp_scheme = "I 4\nB 6 1 0 1 0\nB 6 1 0 1 0\nP 5 1 0\n";

// A y4m clip from ffmpeg's test pattern (moving, with colour and detail).
void make_clip(const std::string& dir, int frames, const std::string& size = "176x144")
{
    const run_result made =
        run_program("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                        "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "clip.y4m"},
                    dir);
    ASSERT_EQ(made.exit_status, 0) << made.err;
}

// One JSON line's fields: numbers, strings (unquoted), true and null, as text.
std::map<std::string, std::string> json_fields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    size_t at = line.find('"');
    while (at != std::string::npos) {
        const size_t name_end = line.find('"', at + 1);
        const std::string name = line.substr(at + 1, name_end - at - 1);
        size_t value = name_end + 2;  // past ":
        size_t end = value;
        if (line[value] == '"') {
            end = line.find('"', value + 1) + 1;
            fields[name] = line.substr(value + 1, end - value - 2);
        } else {
            end = line.find_first_of(",}", value);
            fields[name] = line.substr(value, end - value);
        }
        at = line.find('"', end);
    }
    return fields;
}

std::vector<std::map<std::string, std::string>> json_lines(const std::string& text)
{
    std::vector<std::map<std::string, std::string>> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        lines.push_back(json_fields(line));
    }
    EXPECT_EQ(start, text.size()) << "the last line has no line end";
    return lines;
}

double number(const std::map<std::string, std::string>& fields, const std::string& name)
{
    const auto found = fields.find(name);
    EXPECT_NE(found, fields.end()) << name;
    return found == fields.end() ? NAN : std::strtod(found->second.c_str(), nullptr);
}

TEST(Reports, StatsAreTheStreamsOwnPictures)
{
    scratch_dir dir;
    make_clip(dir.path().string(), 14);
    write_file(dir.file("ibbp.ctl"), ibbp_scheme);
    for (const std::string rate : {"", "-b400"}) {
        SCOPED_TRACE(rate);
        std::vector<std::string> args = {"-v1", "--stats=stats.json"};
        if (!rate.empty()) args.push_back(rate);
        args.insert(args.end(), {"ibbp.ctl", "clip.y4m", "out.mpg"});
        const run_result run = run_kavel(args, dir.path().string());
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const auto lines = json_lines(read_text(dir.file("stats.json")));
        const std::vector<uint8_t> stream = read_file(dir.file("out.mpg"));
        const std::vector<stream_header> headers = read_headers(stream);

        // the pictures in coding order, each to the next header
        int gop_start = 0, gop_pictures = 0, coded = 0;
        int64_t total_bits = 0;
        size_t line = 0;
        for (size_t h = 0; h < headers.size(); ++h) {
            if (headers[h].kind == 'G') {
                gop_start += gop_pictures;
                gop_pictures = 0;
            }
            if (headers[h].kind != 'P') continue;
            ++gop_pictures;
            ASSERT_LT(line, lines.size());
            const auto& fields = lines[line++];
            const int64_t bytes = static_cast<int64_t>(headers[h + 1].offset - headers[h].offset);
            const int64_t bits = static_cast<int64_t>(number(fields, "bits"));
            EXPECT_EQ(fields.at("type"), std::string(1, "?IPB"[headers[h].picture_type]));
            EXPECT_EQ(number(fields, "display"), gop_start + headers[h].temporal_reference);
            EXPECT_EQ(number(fields, "coded"), coded++);
            EXPECT_LE(bits, 8 * bytes);
            EXPECT_GT(bits, 8 * bytes - 8);  // to its last bit, the next start code aligned
            total_bits += bits;
            // the quantizer of each slice: the picture's, or under -b their mean
            int quantizers = 0, slices = 0;
            for (size_t i = headers[h].offset + 4; i + 4 < headers[h + 1].offset; ++i) {
                if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] >= 1 &&
                    stream[i + 3] <= 0xAF) {
                    quantizers += stream[i + 4] >> 3;
                    ++slices;
                }
            }
            ASSERT_GT(slices, 0);
            EXPECT_EQ(number(fields, "quant_scale"), (quantizers + slices / 2) / slices);
            EXPECT_EQ(fields.count("vbv_before"), rate.empty() ? 0u : 1u);
            EXPECT_EQ(fields.count("psnr_y"), 0u);
        }
        EXPECT_EQ(coded, 14);
        ASSERT_EQ(line + 1, lines.size());
        EXPECT_EQ(lines.back().at("summary"), "true");
        EXPECT_EQ(number(lines.back(), "pictures"), 14);
        EXPECT_EQ(number(lines.back(), "bits"), total_bits);

        // the -v1 lines say the same: "Encoding frame N (T,q=Q" and, under -b, the buffer
        size_t at = 0;
        for (const auto& fields : std::vector(lines.begin(), lines.end() - 1)) {
            // (under -b the line gives the quantizer planned before the picture is coded)
            const std::string expected = "Encoding frame " + fields.at("display") + " (" + fields.at("type") +
                                         (rate.empty() ? ",q=" + fields.at("quant_scale") : "");
            at = run.out.find(expected, at);
            ASSERT_NE(at, std::string::npos) << expected;
            if (!rate.empty()) {
                const std::string buffer = "vbv buffer " + fields.at("vbv_before") + " bits before decoding, " +
                                           fields.at("vbv_after") + " after";
                EXPECT_NE(run.out.find(buffer, at), std::string::npos) << buffer;
            }
        }
    }
}

TEST(Reports, ReportsLeaveTheStreamAndConsoleLinesAlone)
{
    scratch_dir dir;
    make_clip(dir.path().string(), 10);
    write_file(dir.file("ibbp.ctl"), ibbp_scheme);
    for (const std::string options : {"-m0", "-m2", "-b300"}) {
        SCOPED_TRACE(options);
        const run_result plain = run_kavel({"-v1", options, "ibbp.ctl", "clip.y4m", "plain.mpg"}, dir.path().string());
        ASSERT_EQ(plain.exit_status, 0) << plain.err;
        const run_result reported =
            run_kavel({"-v1", options, "--progress", "--stats=-", "--psnr", "--ssim", "-j3", "ibbp.ctl", "clip.y4m",
                       "reported.mpg"},
                      dir.path().string());
        ASSERT_EQ(reported.exit_status, 0) << reported.err;
        EXPECT_EQ(read_file(dir.file("plain.mpg")), read_file(dir.file("reported.mpg")));
        // the same lines up to the measures, which come before the total time
        const size_t measures = reported.out.find("PSNR y:");
        ASSERT_NE(measures, std::string::npos);
        EXPECT_EQ(reported.out.substr(0, measures), plain.out.substr(0, measures));
        EXPECT_NE(reported.out.find("SSIM y:", measures), std::string::npos);
        // --stats=- writes its lines to standard error, beside the status line
        EXPECT_NE(reported.err.find("{\"display\":0,\"coded\":0,\"type\":\"I\""), std::string::npos);
        EXPECT_NE(reported.err.find("{\"summary\":true,\"pictures\":10,"), std::string::npos);
        EXPECT_NE(reported.err.find("picture 10 of 10, "), std::string::npos);
    }
}

TEST(Reports, ProgressOnAPipe)
{
    scratch_dir dir;
    make_clip(dir.path().string(), 20);
    write_file(dir.file("ibbp.ctl"), ibbp_scheme);
    const run_result run = run_kavel({"--progress", "ibbp.ctl", "clip.y4m", "out.mpg"}, dir.path().string());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // plain lines, no carriage returns or escapes; the last one at the end of the job
    EXPECT_EQ(run.err.find_first_of("\r\x1b"), std::string::npos) << run.err;
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.back(), '\n');
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("picture 20 of 20, ", 0), 0u) << last;
    for (const char* part : {" pictures/s, ", " MB, ", " kbit/s, ", " elapsed, ", " left\n"}) {
        EXPECT_NE(last.find(part), std::string::npos) << part;
    }

    // From standard input the total is not known: no "of" and no time left.
    const run_result piped = run_kavel({"--progress", "ibbp.ctl", "-", "piped.mpg"}, dir.path().string(),
                                       dir.file("clip.y4m"));
    ASSERT_EQ(piped.exit_status, 0) << piped.err;
    EXPECT_EQ(piped.err.rfind("picture 20, ", 0), 0u) << piped.err;
    EXPECT_EQ(piped.err.find(" left"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("out.mpg")), read_file(dir.file("piped.mpg")));
}

// Runs kavel with standard error (and input) on a pseudo-terminal and standard
// output into out_path; returns what the terminal showed, and the exit status.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& dir, const std::string& out_path,
                            int& exit_status)
{
    const std::string program = std::filesystem::absolute(KAVEL_BINARY).string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) return "forkpty failed";
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(out, 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal);
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return screen;
}

TEST(Reports, ProgressOnATerminal)
{
    scratch_dir dir;
    make_clip(dir.path().string(), 60, "352x288");
    write_file(dir.file("ibbp.ctl"), ibbp_scheme);
    int status = -1;
    const std::string screen = run_on_terminal({"--progress", "-m1", "-j1", "ibbp.ctl", "clip.y4m", "out.mpg"},
                                               dir.path().string(), dir.file("stdout"), status);
    EXPECT_EQ(status, 0) << screen;
    EXPECT_EQ(read_text(dir.file("stdout")), "");
    // one line written over in place: each update returns to the line's start and
    // clears what is left of the one before; the last ends the line
    EXPECT_EQ(screen.rfind("\rpicture ", 0), 0u) << screen;
    EXPECT_NE(screen.find("\rpicture 60 of 60, "), std::string::npos) << screen;
    const std::string ending = "\x1b[K\r\n";  // the terminal writes a line end as CR LF
    ASSERT_GE(screen.size(), ending.size());
    EXPECT_EQ(screen.substr(screen.size() - ending.size()), ending);
    EXPECT_EQ(screen.find('\n'), screen.size() - 1);

    // With the stats on the same terminal the status comes as plain lines between them.
    const std::string beside = run_on_terminal({"--progress", "--stats=-", "ibbp.ctl", "clip.y4m", "beside.mpg"},
                                               dir.path().string(), dir.file("stdout"), status);
    EXPECT_EQ(status, 0) << beside;
    EXPECT_EQ(beside.find('\x1b'), std::string::npos) << beside;
    EXPECT_NE(beside.find("{\"summary\":true,"), std::string::npos);
    EXPECT_NE(beside.find("\r\npicture 60 of 60, "), std::string::npos) << beside;
}

// The job's figures against ffmpeg's psnr and ssim filters on the stream ffmpeg
// decodes, compared with the source; the filters in ffmpeg's plain C code
// (its x86 SSIM differs from it on some plane widths, 88 among them).
struct ffmpeg_measures {
    std::vector<double> psnr, ssim_db;
};

ffmpeg_measures measure_decoded(const std::string& dir)
{
    const run_result decoded = run_program(
        "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", "out.mpg", "-fps_mode", "passthrough", "-pix_fmt", "yuv420p", "decoded.y4m"}, dir);
    EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
    const run_result measured = run_program(
        "/usr/bin/ffmpeg", {"-nostdin", "-cpuflags", "0", "-i", "decoded.y4m", "-i", "clip.y4m", "-lavfi", "[0:v][1:v]psnr;[0:v][1:v]ssim", "-f", "null", "-"},
        dir);
    EXPECT_EQ(measured.exit_status, 0) << measured.err;
    ffmpeg_measures figures;
    const std::string& log = measured.err;
    const size_t psnr = log.find("PSNR y:"), ssim = log.find("SSIM Y:");
    for (const char* label : {"y:", "u:", "v:", "average:"}) {
        figures.psnr.push_back(std::strtod(log.c_str() + log.find(label, psnr) + std::string(label).size(), nullptr));
    }
    for (const char* label : {"Y:", "U:", "V:", "All:"}) {
        const size_t open = log.find('(', log.find(label, ssim));
        figures.ssim_db.push_back(std::strtod(log.c_str() + open + 1, nullptr));
    }
    return figures;
}

TEST(Reports, MeasuresAreFfmpegsOnTheDecodedStream)
{
    scratch_dir dir;
    make_clip(dir.path().string(), 12);
    write_file(dir.file("intra.ctl"), "I 3\n");
    write_file(dir.file("ibbp.ctl"), ibbp_scheme);
    // Under -b the reconstruction is the one a decoder makes, to the rounding of
    // its inverse DCT: decoders' transforms differ within IEEE 1180's bounds, and
    // ffmpeg's own two (the default integer one and -idct faani) give figures up
    // to 0.013 dB apart on these streams, so 0.02 dB. Without -b the
    // reconstruction is the encoder's own, which decoders only approach.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-b1500", "intra.ctl"},
                                                   {"-b900", "ibbp.ctl"}, {"-b900", "-m2", "ibbp.ctl"}}) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> args = {"--psnr", "--ssim", "--stats=stats.json"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"clip.y4m", "out.mpg"});
        const run_result run = run_kavel(args, dir.path().string());
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const auto lines = json_lines(read_text(dir.file("stats.json")));
        ASSERT_EQ(lines.size(), 13u);
        const ffmpeg_measures ffmpeg = measure_decoded(dir.path().string());
        const char* const planes[4] = {"y", "u", "v", "all"};
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(number(lines.back(), std::string("psnr_") + planes[k]), ffmpeg.psnr[k], 0.02) << planes[k];
            const double ssim = number(lines.back(), std::string("ssim_") + planes[k]);
            EXPECT_NEAR(10 * std::log10(1 / (1 - ssim)), ffmpeg.ssim_db[k], 0.02) << planes[k];
        }
        // each picture has its figures, the job's from their mean squared error
        double mse_sum = 0;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            mse_sum += 255.0 * 255.0 / std::pow(10.0, number(lines[i], "psnr_y") / 10);
            EXPECT_GT(number(lines[i], "ssim_all"), 0.5);
        }
        EXPECT_NEAR(10 * std::log10(255.0 * 255.0 / (mse_sum / 12)), number(lines.back(), "psnr_y"), 1e-3);
        // the console line gives the same figures
        ASSERT_EQ(run.out.rfind("PSNR y:", 0), 0u) << run.out;
        EXPECT_NEAR(std::strtod(run.out.c_str() + 7, nullptr), number(lines.back(), "psnr_y"), 0.005);
    }
}

// A preset leaves the control file out, so a lone "-" after it is standard input.
TEST(Reports, PresetFromStandardInput)
{
    scratch_dir dir;
    make_clip(dir.path().string(), 8);
    const std::string scheme = read_text(std::string(KAVEL_SOURCE_DIR) + "/sample/ibbp.ctl");
    write_file(dir.file("ibbp.ctl"), scheme);
    const run_result piped = run_kavel({"--preset=fast", "-", "piped.mpg"}, dir.path().string(), dir.file("clip.y4m"));
    ASSERT_EQ(piped.exit_status, 0) << piped.err;
    const run_result long_form = run_kavel({"-m0", "ibbp.ctl", "clip.y4m", "long.mpg"}, dir.path().string());
    ASSERT_EQ(long_form.exit_status, 0) << long_form.err;
    EXPECT_EQ(read_file(dir.file("piped.mpg")), read_file(dir.file("long.mpg")));
}

TEST(Reports, Refusals)
{
    scratch_dir dir;
    make_clip(dir.path().string(), 2);
    write_file(dir.file("intra.ctl"), "I 3\n");
    const run_result xing = run_kavel({"-x", "--psnr", "intra.ctl", "clip.y4m", "out.mpg"}, dir.path().string());
    EXPECT_EQ(xing.exit_status, 1);
    EXPECT_EQ(xing.err, "--psnr and --ssim measure the reconstruction, which -x does not make\n");
    const run_result stats = run_kavel({"--stats=no/such/folder/s.json", "intra.ctl", "clip.y4m", "out.mpg"},
                                       dir.path().string());
    EXPECT_EQ(stats.exit_status, 1);
    EXPECT_EQ(stats.err, "Couldn't create no/such/folder/s.json\n");
    const run_result vcd = run_kavel({"--preset=vcd", "clip.y4m", "vcd.mpg"}, dir.path().string());
    EXPECT_EQ(vcd.exit_status, 1);
    EXPECT_EQ(vcd.err,
              "--target=vcd needs pictures of 352x288 at 25 Hz (-f3) or 352x240 at 29.97 Hz (-f4); this job's are "
              "176x144 at picture rate code 3\n");
}

}  // namespace
}  // namespace kavel::testing
