// The job record: what the command line, the control file and the matrix files
// decide for one run. Read by every stage, written only by the readers.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file_handle.h"
#include "common/value_types.h"

namespace kavel {

inline constexpr int max_scheme_length = 32;

// Quantizer matrix values as read from a matrix file, raster order.
using matrix_file_values = std::array<uint8_t, 64>;

// What the first pass of a two-pass constant-rate job found of one picture: its
// type and the quality it was planned at, its slices' bits at its rows' mean scale
// (in 1/16 steps), the bits of everything else it took from the buffer (its
// headers, the byte alignment), and each row's (slice's) bits.
struct first_pass_picture {
    int8_t picture_type = 0;
    int32_t quality256 = 256;  // the quality one pass planned it at, in 1/256 of a quant_scale
    int32_t scale16 = 16;
    int64_t slice_bits = 0;
    int64_t other_bits = 0;
    std::vector<int32_t> row_bits;
};

// The first pass's pictures, in coding order.
struct first_pass_record {
    std::vector<first_pass_picture> pictures;
    // how steeply its P pictures' bits fell as their scale rose, from their
    // rows (bits as scale^-k, k in 1/256; 256 when they did not show it)
    int32_t p_steepness256 = 256;
};

struct coding_params {
    // picture size in pels, 1..4095, already halved under quarter resolution
    int16_t horizontal_size = 0;
    int16_t vertical_size = 0;
    // frames of the job; 32 bits so that a long template sequence cannot wrap;
    // -1 when not known in advance (a y4m stream on standard input)
    int32_t frame_count = 0;
    // options
    int16_t picture_rate = 3;
    int16_t block_match = 0;      // 0 logarithmic, 1 full search
    int16_t error_criterion = 0;  // 0 absolute difference, 1 squared difference
    int16_t xing_mode = 0;
    int16_t verbosity = 0;
    int16_t system_stream = 0;  // -s: the video inside an MPEG-1 system stream
    int16_t transport_stream = 0;  // --ts: the video inside an MPEG-2 transport stream instead
    int16_t video_cd = 0;  // --target=vcd: -s in the Video CD layout, at -b1150
    int16_t threads = 0;  // 0: as many as processors the process may use
    int16_t bit_rate_kbps = 0;  // -b: constant bit rate in kbit/s; 0 variable rate
    int16_t pel_aspect_ratio = 1;  // the sequence header's code 1..14; 1 square pels
    // --scene-cuts: a frame that does not predict from the one before starts a
    // new group with an I picture (a y4m input only)
    int16_t scene_cuts = 0;
    // the coding scheme of the control file
    int16_t scheme_length = 0;
    std::array<picture_params, max_scheme_length> scheme{};
    // matrix files, valid only when their load flag is 1
    int16_t load_intra_matrix = 0;
    int16_t load_non_intra_matrix = 0;
    matrix_file_values intra_matrix{};
    matrix_file_values non_intra_matrix{};
    // reports beside the stream: the status line on standard error (--progress),
    // a JSON line per picture (--stats=FILE, "-" standard error) and the
    // quality of the reconstruction against the source (--psnr, --ssim)
    bool progress = false;
    std::string stats_file;
    bool measure_psnr = false;
    bool measure_ssim = false;
    // where "-" as the output name writes: the descriptor that was standard
    // output before the console lines moved to standard error
    int standard_output = 1;
    // where the console lines go: standard output when null (the program),
    // the library's console function otherwise
    std::FILE* console = nullptr;
    // the library's output: a stream the encoder takes over (output_name is
    // then only its name in messages); null for a named file or "-"
    file_handle* output_stream = nullptr;
    // -p2 under -b: the first pass's record of each picture, which it fills
    // (first_pass_recording) and the second plans from; null in one pass
    int16_t passes = 1;
    first_pass_record* first_pass = nullptr;
    bool first_pass_recording = false;
};

// Whether the video goes into a container (and so is written to a temporary file first).
inline bool video_in_container(const coding_params& params)
{
    return params.system_stream != 0 || params.transport_stream != 0;
}


// How the frames are named and read, set by the options -t and -q; and the
// preset that stands for the control file (--preset).
struct input_settings {
    bool template_mode = false;
    int32_t first_frame_number = 0;
    bool quarter_resolution = false;
    bool picture_rate_given = false;  // -f was given: a y4m stream's rate does not override it
    // --aspect=W:H, the display aspect; 0:0 when not given
    int32_t display_aspect_width = 0;
    int32_t display_aspect_height = 0;
    std::string audio_file;  // --audio: WAV or MPEG-1 Layer II for the container; empty when none
    std::string preset_name;          // empty: the control file is a positional argument
};

inline std::FILE* console_of(const coding_params& params)
{
    return params.console ? params.console : stdout;
}

}  // namespace kavel
