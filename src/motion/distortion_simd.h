// The SIMD kernel sets of the distortion measures (x86-64 only). Each kernel gives
// exactly the result of its plain namesake; call a set only when
// active_simd_level() (or detected_simd_level()) allows it.
#pragma once

#include "motion/distortion.h"

#if defined(__x86_64__)
#define KAVEL_MOTION_X86_KERNELS 1
#else
#define KAVEL_MOTION_X86_KERNELS 0
#endif

#if KAVEL_MOTION_X86_KERNELS
namespace kavel::motion {

// SSE2 arithmetic (psadbw, pavgb, 16-bit widening), built with SSE4.1 allowed.
extern const distortion_kernels sse41_distortion_kernels;

// 256-bit versions of the single-direction kernels; the others from the SSE4.1 set.
extern const distortion_kernels avx2_distortion_kernels;

// The SSE4.1 kernels that the AVX2 set shares (named here so that both sets are
// constant-initialised).
uint32_t sad_bidirectional_sse41(const uint8_t* current, reference_block forward, reference_block backward,
                                 int stride);
uint32_t ssd_bidirectional_sse41(const uint8_t* current, reference_block forward, reference_block backward,
                                 int stride);
uint32_t variance_abs_sse41(const uint8_t* current, int stride);
uint32_t variance_sq_sse41(const uint8_t* current, int stride);

}  // namespace kavel::motion
#endif
