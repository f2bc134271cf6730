// Block distortion measures: the plain kernels, the choice of kernel set by the
// processor's SIMD level, and the three measures that motion estimation calls.
#include "motion/distortion.h"

#include <cstddef>

#include "motion/distortion_simd.h"

namespace kavel::motion {

namespace {

inline int absolute_difference(int a, int b) { return a > b ? a - b : b - a; }

// Prediction of the pel at `offset` from the block start, exactly as MPEG-1 forms
// half-pel luminance predictions: sums of 9 and 10 bits, rounded up.
inline int predicted_pel(const reference_block& reference, int stride, std::ptrdiff_t offset)
{
    const uint8_t* a = reference.start + offset;
    if (reference.half_h && reference.half_v) return (a[0] + a[1] + a[stride] + a[stride + 1] + 2) >> 2;
    if (reference.half_h) return (a[0] + a[1] + 1) >> 1;
    if (reference.half_v) return (a[0] + a[stride] + 1) >> 1;
    return a[0];
}

inline std::ptrdiff_t line_offset(int line, int stride) { return static_cast<std::ptrdiff_t>(line) * stride; }

}  // namespace

uint32_t sad_full_pel(const uint8_t* current, const uint8_t* reference, int stride)
{
    uint16_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        const uint8_t* a = reference + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            sum = static_cast<uint16_t>(sum + absolute_difference(c[column], a[column]));
        }
    }
    return sum;
}

uint32_t sad_half_h(const uint8_t* current, const uint8_t* reference, int stride)
{
    uint16_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        const uint8_t* a = reference + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            const int prediction = (a[column] + a[column + 1] + 1) >> 1;
            sum = static_cast<uint16_t>(sum + absolute_difference(c[column], prediction));
        }
    }
    return sum;
}

uint32_t sad_half_v(const uint8_t* current, const uint8_t* reference, int stride)
{
    uint16_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        const uint8_t* a = reference + line_offset(line, stride);
        const uint8_t* below = a + stride;
        for (int column = 0; column < 16; ++column) {
            const int prediction = (a[column] + below[column] + 1) >> 1;
            sum = static_cast<uint16_t>(sum + absolute_difference(c[column], prediction));
        }
    }
    return sum;
}

uint32_t sad_half_hv(const uint8_t* current, const uint8_t* reference, int stride)
{
    uint16_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        const uint8_t* a = reference + line_offset(line, stride);
        const uint8_t* below = a + stride;
        for (int column = 0; column < 16; ++column) {
            const int prediction = (a[column] + a[column + 1] + below[column] + below[column + 1] + 2) >> 2;
            sum = static_cast<uint16_t>(sum + absolute_difference(c[column], prediction));
        }
    }
    return sum;
}

uint32_t ssd_block(const uint8_t* current, reference_block reference, int stride)
{
    uint32_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            const int32_t difference = c[column] - predicted_pel(reference, stride, line_offset(line, stride) + column);
            sum += static_cast<uint32_t>(difference * difference);
        }
    }
    return sum;
}

uint32_t sad_bidirectional(const uint8_t* current, reference_block forward, reference_block backward, int stride)
{
    uint32_t total = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        uint16_t line_sum = 0;
        for (int column = 0; column < 16; ++column) {
            const std::ptrdiff_t offset = line_offset(line, stride) + column;
            const int prediction =
                (predicted_pel(forward, stride, offset) + predicted_pel(backward, stride, offset) + 1) >> 1;
            line_sum = static_cast<uint16_t>(line_sum + absolute_difference(c[column], prediction));
        }
        total += line_sum;
    }
    return total;
}

uint32_t ssd_bidirectional(const uint8_t* current, reference_block forward, reference_block backward, int stride)
{
    uint32_t sum = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            const std::ptrdiff_t offset = line_offset(line, stride) + column;
            const int prediction =
                (predicted_pel(forward, stride, offset) + predicted_pel(backward, stride, offset) + 1) >> 1;
            const int32_t difference = c[column] - prediction;
            sum += static_cast<uint32_t>(difference * difference);
        }
    }
    return sum;
}

uint32_t variance_abs(const uint8_t* current, int stride)
{
    uint16_t s = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) s = static_cast<uint16_t>(s + c[column]);
    }
    const int mean = s >> 8;
    uint16_t deviation = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            deviation = static_cast<uint16_t>(deviation + absolute_difference(c[column], mean));
        }
    }
    return deviation;
}

uint32_t variance_sq(const uint8_t* current, int stride)
{
    uint32_t s = 0;
    uint32_t s2 = 0;
    for (int line = 0; line < 16; ++line) {
        const uint8_t* c = current + line_offset(line, stride);
        for (int column = 0; column < 16; ++column) {
            s += c[column];
            s2 += static_cast<uint32_t>(c[column]) * c[column];
        }
    }
    // s * s / 256 never exceeds s2 (Cauchy-Schwarz), so the difference cannot wrap.
    return s2 - ((s * s) >> 8);
}

const distortion_kernels scalar_distortion_kernels = {
    sad_full_pel, sad_half_h,        sad_half_v,        sad_half_hv,  ssd_block,
    sad_bidirectional, ssd_bidirectional, variance_abs, variance_sq,
};

const distortion_kernels& distortion_kernels_for(simd_level level)
{
#if KAVEL_MOTION_X86_KERNELS
    if (level >= simd_level::avx2) return avx2_distortion_kernels;
    if (level >= simd_level::sse41) return sse41_distortion_kernels;
#else
    (void)level;
#endif
    return scalar_distortion_kernels;
}

const distortion_kernels& active_distortion_kernels() { return distortion_kernels_for(active_simd_level()); }

uint32_t block_error(const uint8_t* current, const uint8_t* reference_at_macroblock, int stride, int h, int v,
                     int full_pel, int error_criterion)
{
    return block_error(active_distortion_kernels(), current, reference_at_macroblock, stride, h, v, full_pel,
                       error_criterion);
}

uint32_t bidirectional_error(const uint8_t* current, const uint8_t* forward_at_macroblock,
                             const uint8_t* backward_at_macroblock, int stride, motion_vector forward_mv,
                             int full_pel_forward, motion_vector backward_mv, int full_pel_backward,
                             int error_criterion)
{
    const distortion_kernels& kernels = active_distortion_kernels();
    const reference_block forward =
        split_vector(forward_at_macroblock, stride, forward_mv.horizontal, forward_mv.vertical, full_pel_forward);
    const reference_block backward = split_vector(backward_at_macroblock, stride, backward_mv.horizontal,
                                                  backward_mv.vertical, full_pel_backward);
    if (error_criterion == squared_criterion) return kernels.ssd_bidirectional(current, forward, backward, stride);
    return kernels.sad_bidirectional(current, forward, backward, stride);
}

uint32_t macroblock_variance(const uint8_t* current, int stride, int error_criterion)
{
    const distortion_kernels& kernels = active_distortion_kernels();
    if (error_criterion == squared_criterion) return kernels.variance_sq(current, stride);
    return kernels.variance_abs(current, stride);
}

}  // namespace kavel::motion
