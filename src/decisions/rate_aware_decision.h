// Block match type 2: rate-aware search and decisions for P and B macroblocks
// (their levels: coded_levels.h). Costs are
// 16 x error + lambda16 x bits with an integer lambda per quant_scale; bits
// come from the code tables. Everything a macroblock's choice reads is the
// source, the reference pictures and their vector fields, and what is known
// within its own macroblock row, so that rows can be coded independently.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/job_record.h"
#include "common/value_types.h"
#include "decisions/macroblock_cost.h"
#include "job/coding_mode.h"
#include "job/rate_aware_state.h"

namespace kavel::coder {

struct encoder_state;

// lambda16 for an error of absolute differences, for one of squared
// differences, per quant_scale 1..31.
int lambda_absolute(int quant_scale);
int lambda_squared(int quant_scale);
// The lambda16 of the picture being coded: the table's, 1.5 times it for a B
// picture (1.25 at quant_scale 1 and 2); under -b 0.4 times it for every picture.
int picture_lambda(const encoder_state& state, bool squared);
// The lambda16 of intra levels (squared error): 0.4 times the picture's, the
// whole of it in I pictures at quant_scale 1 and 2 with fixed quantizers.
int intra_lambda(const encoder_state& state);

// The search's skip_window_below for a macroblock whose neighbour to the left
// came to left_error, the window having moved its vector or not (or there
// being none): 256 (less than one level per pel on average) at least, and no
// more after a move.
uint32_t window_skip_bound(uint32_t left_error, bool left_moved);

// Cost of intra coding from the block's activity: twice var (the rule of the
// other block match types) plus the bits of the DC codes and macroblock_type.
uint32_t intra_cost(uint32_t var, int lambda16);

// A vector of the field scaled from its own span (frame - reference_frame, in
// frames) to `distance` frames; half pels in and out, rounded to nearest,
// halves away from zero.
motion_vector scale_vector(motion_vector mv, int distance, int span);

// A field whose vectors, scaled, are candidates for one direction of a
// picture (block match type 2's, and the seeds of a constant rate's
// logarithmic search): the distance to the direction's reference and the
// field's own span.
struct candidate_source {
    const vector_field* field = nullptr;  // null: none from a field
    int distance = 0, span = 1;
};

// The forward source of a P picture: the field of its reference when that is a P picture.
candidate_source p_source(const vector_field& older_field, int32_t frame_number);

// The sources of a B picture: the field of its backward reference when that
// was predicted from the forward one.
void b_sources(const vector_field& newer_field, const vector_field& older_field, int32_t frame_number,
               candidate_source& forward, candidate_source& backward);

// Where a macroblock lies: its column and row, of the picture's columns x rows.
struct macroblock_place {
    int columns = 0, rows = 0;
    int column = 0, row = 0;
};

// The place of the macroblock at (x, y) of a picture of padded_width x padded_height.
inline macroblock_place place_of(int padded_width, int padded_height, int x, int y)
{
    return {padded_width / 16, padded_height / 16, x / 16, y / 16};
}

// The source's vectors at and around the macroblock (the same place, above,
// above right, below) scaled, in the direction's units, into out; returns
// their count (up to 4).
int field_candidates(const candidate_source& source, const macroblock_place& place, int full_pel, motion_vector* out);

// The field of a new reference picture of this many macroblocks, before any of its rows is decided.
void start_vector_field(vector_field& field, const coding_mode& mode, size_t macroblocks, int picture_type,
                        int32_t frame_number, const vector_field& older_field);

// Sets up the row state and the bit tables of the state's picture, whose fields are set.
void start_rate_aware_picture(encoder_state& state);
void start_rate_aware_row(encoder_state& state);

// Mode and vectors of the P or B macroblock at (x, y), with its levels, pattern
// and prediction: of the candidates the searches find (in P: the zero vector,
// the searched one, intra; in B: the skip, forward, backward, interpolated,
// intra), the cheapest as written (macroblock_cost.h). previous_mode is that of
// the macroblock before it in the slice (intra at the slice start).
// trials holds the candidates as costed; the chosen one is returned.
using candidate_trials = std::array<costed_macroblock, 5>;
costed_macroblock& choose_rate_aware_mode(encoder_state& state, int x, int y, macroblock_mode previous_mode,
                                          candidate_trials& trials);

// Under a constant rate, block match types 0 and 1 where the budget needs it: a P
// or B macroblock without coefficients that is not skipped (the state's mode and
// vectors, the unused B direction at its predictor) takes the cheapest of itself,
// its mode with the predictors and the skip (P: the zero vector; B: the previous
// macroblock's mode with the predictors): luminance error against the
// macroblock_type and vector bits. Returns whether it changed.
bool choose_budget_skip(encoder_state& state, int x, int y, macroblock_mode previous_mode);

}  // namespace kavel::coder
