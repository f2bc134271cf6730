// Runs the target decoder check on system or transport stream files given on
// the command line (ours or another muxer's) and prints what it found:
// std_check stream.mpg ...
#include <cstdio>

#include "end_to_end/std_check.h"
#include "support/test_support.h"

int main(int argc, char** argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const auto report = kavel::testing::check_std(kavel::testing::read_file(argv[i]));
        std::printf("%s: %s", argv[i], !report.parsed ? "not a container" : report.transport ? "transport stream" : "system stream");
        if (!report.transport) std::printf(", mux_rate %lld", static_cast<long long>(report.mux_rate));
        for (const auto& b : report.buffers) {
            std::printf("; stream %02X: %lld units, %llu bytes, fullest %llu of %llu, %lld..%lld", b.stream_id,
                        static_cast<long long>(b.units), static_cast<unsigned long long>(b.elementary_bytes),
                        static_cast<unsigned long long>(b.most_held), static_cast<unsigned long long>(b.bound),
                        static_cast<long long>(b.first_time), static_cast<long long>(b.last_time));
        }
        std::printf("; %d late, %d overflows%s%s\n", report.late_units, report.overflows,
                    report.first_problem.empty() ? "" : "; first: ", report.first_problem.c_str());
        if (!report.parsed || !report.first_problem.empty()) status = 1;
    }
    return status;
}
