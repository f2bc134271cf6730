// The reports of a job, written by the stream writer's thread after each picture.
#include "report/job_report.h"

#include <cmath>

#include <unistd.h>

#include "common/fatal_error.h"

namespace kavel::report {

namespace {

using clock = std::chrono::steady_clock;

// the status line: at most ten times a second on a terminal, else every five seconds
constexpr auto terminal_interval = std::chrono::milliseconds(100);
// Away from a terminal each update adds a line instead of replacing one, so a long job's log grows
// far more slowly at this interval.
constexpr auto plain_interval = std::chrono::seconds(5);

// The rate code counts from 1, so code 4 picks index 3, 30000 / 1001 or about 29.97; a code
// outside 1..8 falls back to 25.
double pictures_per_second(int picture_rate)
{
    constexpr double rates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    return picture_rate >= 1 && picture_rate <= 8 ? rates[picture_rate - 1] : 25;
}

double seconds_since(clock::time_point start)
{
    return std::chrono::duration<double>(clock::now() - start).count();
}

// Whole seconds are rounded first and choose the form: 3599.6 becomes 3600 and prints as 1:00:00,
// so the form with tenths can't show 60 minutes. There 75.26 becomes 753 tenths, printed as
// 1:15.3.
std::string clock_time(double seconds)
{
    const long whole = static_cast<long>(seconds + 0.5);
    if (whole >= 3600) return format_message("%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    // tenths below an hour, so that a short job's times say something
    const long tenths = static_cast<long>(seconds * 10 + 0.5);
    return format_message("%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
}

std::string status_line(const job_report& report)
{
    const double elapsed = seconds_since(report.start);
    const double rate = elapsed > 0 ? static_cast<double>(report.pictures) / elapsed : 0;
    std::string line = format_message("picture %lld", static_cast<long long>(report.pictures));
    if (report.total_pictures >= 0) line += format_message(" of %ld", static_cast<long>(report.total_pictures));
    line += format_message(", %.1f pictures/s, %.2f MB", rate, static_cast<double>(report.bits) / 8e6);
    if (report.pictures > 0) {
        // Mean bits per picture times the display rate, so it is the stream's rate and not the
        // coding speed: 20,000,000 bits over 100 pictures at 25 a second give 5000 kbit/s.
        const double kbps = static_cast<double>(report.bits) * report.pictures_per_second /
                            static_cast<double>(report.pictures) / 1000;
        line += format_message(", %.0f kbit/s", kbps);
    }
    line += ", " + clock_time(elapsed) + " elapsed";
    if (report.total_pictures >= 0 && report.pictures > 0) {
        // Assumes the remaining pictures take as long on average as those done: 10 s for 200 of
        // 500 leaves 15 s. The value turns negative when more pictures arrive than were announced,
        // which the next line shows as zero.
        const double left = elapsed * static_cast<double>(report.total_pictures - report.pictures) /
                            static_cast<double>(report.pictures);
        line += ", " + clock_time(left > 0 ? left : 0) + " left";
    }
    return line;
}

// Called after every picture, so it drops most updates itself; last skips both waits, so the
// closing line always appears with the final figures.
void show_status(job_report& report, bool last)
{
    const clock::time_point now = clock::now();
    if (!last && report.line_shown && now - report.last_line < (report.on_terminal ? terminal_interval : plain_interval)) {
        return;
    }
    // With no line shown yet, last_line holds no usable time, so the first wait runs from the
    // job's start. On a terminal the first picture shows at once; elsewhere a job shorter than
    // five seconds prints just its closing line.
    if (!last && !report.line_shown && !report.on_terminal && now - report.start < plain_interval) return;
    report.last_line = now;
    report.line_shown = true;
    const std::string line = status_line(report);
    if (report.on_terminal) {
        // written over in place; cleared to the end of the line for a shorter one
        std::fprintf(stderr, "\r%s\x1b[K%s", line.c_str(), last ? "\n" : "");
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

// A figure for JSON: infinite PSNR (identical planes) has no number there.
std::string json_number(double value, const char* format)
{
    return std::isfinite(value) ? format_message(format, value) : std::string("null");
}

// Indexed like the measure arrays: 0 to 2 are the planes, 3 the figure over all of them.
const char* const plane_names[4] = {"y", "u", "v", "all"};

// The measures of one picture, or of the job from the sums.
std::string json_measures(const job_report& report, const std::array<double, 4>& mse, const std::array<double, 4>& ssim)
{
    // Every field starts with its own comma, so the text can follow an object's earlier fields
    // directly and is empty when neither measure is on.
    std::string text;
    for (int k = 0; k < 4 && report.psnr; ++k) {
        text += format_message(",\"psnr_%s\":", plane_names[k]) + json_number(psnr_db(mse[static_cast<size_t>(k)]), "%.4f");
    }
    for (int k = 0; k < 4 && report.ssim; ++k) {
        text += format_message(",\"ssim_%s\":", plane_names[k]) + json_number(ssim[static_cast<size_t>(k)], "%.6f");
    }
    return text;
}

// Flushing after each line lets a reader follow the file during the job, and brings a write error
// to light at the picture where it happens rather than at the close.
void write_stats(job_report& report, const std::string& line)
{
    if (std::fputs(line.c_str(), report.stats) < 0 || std::fflush(report.stats) != 0) {
        fatal_error(format_message("Couldn't write %s\n", report.stats_name.c_str()));
    }
}

}  // namespace

bool reports_wanted(const coding_params& params)
{
    return params.progress || !params.stats_file.empty() || params.measure_psnr || params.measure_ssim;
}

void start_report(job_report& report, const coding_params& params)
{
    report.progress = params.progress;
    // Written over in place only where nothing else writes between the updates:
    // not beside console lines or stats on the same terminal.
    const bool lines_beside = (params.verbosity >= 1 && isatty(STDOUT_FILENO) == 1) || params.stats_file == "-";
    report.on_terminal = isatty(STDERR_FILENO) == 1 && !lines_beside;
    report.psnr = params.measure_psnr;
    report.ssim = params.measure_ssim;
    report.total_pictures = params.frame_count;
    report.pictures_per_second = pictures_per_second(params.picture_rate);
    if (!params.stats_file.empty()) {
        report.stats_name = params.stats_file;
        if (params.stats_file == "-") {
            // stats_owned stays false here, which keeps finish_report from closing the process's
            // standard error.
            report.stats = stderr;
        } else {
            report.stats = std::fopen(params.stats_file.c_str(), "w");
            if (!report.stats) fatal_error(format_message("Couldn't create %s\n", params.stats_file.c_str()));
            report.stats_owned = true;
        }
    }
    // Taken last, so that opening the stats file doesn't count as coding time.
    report.start = clock::now();
}

// Expects pictures in coding order, after start_report. With either measure on, the source and
// reconstruction views must be filled in, as the plane sizes serve as divisors.
void report_picture(job_report& report, const picture_record& picture)
{
    std::array<double, 4> mse{}, ssim{};
    if (report.psnr || report.ssim) {
        double pels_all = 0;
        for (size_t k = 0; k < 3; ++k) {
            const plane_view& source = picture.source[k];
            const double pels = static_cast<double>(source.width) * source.height;
            pels_all += pels;
            if (report.psnr) mse[k] = static_cast<double>(squared_error(source, picture.reconstruction[k])) / pels;
            if (report.ssim) ssim[k] = mean_ssim(source, picture.reconstruction[k]);
            // all three planes: weighted by their pels
            mse[3] += mse[k] * pels;
            ssim[3] += ssim[k] * pels;
        }
        // Turns the weighted sums into means. With 352x288 luminance and 176x144 chrominance the
        // weights are 4/6, 1/6 and 1/6, so errors of 6, 3 and 3 give 5.
        mse[3] /= pels_all;
        ssim[3] /= pels_all;
        for (size_t k = 0; k < 4; ++k) {
            // The error itself is summed, not its decibels: one identical picture has infinite
            // PSNR and would swamp an average of those.
            report.squared_error_sum[k] += mse[k];
            report.ssim_sum[k] += ssim[k];
        }
    }
    if (report.stats) {
        std::string line = format_message("{\"display\":%ld,\"coded\":%lld,\"type\":\"%c\",\"quant_scale\":%d,\"bits\":%lld",
                                          static_cast<long>(picture.display_number),
                                          static_cast<long long>(report.pictures), picture.type, picture.quant_scale,
                                          static_cast<long long>(picture.bits));
        if (picture.constant_rate) {
            line += format_message(",\"vbv_before\":%lld,\"vbv_after\":%lld", static_cast<long long>(picture.vbv_before),
                                   static_cast<long long>(picture.vbv_after));
        }
        line += json_measures(report, mse, ssim) + "}\n";
        write_stats(report, line);
    }
    // Counted after the stats line, so "coded" starts at 0, but before the status line, which
    // includes this picture and divides by the count.
    ++report.pictures;
    report.bits += picture.bits;
    if (report.progress) show_status(report, false);
}

void end_status_line(job_report& report)
{
    // a failure's message starts on a line of its own
    if (report.progress && report.on_terminal && report.line_shown) std::fputc('\n', stderr);
    // Forgetting the line makes a second call harmless: it adds no further line end.
    report.line_shown = false;
}

// Takes the time first, so that closing the file and printing aren't in the summary's seconds.
// Further pictures must not be reported afterwards, since the stats stream is gone.
void finish_report(job_report& report)
{
    const double seconds = seconds_since(report.start);
    std::array<double, 4> mse{}, ssim{};
    // Without pictures the loop is skipped and the means stay 0, so the summary then gives null
    // for PSNR and 0.000000 for SSIM.
    for (size_t k = 0; k < 4 && report.pictures > 0; ++k) {
        mse[k] = report.squared_error_sum[k] / static_cast<double>(report.pictures);
        ssim[k] = report.ssim_sum[k] / static_cast<double>(report.pictures);
    }
    if (report.stats) {
        write_stats(report, format_message("{\"summary\":true,\"pictures\":%lld,\"bits\":%lld,\"seconds\":%.3f",
                                           static_cast<long long>(report.pictures),
                                           static_cast<long long>(report.bits), seconds) +
                                json_measures(report, mse, ssim) + "}\n");
        // Closing can still report a failed write. The pointer is cleared on both paths, because
        // the stream may not be used again even when fclose fails.
        if (report.stats_owned && std::fclose(report.stats) != 0) {
            report.stats = nullptr;
            fatal_error(format_message("Couldn't write %s\n", report.stats_name.c_str()));
        }
        report.stats = nullptr;
    }
    if (report.progress) show_status(report, true);
    // With progress off, a later end_status_line adds no stray line end after the closing status.
    report.progress = false;
    // PSNR of the mean error, not the mean of the pictures' PSNRs: errors of 1 and 9 average 5 and
    // give 41.14 dB, where averaging 48.13 and 38.59 would give 43.36.
    if (report.pictures > 0 && report.psnr) {
        std::printf("PSNR y:%.2f u:%.2f v:%.2f all:%.2f\n", psnr_db(mse[0]), psnr_db(mse[1]), psnr_db(mse[2]),
                    psnr_db(mse[3]));
    }
    if (report.pictures > 0 && report.ssim) {
        std::printf("SSIM y:%.6f (%.2f) u:%.6f (%.2f) v:%.6f (%.2f) all:%.6f (%.2f)\n", ssim[0], ssim_db(ssim[0]),
                    ssim[1], ssim_db(ssim[1]), ssim[2], ssim_db(ssim[2]), ssim[3], ssim_db(ssim[3]));
    }
}

}  // namespace kavel::report
