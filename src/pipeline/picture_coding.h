// One picture as one slice, in two halves. A macroblock's mode, vectors, levels
// and reconstruction depend only on the source and the reference pictures, so
// analyse_row can run for many rows at once; the DC and vector predictors, the
// skip run and the previous mode only change what is written, so write_row
// takes the analysed rows one after another, top row first.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "common/fatal_error.h"
#include "decisions/rate_aware_decision.h"
#include "input/frame_source.h"
#include "job/encoder_state.h"
#include "transform/zero_blocks.h"

namespace kavel::coder {

// What the writer carries from one macroblock to the next: every value of the
// state that writing a macroblock reads or sets, besides the picture's.
struct writer_state {
    std::array<int16_t, 3> dc_predictor{};
    motion_vector forward_mv_pred, backward_mv_pred;
    motion_vector forward_mv, backward_mv;
    macroblock_mode mb_mode = macroblock_mode::intra;
    macroblock_mode previous_mode = macroblock_mode::intra;
    int skip_run = 0;
    int quant_scale = 0;  // the quantizer in effect
    friend bool operator==(const writer_state&, const writer_state&) = default;
};

// What the analysis of one macroblock leaves for the writer.
struct analysed_macroblock {
    macroblock_mode mode = macroblock_mode::intra;
    // The searched vectors. The writer clears those of intra macroblocks and, in
    // B pictures, gives the direction a mode does not use its predictor.
    motion_vector forward_mv, backward_mv;
    int cbp = 0;
    // the quantizer of its levels: where it is not the one in effect, a coded
    // macroblock says so (macroblock_quant)
    int quant_scale = 0;
    // What the writer takes of the blocks cbp names: the DC level of an intra
    // block, and the length of each one's coded coefficients in the row's bits.
    // (Small, so that the writer reads little made on another processor.)
    std::array<int16_t, 6> dc{};
    std::array<uint16_t, 6> coefficient_bits{};
    // when the row is coded whole (see analysed_row): the writer's state after
    // the macroblock there, and where its bits end
    writer_state coded_after;
    uint32_t coded_end = 0;
};

// What the macroblocks of a slice carry into the next row when the slice goes on.
struct slice_carry {
    motion_vector forward_mv_pred, backward_mv_pred;
    macroblock_mode previous_mode = macroblock_mode::intra;
};

struct analysed_row {
    std::vector<analysed_macroblock> macroblocks;
    // The coefficients of every coded block after its DC, and end_of_block, one
    // block after another: they do not depend on the predictors, so the writer
    // copies them in. A level beyond the codes leaves its failure here, at block
    // 6 * macroblock + b, for the writer to raise when it gets there.
    bitstream::bit_writer coefficients;
    std::exception_ptr coding_failure;
    size_t failing_block = 0;
    // With one thread the writer codes each macroblock's levels itself, straight
    // into the stream, instead of copying them: then they are kept here, and
    // coefficients, coefficient_bits and dc are not used.
    bool levels_kept = false;
    std::vector<std::array<block, 6>> levels;
    // With more than one thread and no per-macroblock lines, the thread that
    // analyses the row also codes it whole, from a guess of the writer's state
    // at its start (the state a slice starts with, the carried vectors). Most
    // macroblocks depend on the state only through the one before, so once the
    // writer's own state after a macroblock equals the guess's, the rest of the
    // row's bits are the writer's too and it copies them.
    bool coded_whole = false;
    writer_state coded_from;
    bitstream::bit_writer coded;
    slice_carry end;  // after its last macroblock (block match type 2 reads it)
    // The verbosity-3 lines of the row, and where each macroblock's end.
    std::string decision_lines;
    std::vector<size_t> decision_line_ends;
};

// What a thread that analyses rows keeps from one row to the next.
struct row_scratch {
    strip_buffers strip;
    candidate_trials trials;  // block match type 2: the candidates of the macroblock being decided
    // and the decided one at another quantizer, when it chooses each one's
    costed_macroblock quantizer_trial;
    input::strip_reading reading;
    std::array<block, 6> levels{};  // of the macroblock in hand
    // the zero-block limits of the last quant_scale and matrix asked for
    transform::zero_block_limits zero_limits;
    int zero_limits_scale = 0;
    quant_matrix zero_limits_matrix{};
    // block match type 2 decides with a state of its own for the row
    std::unique_ptr<encoder_state> decider;
    // set by the pipeline: with more than one thread rows are coded whole, with
    // one the levels are kept for the writer
    bool code_whole_rows = false;
    std::unique_ptr<encoder_state> row_coder;
};

// Whether the row at line y starts a slice: the first row, and in block match
// type 2 every row that slice_vertical_position can name. A row that does not
// continues the slice of the row above, whose end its analysis needs in block
// match type 2.
bool row_starts_slice(const encoder_state& job, int y);

// Macroblock rows of the reference pictures that the row at line y may read, on
// either side of its own: vectors reach less than 16 << r_size pels.
inline int reference_row_margin(int r_size)
{
    return 1 << r_size;
}

// Loads the row at line y of the picture from image into scratch.strip. job's
// sizes, matrices and options are only read, here and in analyse_row.
void load_row(const encoder_state& job, input::open_image& image, int y, row_scratch& scratch);

// A row to analyse: the picture's coding parameters (with the row's
// quantizer), the pictures it is predicted from and reconstructed into, its
// first line, and the end of the row above when it continues a slice.
struct row_task {
    picture_params picture;
    picture_references references;
    int y = 0;
    slice_carry start;
};

// Decides, transforms and quantizes the macroblocks of the loaded row into row,
// and puts the reconstruction into task.references.target when there is one.
void analyse_row(const encoder_state& job, const row_task& task, row_scratch& scratch, analysed_row& row);

// Values carried across the macroblocks of one slice.
struct slice_progress {
    int skip_run = 0;
    macroblock_mode previous_mode = macroblock_mode::intra;
    int quant_scale = 0;  // the slice header's, or the last macroblock_quant's
};

// Writes the picture header of state.picture.
void begin_picture(encoder_state& state, int temporal_reference);

// Writes the analysed row at line y, after a slice header when it starts a
// slice, with its console lines at verbosity 2 and 3.
void write_row(encoder_state& state, const analysed_row& row, int y, slice_progress& slice);

}  // namespace kavel::coder
