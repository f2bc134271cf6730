// The arithmetic kernels of every stage, as one table of function pointers. The
// table of each instruction-set level is filled once at start-up: the plain
// kernels first, then the SSE4.1 and AVX2 ones where the processor has them.
// Every entry of every level gives exactly the result of the plain one, so the
// level never changes a stream. The stages call the active table; tests and
// benchmarks may lower its level.
//
// To add a kernel: a field here, a plain version assigned in its family's
// add_*_plain (distortion.cpp, quantizer.cpp, ...), the faster versions in the
// family's add_*_sse41 or add_*_avx2 (kernel_sets.h; kernel_table.cpp calls
// them in order), and a comparison in tests/kernels/kernel_table_test.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/cpu_features.h"
#include "common/value_types.h"

namespace kavel::kernels {

// A 16x16 luminance prediction for the distortion kernels: the first reference
// pel and the half-pel flags (the extra column and line the prediction reads).
struct reference_block {
    const uint8_t* start = nullptr;
    int half_h = 0;
    int half_v = 0;
};

using sad_kernel = uint32_t (*)(const uint8_t* current, const uint8_t* reference, int stride);

// Whole-pel errors of up to candidate_row_length candidates side by side:
// candidate i predicts from reference + i. errors[i] is exact when it is below
// limit; otherwise it is some value of at least limit (and at most the error),
// since a kernel may stop summing once the lines it has added bring every
// candidate to the limit: the sums only grow, line by line. The SIMD kernels
// read up to candidate_row_overread bytes beyond the last pel of the last
// candidate on each line; the caller makes sure those lie inside the plane.
inline constexpr int candidate_row_length = 16;
inline constexpr int candidate_row_overread = 8;
using candidate_row_kernel = void (*)(const uint8_t* current, const uint8_t* reference, int stride, int count,
                                      uint32_t limit, uint32_t* errors);

// A stage of logarithmic search asks for the eight neighbours of one position
// at once, numbered in the order it visits them: k for (dh, dv) = (-1, -1),
// (0, -1), (1, -1), (-1, 0), (1, 0), (-1, 1), (0, 1), (1, 1). The kernels
// return the smallest of the eight errors (bits 0-15) and the first k with
// it (bits 16-18), which is all a stage keeps: its first strictly better
// candidate. Every pel the eight predictions read must lie inside the plane;
// the kernels read no other.
inline constexpr int neighbour_count = 8;
inline constexpr uint32_t best_neighbour(uint32_t error, int k) { return error | static_cast<uint32_t>(k) << 16; }

// MPEG-1 cannot carry a level of larger magnitude: the quantizers clamp to it,
// so that the encoder reconstructs from the level a decoder reads.
inline constexpr int largest_level = 255;

// One limit per coefficient, for transform_within: the limit of coefficient
// (v, u), the block's value 8 v + u, is limit[8 u + v].
struct alignas(16) coefficient_limits {
    int16_t limit[64];
};

struct block_sums {
    int32_t sum = 0;
    int32_t squares = 0;
};

// Bits of a coefficient code after the first (dct_coeff_next or the escape,
// sign included) by run 0..63 and level magnitude 1..255; a block's first
// non-intra coefficient of run 0 and magnitude 1 takes 2 bits instead of this
// table's 3 (dct_coeff_first). Built from the code tables by the bitstream.
struct run_level_bits {
    uint8_t bits[64][256];
};
inline constexpr int end_of_block_bits = 2;

// What a trellis quantization weighs: cost 16 x squared error + lambda16 x
// bits, the squared error in the coefficient domain, the bits of the real codes.
struct trellis_request {
    const quant_matrix* weights = nullptr;
    const run_level_bits* codes = nullptr;
    int quant_scale = 1;
    int lambda16 = 0;
    bool intra = false;  // an intra block's DC is left alone and its end_of_block always written
};

// A block after the trellis: the bits of its coefficient codes and
// end_of_block, and its squared error, both over the positions it chose
// (intra: the AC ones). zero_error is the squared error of no coefficient at
// all there (the sum of the squared coefficients).
struct trellis_outcome {
    int32_t bits = 0;
    int32_t error = 0;
    int32_t zero_error = 0;
};

// The cheapest of a window of whole-pel candidates: candidate (line l,
// column i), l < lines and i < count (at most candidate_row_length),
// predicts from reference + l stride + i and costs 16 x its SAD +
// line_costs[l] + column_costs[i]. The first of the cheapest in line order,
// then column, below ceiling and other than candidate skip (l
// candidate_row_length + i, or -1): its index in that form, cost and SAD;
// index -1 when none is below ceiling. Reads as the candidate rows do.
struct window_choice {
    int index = -1;
    uint32_t cost = 0;
    uint32_t error = 0;
};
using window_kernel = window_choice (*)(const uint8_t* current, const uint8_t* reference, int stride, int count,
                                        int lines, const uint32_t* column_costs, const uint32_t* line_costs,
                                        uint32_t ceiling, int skip);

// Sums over one 4x4 block of two pictures a and b, for SSIM: a, b,
// a^2 + b^2 and a b (each within 32 bits: at most 16 x 2 x 255^2).
struct ssim_sums {
    int32_t a = 0, b = 0, squares = 0, products = 0;
};

struct kernel_table {
    // Distortion of a 16x16 block (current and reference share the stride).
    // sad[half_h + 2 * half_v]: sums of |current - prediction| in 16 bits.
    sad_kernel sad[4];
    // Sum of squared differences in 32 bits.
    uint32_t (*ssd_block)(const uint8_t* current, reference_block reference, int stride);
    // Against the interpolated prediction (pf + pb + 1) >> 1: SAD of per-line
    // 16-bit sums added in 32 bits; SSD in 32 bits.
    uint32_t (*sad_bidirectional)(const uint8_t* current, reference_block forward, reference_block backward,
                                  int stride);
    uint32_t (*ssd_bidirectional)(const uint8_t* current, reference_block forward, reference_block backward,
                                  int stride);
    // Activity of the block. Absolute: pel sum s in 16 bits, mean s >> 8, sum
    // of |pel - mean| in 16 bits. Squared: s2 - ((s * s) >> 8), 32 bits unsigned.
    uint32_t (*variance_abs)(const uint8_t* current, int stride);
    uint32_t (*variance_sq)(const uint8_t* current, int stride);
    // An 8x8 block's (the lookahead's half-size macroblock): the sum of
    // |pel - mean| with the mean rounded, (pel sum + 32) / 64.
    uint32_t (*activity_8x8)(const uint8_t* pels, int stride);
    // A line of the picture at half size from two lines of pels: out[x] =
    // (upper[2x] + upper[2x + 1] + lower[2x] + lower[2x + 1] + 2) >> 2 for x < count.
    void (*halve_line)(const uint8_t* upper, const uint8_t* lower, int count, uint8_t* out);
    // Rows of whole-pel candidates for full search: SAD in 16 bits, SSD in 32.
    candidate_row_kernel sad_candidate_row;
    candidate_row_kernel ssd_candidate_row;
    // The cheapest of a window of SAD candidates (the rate-aware search's).
    window_kernel sad_window_best;
    // The best of the SADs (16 bits) of the eight whole-pel neighbours of
    // centre at (dh, dv) x step pels, or of the eight half-pel neighbours of
    // the whole-pel position centre (the predictions of sad[]).
    // Either may stop summing once all eight have reached limit,
    // and then returns some value of at least limit (the stage keeps none
    // that is not below its best so far).
    uint32_t (*sad_neighbours)(const uint8_t* current, const uint8_t* centre, int stride, int step, uint32_t limit);
    uint32_t (*sad_half_neighbours)(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit);
    // The SADs of the same eight half-pel neighbours, in their order, in the
    // form of a candidate row: each exact below limit, else at least limit.
    void (*sad_half_neighbour_errors)(const uint8_t* current, const uint8_t* centre, int stride, uint32_t limit,
                                      uint32_t* errors);
    // Up to candidate_row_length whole-pel candidates side by side (candidate i
    // predicts from reference + i), in the form of best_neighbour (k up to 15 in
    // bits 16-19): when the smallest
    // SAD is below limit, it and the first candidate with it; otherwise some
    // value of at least limit. The kernels may stop summing once every
    // candidate has reached the limit, and may read as candidate_row_kernel.
    uint32_t (*sad_row_best)(const uint8_t* current, const uint8_t* reference, int stride, int count, uint32_t limit);
    // SAD of an 8x8 block (the lookahead's half-size macroblock), in 32 bits.
    uint32_t (*sad_8x8)(const uint8_t* current, const uint8_t* reference, int stride);

    // 8x8 DCTs in place: samples within -255..255 to coefficients clamped to
    // -2047..2047, and coefficients to samples clamped to -128..127.
    void (*forward_dct)(block& values);
    void (*inverse_dct)(block& values);
    // The forward DCT of an 8x8 area of pels, each minus 128.
    void (*forward_dct_pels)(const uint8_t* pels, int stride, block& values);
    // forward_dct_pels and then quantize_intra, in one step.
    void (*forward_dct_quantize_intra_pels)(const uint8_t* pels, int stride, const quant_matrix& weights,
                                            int quant_scale, block& levels);
    // The inverse DCT of a decoder, for -b streams: coefficients saturated to
    // -2048..2047, a transform that meets the IEEE 1180 accuracy figures, and
    // samples clamped to -256..255 (precise_inverse_dct.cpp).
    void (*inverse_dct_precise)(block& values);
    // For prediction errors within -255..255: a 16-bit approximation G of
    // eight times each coefficient of forward_dct (within 14 of 8 F, see
    // forward_dct.cpp), true when |G| is within its limit at every position.
    bool (*transform_within)(const block& values, const coefficient_limits& limits);
    // The prediction error current - prediction of an 8x8 area into a block
    // (as difference_block), and transform_within of it.
    bool (*difference_within)(const uint8_t* current, int stride, const uint8_t* prediction, int prediction_stride,
                              block& differences, const coefficient_limits& limits);
    // difference_within of the two 8x8 areas side by side at current and
    // prediction (columns 0-7 into differences[0], 8-15 into differences[1]):
    // bit 0 the left one's answer, bit 1 the right one's.
    int (*difference_within_pair)(const uint8_t* current, int stride, const uint8_t* prediction,
                                  int prediction_stride, block* differences, const coefficient_limits& limits);

    // Quantizers: quant_scale 1..31, weights 1..255, coefficients -2047..2047.
    // Levels are clamped to -largest_level..largest_level (all but the intra
    // DC, which stays within them); quantize_non_intra tells whether any level
    // is non-zero.
    void (*quantize_intra)(block& values, const quant_matrix& weights, int quant_scale);
    bool (*quantize_non_intra)(block& values, const quant_matrix& weights, int quant_scale);
    void (*dequantize_intra)(block& values, const quant_matrix& weights, int quant_scale);
    void (*dequantize_non_intra)(block& values, const quant_matrix& weights, int quant_scale);

    // One picture line of width R, G, B pels to Y and, per pel pair, Cb and Cr
    // (see colour_conversion.h).
    void (*convert_line)(const uint8_t* rgb, int width, bool second_line, uint8_t* luminance, uint8_t* cb,
                         uint8_t* cr);
    // Both lines of a chrominance line: the same as convert_line on the first
    // line, then on the second.
    void (*convert_line_pair)(const uint8_t* first_rgb, const uint8_t* second_rgb, int width,
                              uint8_t* first_luminance, uint8_t* second_luminance, uint8_t* cb, uint8_t* cr);

    // Trellis quantization: from the levels of the quantizer (their
    // magnitudes are the largest considered) and the coefficients they came
    // from, the levels of least cost, each kept, one step smaller, or zero, and
    // where the block ends. A non-intra block keeps at least one level when it
    // had any; whether it is worth coding at all is its caller's choice
    // (zero_error against error and bits). Ties go to the later position.
    trellis_outcome (*trellis_levels)(block& levels, const block& coefficients, const trellis_request& request);
    // The same outcome for the levels as they are (a non-intra block without
    // any: no bits, its zero_error), without changing them.
    trellis_outcome (*level_cost)(const block& levels, const block& coefficients, const trellis_request& request);

    // Bit i set when scan position i (zig-zag order) of the block holds a
    // non-zero level.
    uint64_t (*scan_nonzero_levels)(const block& levels);

    // The reconstruction of an 8x8 area: each value plus its predicted pel,
    // clamped to 0..255 (prediction_stride 0 repeats one line of pels).
    void (*add_prediction)(const block& values, const uint8_t* prediction, int prediction_stride, uint8_t* out,
                           int stride);

    // The prediction error current - prediction of an 8x8 area into a block,
    // with the sum and sum of squares of its values.
    block_sums (*difference_block)(const uint8_t* current, int stride, const uint8_t* prediction,
                                   int prediction_stride, block& differences);

    // Quality measures of the reconstruction (--psnr, --ssim): the sum of
    // squared differences of a line of width pels; the ssim_sums of count 4x4
    // blocks side by side, from the 4 lines at a and b.
    uint64_t (*line_squared_error)(const uint8_t* a, const uint8_t* b, int width);
    void (*ssim_block_sums)(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int count,
                            ssim_sums* sums);
};

// The table of a level, at most the processor's (tests and benchmarks).
const kernel_table& table_for(simd_level level);

// Every sample of the precise inverse DCT of a block whose only nonzero
// coefficient is its DC, without the passes.
int16_t inverse_dct_precise_dc(int16_t dc);

// The highest level the stages may use: the processor's, lowered by the
// environment variable KAVEL_SIMD (plain, sse4.1 or avx2) when it is set.
simd_level permitted_simd_level();

// The level of the table the stages use now.
simd_level active_simd_level();

// Lowers (or restores) the level of the table the stages use, never above
// permitted_simd_level(). Not while other threads are coding.
void set_simd_level(simd_level level);

// What a KAVEL_SIMD value asks for: no cap (unset or empty), a level, or, for
// anything but the three names, nothing valid.
struct simd_cap {
    bool valid = true;
    std::optional<simd_level> level;
};
simd_cap parse_simd_cap(const char* text);

// Ends the job with a message when KAVEL_SIMD holds anything but the three
// names; the program checks it first.
void check_simd_environment();

namespace detail {
extern std::atomic<const kernel_table*> active_table;
const kernel_table& choose_table();
}  // namespace detail

// The table the stages use: a relaxed load (a plain move on x86-64) and a test
// that is false from start-up on. The test covers calls from initialisers of
// other files that may run before this layer's.
inline const kernel_table& active()
{
    const kernel_table* table = detail::active_table.load(std::memory_order_relaxed);
    if (table == nullptr) [[unlikely]] return detail::choose_table();
    return *table;
}

}  // namespace kavel::kernels
