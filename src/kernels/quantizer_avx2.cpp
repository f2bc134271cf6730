// Quantizers with AVX2, sixteen coefficients per step in 16-bit lanes. Instead
// of a division per coefficient the quantizers multiply by an exact reciprocal
// of the step W * quant_scale, in two unsigned high-half products:
// ((n * m) >> 16) * 2^(16 - s) >> 16 = (n * m) >> (16 + s) = floor(n / step)
// for every n up to the largest numerator the quantizers form.
#include <array>
#include <immintrin.h>

#include <cstdint>

#include "kernels/kernel_sets.h"

namespace kavel::kernels {

namespace {

using v8 = __m256i;

// Largest numerator: 8 * 2047 plus half the largest intra step, (255 * 31 - 1) / 2.
constexpr int largest_numerator = 8 * 2047 + (255 * 31 - 1) / 2;
static_assert(largest_numerator < 32768, "numerators must fit in signed 16-bit lanes");

// For step d: k is the bit length of largest_numerator * d, at least 17, and
// m = ceil(2^k / d). With e = m * d - 2^k < d, every n <= largest_numerator
// has n * e < largest_numerator * d < 2^k, which makes (n * m) >> k =
// floor(n / d). m must fit in 16 bits: for k above 17, 2^(k-1) <= N * d gives
// m <= 2 * largest_numerator + 1; for k = 17, m <= 2^17 / d + 1 needs d >= 3.
// Steps 1 and 2 go to the plain kernel. The second product takes the high half
// of q * 2^(16 - s) with s = k - 16 in 1..12, which is q >> s.
static_assert(2 * largest_numerator + 1 < 65536, "reciprocals must fit in 16 bits");
constexpr int smallest_step = 3;

inline __m256i load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load16(const uint16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }

// The divisors of one matrix and scale: step = W * quant_scale, the reciprocal
// of each step as above, and the intra rounding term (step - 1) >> 1. The intra
// DC, (|F| + 3) >> 3 with the sign of F, is floor((8 |F| + 24) / 64): step 64,
// rounding 24, and no clamp (it reaches 256 at F = 2045). A picture keeps its
// matrix and mostly its scale (a macroblock may try a neighbour), so the last
// few of each kind are kept, per thread.
struct step_reciprocals {
    int quant_scale = 0;  // 0: nothing computed yet
    bool usable = false;  // every step at least smallest_step, every weight within 1..255
    alignas(32) int16_t weights[64];
    alignas(32) uint16_t multiplier[64];
    alignas(32) uint16_t power[64];  // 2^(16 - s)
    alignas(32) uint16_t rounding[64];
};

constexpr size_t kept_steps = 4;
struct kept_reciprocals {
    std::array<step_reciprocals, kept_steps> entries;
    size_t next = 0;  // the one to replace
};
thread_local kept_reciprocals intra_steps, non_intra_steps;

inline bool same_weights(const int16_t* a, const int16_t* b)
{
    __m256i differ = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 16) differ = _mm256_or_si256(differ, _mm256_xor_si256(load16(a + i), load16(b + i)));
    return _mm256_testz_si256(differ, differ) != 0;
}

template <bool intra>
const step_reciprocals& steps_for(const int16_t* weights, int quant_scale)
{
    kept_reciprocals& kept = intra ? intra_steps : non_intra_steps;
    for (const step_reciprocals& entry : kept.entries) {
        if (entry.quant_scale == quant_scale && same_weights(entry.weights, weights)) return entry;
    }
    step_reciprocals& steps = kept.entries[kept.next];
    kept.next = (kept.next + 1) % kept_steps;
    steps.quant_scale = quant_scale;
    steps.usable = true;
    for (int i = 0; i < 64; ++i) {
        steps.weights[i] = weights[i];
        const bool dc = intra && i == 0;
        const int weight = dc ? 1 : weights[i];
        if (weight < 1 || weight > 255) steps.usable = false;
        const int64_t d = dc ? 64 : static_cast<int64_t>(weight < 1 ? 1 : weight) * quant_scale;
        if (d < smallest_step) steps.usable = false;
        int64_t shift = 17;
        while ((int64_t{1} << shift) <= largest_numerator * d) ++shift;
        const int64_t m = ((int64_t{1} << shift) + d - 1) / d;
        if (m > 65535) steps.usable = false;
        steps.multiplier[i] = static_cast<uint16_t>(m);
        steps.power[i] = static_cast<uint16_t>(int64_t{1} << (32 - shift));
        steps.rounding[i] = dc ? 24 : intra ? static_cast<uint16_t>((d - 1) >> 1) : 0;
    }
    return steps;
}

// Levels of 64 coefficients. Returns false, block untouched, when a weight, the
// scale or a coefficient lies outside what the reciprocals cover.
template <bool intra>
bool quantize(int16_t* values, const int16_t* weights, int quant_scale, bool& any_non_zero)
{
    if (quant_scale < 1 || quant_scale > 31) return false;
    const step_reciprocals& steps = steps_for<intra>(weights, quant_scale);
    if (!steps.usable) return false;
    v8 f[4];
    v8 inside = _mm256_set1_epi16(-1);
    for (int i = 0; i < 4; ++i) {
        f[i] = load16(values + 16 * i);
        // |f| <= 2047: f + 2047 as unsigned at most 4094
        const v8 offset = _mm256_add_epi16(f[i], _mm256_set1_epi16(2047));
        const v8 limit = _mm256_set1_epi16(4094);
        inside = _mm256_and_si256(inside, _mm256_cmpeq_epi16(_mm256_max_epu16(offset, limit), limit));
    }
    if (_mm256_movemask_epi8(inside) != -1) return false;

    v8 any = _mm256_setzero_si256();
    for (int i = 0; i < 4; ++i) {
        const int k = 16 * i;
        v8 n = _mm256_slli_epi16(_mm256_abs_epi16(f[i]), 3);
        if (intra) n = _mm256_add_epi16(n, load16(steps.rounding + k));
        const v8 quotient =
            _mm256_mulhi_epu16(_mm256_mulhi_epu16(n, load16(steps.multiplier + k)), load16(steps.power + k));
        v8 largest = _mm256_set1_epi16(largest_level);
        if (intra && i == 0) largest = _mm256_insert_epi16(largest, 32767, 0);
        const v8 level = _mm256_sign_epi16(_mm256_min_epi16(quotient, largest), f[i]);
        any = _mm256_or_si256(any, level);
        _mm256_storeu_si256(reinterpret_cast<v8*>(values + k), level);
    }
    any_non_zero = !_mm256_testz_si256(any, any);
    return true;
}

// Reconstructed coefficients of 64 levels; values are stored truncated to 16
// bits, as the plain kernels store them. The step W * quant_scale (at most
// 255 * 31) is a 16-bit product; |level| * step is formed from its two 16-bit
// halves (|level| up to 32768, taken as unsigned), widened to 32-bit lanes for
// the shift and the odd step, and packed back in lane order.
template <bool intra>
void dequantize(int16_t* values, const int16_t* weights, int quant_scale)
{
    const int dc = values[0];
    const v8 scale = _mm256_set1_epi16(static_cast<int16_t>(quant_scale));
    const v8 one = _mm256_set1_epi32(1);
    const v8 zero = _mm256_setzero_si256();
    const v8 low_half = _mm256_set1_epi32(0xffff);
    for (int i = 0; i < 64; i += 16) {
        const v8 level = load16(values + i);
        const v8 step = _mm256_mullo_epi16(load16(weights + i), scale);
        const v8 a = _mm256_abs_epi16(level);
        const v8 low = _mm256_mullo_epi16(a, step), high = _mm256_mulhi_epu16(a, step);
        // per 128-bit lane: lanes 0-3 and 4-7 of the sixteen as 32-bit products
        v8 product[2] = {_mm256_unpacklo_epi16(low, high), _mm256_unpackhi_epi16(low, high)};
        v8 magnitude[2];
        for (int half = 0; half < 2; ++half) {
            v8 m;
            if (intra) {
                m = _mm256_srli_epi32(product[half], 3);
            } else {
                // (2 |level| + 1) * step = 2 |level| * step + step
                const v8 step32 = half == 0 ? _mm256_unpacklo_epi16(step, zero) : _mm256_unpackhi_epi16(step, zero);
                m = _mm256_srli_epi32(_mm256_add_epi32(_mm256_slli_epi32(product[half], 1), step32), 4);
            }
            // even non-zero magnitudes become odd; 0 stays 0
            const v8 odd = _mm256_and_si256(_mm256_or_si256(_mm256_sub_epi32(m, one), one), _mm256_cmpgt_epi32(m, zero));
            magnitude[half] = _mm256_and_si256(odd, low_half);
        }
        // the low 16 bits of each magnitude, in the levels' order; the sign in 16 bits
        const v8 packed = _mm256_packus_epi32(magnitude[0], magnitude[1]);
        _mm256_storeu_si256(reinterpret_cast<v8*>(values + i), _mm256_sign_epi16(packed, level));
    }
    if (intra) values[0] = static_cast<int16_t>(8 * dc);
}

// The quantizers leave a block whose inputs lie outside the range of the exact
// reciprocals to the plain kernel.
void quantize_intra_avx2(block& values, const quant_matrix& weights, int quant_scale)
{
    bool any_non_zero = false;
    if (!quantize<true>(values.data(), weights.data(), quant_scale, any_non_zero)) {
        quantize_intra_plain(values, weights, quant_scale);
    }
}

bool quantize_non_intra_avx2(block& values, const quant_matrix& weights, int quant_scale)
{
    bool any_non_zero = false;
    if (!quantize<false>(values.data(), weights.data(), quant_scale, any_non_zero)) {
        return quantize_non_intra_plain(values, weights, quant_scale);
    }
    return any_non_zero;
}

void dequantize_intra_avx2(block& values, const quant_matrix& weights, int quant_scale)
{
    dequantize<true>(values.data(), weights.data(), quant_scale);
}

void dequantize_non_intra_avx2(block& values, const quant_matrix& weights, int quant_scale)
{
    dequantize<false>(values.data(), weights.data(), quant_scale);
}

// Two lines per step: the differences as sixteen 16-bit lanes, their squares by
// multiply-adds of pairs (each pair sum at most 2 * 255^2), their sum by one
// multiply-add by ones at the end (the 16-bit lane sums stay within 4 * 510);
// both reduced across lanes at the end.
block_sums difference_block_avx2(const uint8_t* current, int stride, const uint8_t* prediction, int prediction_stride,
                                 block& differences)
{
    const auto two_lines = [](const uint8_t* at, int line_stride) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
        const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + line_stride));
        return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(first, second));
    };
    v8 sum16 = _mm256_setzero_si256();
    v8 squares = _mm256_setzero_si256();
    for (int row = 0; row < 8; row += 2) {
        const v8 d = _mm256_sub_epi16(two_lines(current + row * stride, stride),
                                      two_lines(prediction + row * prediction_stride, prediction_stride));
        _mm256_storeu_si256(reinterpret_cast<v8*>(differences.data() + 8 * row), d);
        sum16 = _mm256_add_epi16(sum16, d);
        squares = _mm256_add_epi32(squares, _mm256_madd_epi16(d, d));
    }
    const v8 sum = _mm256_madd_epi16(sum16, _mm256_set1_epi16(1));
    // lanes: sum, sum, squares, squares in each half
    const v8 pairs = _mm256_hadd_epi32(sum, squares);
    __m128i four = _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
    four = _mm_add_epi32(four, _mm_shuffle_epi32(four, 0xb1));
    block_sums sums;
    sums.sum = _mm_cvtsi128_si32(four);
    sums.squares = _mm_extract_epi32(four, 2);
    return sums;
}

}  // namespace

bool intra_reciprocals_avx2(const quant_matrix& weights, int quant_scale, intra_reciprocals& steps)
{
    if (quant_scale < 1 || quant_scale > 31) return false;
    const step_reciprocals& found = steps_for<true>(weights.data(), quant_scale);
    steps = {found.multiplier, found.power, found.rounding};
    return found.usable;
}

void add_quantizer_avx2(kernel_table& table)
{
    table.difference_block = difference_block_avx2;
    table.quantize_intra = quantize_intra_avx2;
    table.quantize_non_intra = quantize_non_intra_avx2;
    table.dequantize_intra = dequantize_intra_avx2;
    table.dequantize_non_intra = dequantize_non_intra_avx2;
}

}  // namespace kavel::kernels
