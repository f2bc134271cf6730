// Program entry: options, matrix files, control file, first image, frame count,
// the sequence loop, and the exit status.
#pragma once

#include "common/job_record.h"
#include "input/frame_source.h"

namespace kavel::control {

// --aspect gives the display aspect, a y4m stream's A field the pels' own;
// other inputs without the option have square pels.
void settle_pel_aspect_ratio(coding_params& params, const input_settings& settings, const input::frame_source& frames);

// Runs one job with the given command line; returns the exit status (0 done,
// 1 after any fatal condition, whose message has gone to standard error).
int run_program(int argc, char** argv);

}  // namespace kavel::control
