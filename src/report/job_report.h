// What a job tells beside its stream: the status line (--progress), a JSON
// line per picture and a summary (--stats=FILE), and the quality of the
// reconstruction against the source (--psnr, --ssim), per picture and for the job.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/job_record.h"
#include "report/quality.h"

namespace kavel::report {

// One coded picture, as the stream writer knows it.
struct picture_record {
    int32_t display_number = 0;
    char type = 'I';
    int quant_scale = 0;
    int64_t bits = 0;  // from its picture start code to the next header
    bool constant_rate = false;
    int64_t vbv_before = 0, vbv_after = 0;  // under a constant rate, in bits
    // Y, Cb, Cr of the source and of the reconstruction, when measured
    std::array<plane_view, 3> source{}, reconstruction{};
};

struct job_report {
    bool progress = false;
    bool on_terminal = false;
    bool psnr = false, ssim = false;
    std::FILE* stats = nullptr;
    bool stats_owned = false;
    std::string stats_name;
    int32_t total_pictures = -1;  // -1: not known
    double pictures_per_second = 25;
    std::chrono::steady_clock::time_point start, last_line;
    bool line_shown = false;
    int64_t pictures = 0;
    int64_t bits = 0;
    // per plane and all three: the sums over the pictures of each one's mean
    // squared error and SSIM
    std::array<double, 4> squared_error_sum{}, ssim_sum{};
};

// Whether the job asks for any report.
bool reports_wanted(const coding_params& params);

// Opens the stats file ("Couldn't create %s\n") and starts the clock.
void start_report(job_report& report, const coding_params& params);

void report_picture(job_report& report, const picture_record& picture);

// When the job fails: a status line written over in place is ended, so that
// the message starts a line of its own.
void end_status_line(job_report& report);

// The summary, the last status line and the job's measures on standard output;
// closes the stats file ("Couldn't write %s\n").
void finish_report(job_report& report);

}  // namespace kavel::report
