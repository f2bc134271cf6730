// Program entry: options, matrix files, control file, first image, frame count,
// the sequence loop, and the exit status.
#pragma once

namespace kavel::control {

// Runs one job with the given command line; returns the exit status (0 done,
// 1 after any fatal condition, whose message has gone to standard error).
int run_program(int argc, char** argv);

}  // namespace kavel::control
