// Constant bit rate (-b): the video buffering verifier of MPEG-1 and the choice of
// quantizers that keeps it. Bits enter the decoder's buffer at bit_rate; picture 0
// leaves it vbv_delay after its start code has arrived, every later picture one
// picture period after the one before. The buffer must neither run empty before a
// picture is complete (underflow) nor hold more than vbv_buffer_size (overflow).
//
// Quantizers follow the three steps of MPEG-2 Test Model 5, in integer arithmetic:
// a bit budget per cycle of the coding scheme shared by its pictures in proportion
// to their complexity (bits times quantizer of the last picture of their type), the
// control file's quant_scale values as each position's relative quality, and one
// quantizer per macroblock row (each row a slice) chosen before any row is coded, so
// that rows can be coded in any order. A picture too large for the buffer is coded
// again at a coarser scale; one too small is followed by zero-byte stuffing.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/job_record.h"
#include "rate_control/propagation.h"
#include "rate_control/two_pass_plan.h"

namespace kavel::coder {

// What the sequence header declares under -b.
struct rate_declaration {
    uint32_t bit_rate_field = 0x3FFFF;   // units of 400 bit/s; 0x3FFFF variable
    int32_t vbv_buffer_size_field = 20;  // units of 16384 bits
    int constrained_parameters_flag = 1;
};

// The declaration for a job with bit_rate_kbps > 0. Buffer: 327,680 bits (20 units)
// when the picture size and rate fit the constrained parameters and the rate is at
// most 1856 kbit/s; otherwise 1,835,008 bits (112 units, the buffer of MPEG-2 main
// level) up to 15 Mbit/s, growing with the rate above it. vectors_fit: every picture
// the job codes has f_code at most 4 (see vectors_fit below).
rate_declaration declare_rate(const coding_params& params, bool vectors_fit);

// The quantizers of one picture.
struct picture_quantizers {
    int32_t scale16 = 0;              // the picture's quantizer in 1/16 steps, 16..496
    std::vector<int16_t> row_quant;   // one quant_scale per macroblock row, 1..31
    int quality = 1;                  // the control file's quant_scale for the picture
    int64_t quality256 = 0;           // the quality planned (1/256 of a quant_scale): the control file's, or with what the picture passes on
    int picture_type = 1;
    int64_t expected_bits = 0;        // what the plan expects the slices to take
    int noise256 = 0;                 // how noisy the pictures about it are (see noise_weight), 0..256
};

// The rows of a picture at scale16 (16..496): the running sum of scale16 / 16,
// rounded, so that the rows' mean is the picture's scale to 1/16 and every row is
// within 1 of it.
std::vector<int16_t> row_quantizers(int rows, int32_t scale16);

struct rate_control {
    // The model. Amounts of data are kept in units of 1/(90000 * rate_numerator) bit,
    // so that a bit, a 90 kHz tick and a picture period are all whole numbers of units.
    int64_t bit_rate = 0;           // bit/s, as declared (400 * bit_rate_field)
    int64_t rate_numerator = 25;    // pictures per second = numerator / denominator
    int64_t rate_denominator = 1;
    int64_t units_per_bit = 0;      // 90000 * numerator
    int64_t units_per_tick = 0;     // bit_rate * numerator
    int64_t units_per_picture = 0;  // bit_rate * denominator * 90000
    int64_t buffer_units = 0;       // vbv_buffer_size, or less where vbv_delay's 16 bits cannot reach it

    // The buffer before the next picture leaves it, and where that picture's data
    // (its headers, then its slices, then stuffing) began in the stream.
    int64_t fullness = 0;
    uint32_t data_start = 0;
    int64_t coded_pictures = 0;  // in coding order

    // Picture types and control-file quant_scale of the pictures in coding order, as
    // the sequence plan gives them, from index first_listed on (the picture before
    // the next one to plan, and after it as far as planning looks). The plan of a
    // picture looks to the third I picture after it, so a job whose length is not
    // known in advance (a y4m stream on standard input) is read that far ahead and
    // no further, and plans exactly as if its length were known.
    std::deque<int8_t> coding_types;
    std::deque<int16_t> coding_quality;
    // the lookahead's intra cost of each (0 where the input was not looked at),
    // and that of the last I picture coded
    std::deque<int64_t> coding_intra_cost;
    int64_t last_intra_cost = 0;
    // the lookahead's macroblock costs of each and its references (none where
    // the input was not looked at)
    std::deque<picture_dependence> coding_dependence;
    // The propagation ratio of the pictures from coding index propagated_from
    // to propagated_to, kept while the window's walk ends there: what a
    // picture passes on does not depend on where the walk starts.
    int64_t propagated_from = 0, propagated_to = -1;
    std::vector<int64_t> propagated_ratio;
    int64_t first_listed = 0;
    bool order_complete = false;  // the last picture of the job is listed
    // The constrained parameters hold f_code to 4: whether a picture listed so far has
    // more, and whether that can still change (a scheme entry has more).
    bool long_vectors = false;
    bool long_vectors_possible = false;

    // Test Model 5, step 1: complexity (bits * scale16) of the last picture of
    // each type (I, P, the first B picture after an anchor, the other B pictures),
    // and what is left of the budget of the current cycle (from one I picture to
    // the next in coding order), in units.
    int64_t complexity[4] = {0, 0, 0, 0};
    bool seen[4] = {false, false, false, false};
    int64_t cycle_budget = 0;
    int64_t cycle_start = 0;  // coding index of the current cycle's I picture
    // The scale the budget gave the last picture, over its quality, in 1/4096: the
    // next one moves from it by at most an eighth (the buffer may then ask for more).
    int64_t last_scale = 0;
    // the mean scale16 of the last I picture's rows (its complexity's scale), and
    // of the last I or P picture's (the reference of the next P picture)
    int64_t intra_scale16 = 31 * 16;
    int64_t anchor_scale16 = 0;

    // -p2, the second pass: the first pass's pictures (coding order) and the
    // whole sequence's plan made from them (empty in one pass); the buffer the
    // plan expects after the last picture coded, and how far below it the
    // buffer is (the bits taken beyond the plan that are still to make up);
    // and how each slot's complexity came out against the first pass's (in 1/4096,
    // moving a quarter of the way in log with each picture).
    const std::vector<first_pass_picture>* first_pass = nullptr;
    std::vector<picture_target> targets;
    int64_t plan_fullness = 0;
    int64_t plan_drift = 0;
    int64_t pass_scale[4] = {4096, 4096, 4096, 4096};

    // How steeply the bits of P pictures fall as their scale rises (bits as
    // scale^-k): k of the pictures coded so far, each weighted (see
    // learn_steepness), and the sum of the weights; whether it is measured
    // (with the rate-aware decisions: under the others, fixed-threshold
    // decisions, the rules that follow it lost on noise and animation).
    int64_t steep_weighted = 0, steep_weights = 0;
    bool follows_steepness = false;

    int macroblock_rows = 0;
    // pictures that did not fit the buffer even at the coarsest scale (the rate is too low)
    int64_t underflows = 0;
};

// The model and the starting guesses; the coding order is still empty.
void start_rate_control(rate_control& control, const coding_params& params);

// The coding order, fed from the sequence plan: whether the rate control needs the
// next picture of it (the one at index listed_pictures) before the sequence header
// is written or the next picture is planned; add it, or say the job has no more.
bool wants_coding_order(const rate_control& control);
int64_t listed_pictures(const rate_control& control);
void list_picture(rate_control& control, const picture_params& entry, int64_t intra_cost = 0,
                  picture_dependence dependence = {});
void end_coding_order(rate_control& control);

// Whether every picture of the job has f_code at most 4; decided once the coding
// order is no longer wanted before the first picture.
bool vectors_fit(const rate_control& control);

// Quantizers of the next picture in coding order (its type and control-file quant_scale).
picture_quantizers plan_picture(rate_control& control, int picture_type, int quality);

// The same picture coded again after it came out at too_many_bits: a coarser scale.
picture_quantizers replan_picture(const rate_control& control, const picture_quantizers& previous,
                                  int64_t too_many_bits);

// Whether a picture came out so far from its plan that it is worth coding again (at
// the scale of rescale_picture): the first of its type by half again or a third less,
// when the starting guess of its complexity was wrong (a P picture not finer than
// its reference); any other at more than twice
// the plan and half a picture period's bits (also the first of the other B
// pictures, whose complexity is the first B picture's). used_bits are its slices' bits.
// too_large_scale16: the coarsest scale the picture already came out too large for
// the buffer at (0: none); coded again finer it goes half way to it, no further:
// past it, it came out too large again, and a noisy picture whose bits fell from
// 185,000 to 40,000 between quant_scale 2.5 and 4.6 went back and forth six times.
bool picture_is_off(const rate_control& control, int picture_type, const picture_quantizers& quantizers,
                    int64_t used_bits);
picture_quantizers rescale_picture(const rate_control& control, const picture_quantizers& previous,
                                   int64_t used_bits, int32_t too_large_scale16 = 0);

// Largest number of bits (from data_start to the end of its slices) the next picture
// may have without emptying the buffer; for a P or B picture, without leaving too
// little for the next I picture listed at quant_scale 31.
int64_t picture_bit_limit(const rate_control& control, int picture_type);

// vbv_delay of the next picture, whose picture_start_code begins at bit position
// start_code_position. Fixes the start of the model at the first picture.
int vbv_delay_for(rate_control& control, uint32_t start_code_position);

// Zero bytes to append after a picture whose data ends at end_position, so that the
// buffer does not overflow before the next picture.
int64_t stuffing_bytes(const rate_control& control, uint32_t end_position);

// The mean of a picture's row quantizers in 1/16 steps (the scale its bits were coded at).
int32_t mean_scale16(const std::vector<int16_t>& row_quant);

// Adds what a picture's rows show of bits_steepness: the rows of a picture
// take two quant_scale values a step apart (row_quantizers), their content
// alike on the whole and their references the same, so the mean log2 bits of
// its finer rows against its coarser ones give k, weighted by the step's log
// squared and the fewer of the two rows' numbers. (Pairs of pictures one
// after the other gave twice the k on animation: a P picture after a coarse
// one takes more bits at the same scale, and the scale follows the content.)
// Only P pictures count, and only where the control follows_steepness.
void learn_steepness(rate_control& control, int picture_type, const std::vector<int16_t>& row_quant,
                     const std::vector<int32_t>& row_bits);

// k of bits as scale^-k for the P pictures coded so far, in 1/256: 256 (also
// before enough rows differ in scale, and below 384), else up to 1024. Noise
// makes it steep: its coefficients fall out of the coded ones over a few
// quant_scale steps.
int64_t bits_steepness(const rate_control& control);

// log2(value) in 1/256 (value >= 1), and 2^(exponent / 256) (exponent >= 0),
// exact integer arithmetic.
int64_t log2_256(int64_t value);
int64_t exp2_256(int64_t exponent);

// How noisy the pictures from the next one on are, 0 (clean) to 256: from the
// median noise_floor of the next six P pictures listed, 0 at 2.75 levels per
// pel or less, 256 at 3.25 or more. The noisy zoom's P pictures come out at
// 3.3 to 3.9, the camera sequences' at 2 to 2.6 (their residual is noise
// too, but weaker), the animation's below 2.2 but at a cut. 0 without the
// rate-aware decisions (where the control does not follow the steepness).
int noise_weight(const rate_control& control);

// The complexity the plan keeps for the next picture's type (its slot's last).
int64_t type_complexity(const rate_control& control, int picture_type);

// -p2: plans the whole sequence from the first pass's pictures and how
// steeply its P pictures' rows showed their bits fall (after
// start_rate_control, before the first picture).
void plan_from_first_pass(rate_control& control, const std::vector<first_pass_picture>& pictures,
                          int32_t p_steepness256 = 256);

// -p2: what the finished picture took from the buffer before its stuffing, against its plan.
void account_planned_picture(rate_control& control, int64_t used_bits);

// Accounts the finished picture, ending (with its stuffing) at end_position.
// learn: take the picture's bits and scale as its type's complexity.
void finish_picture(rate_control& control, int picture_type, const picture_quantizers& quantizers,
                    uint32_t end_position, uint32_t slice_bits, bool learn = true);

// The buffer in bits just before the next picture leaves it; and the declared size.
int64_t fullness_bits(const rate_control& control);
int64_t buffer_bits(const rate_control& control);

}  // namespace kavel::coder
