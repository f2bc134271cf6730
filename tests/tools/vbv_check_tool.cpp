// Runs the buffer check on stream files given on the command line (ours or another
// encoder's) and prints what it found: vbv_check stream.mpg ...
#include <cstdio>

#include "end_to_end/vbv_check.h"
#include "support/test_support.h"

int main(int argc, char** argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const auto report = kavel::testing::check_vbv(kavel::testing::read_file(argv[i]));
        std::printf("%s: %s, %lld bit/s, buffer %lld bits, constrained %d, %zu pictures, %d underflows, "
                    "%d overflows, %d vbv_delay mismatches%s%s\n",
                    argv[i], !report.parsed ? "not a stream" : report.constant_rate ? "constant rate" : "variable rate",
                    static_cast<long long>(report.bit_rate), static_cast<long long>(report.buffer_size),
                    report.constrained_parameters_flag, report.pictures.size(), report.underflows, report.overflows,
                    report.delay_mismatches, report.first_problem.empty() ? "" : "; first: ",
                    report.first_problem.c_str());
        if (!report.parsed || !report.first_problem.empty()) status = 1;
    }
    return status;
}
