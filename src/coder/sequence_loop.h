// The sequence loop: the planned headers and pictures written in coding order,
// the rows of the pictures analysed by the row pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/job_record.h"
#include "input/frame_source.h"
#include "job/encoder_state.h"

namespace kavel::coder {

// A copy of the reference store after an I or P picture, for comparing the
// encoder's own reconstruction with what a decoder makes of the stream.
struct reconstructed_picture {
    int32_t frame_number = 0;
    frame_store store;
    bool b_picture = false;
};

// The whole job: sequence header, every frame, sequence end, on params.threads
// threads (0: every processor the process may use). When reconstructions is
// given, each I and P picture's reconstruction is appended, and with
// b_pictures_too each B picture's as well, in coding order. Returns the number
// of pictures that do not fit the buffer under a constant rate (the stream is
// complete, but underflows there). audio, when given, goes into the container
// beside the video.
// What a job whose pictures underflow the buffer ends with, its stream complete.
std::string underflow_message(const coding_params& params, int64_t underflows);

int64_t encode_sequence(const coding_params& params, input::frame_source& frames, const std::string& output_name,
                        std::vector<reconstructed_picture>* reconstructions = nullptr, bool b_pictures_too = false,
                        audio_track* audio = nullptr);


}  // namespace kavel::coder
