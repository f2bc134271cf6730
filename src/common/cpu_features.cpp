// What the processor offers, asked once.
#include "common/cpu_features.h"

namespace kavel {

namespace {

simd_level probe_processor()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // Best level first: a processor with AVX2 also has SSE4.1 and would otherwise be given the
    // lower level.
    if (__builtin_cpu_supports("avx2")) return simd_level::avx2;
    if (__builtin_cpu_supports("sse4.1")) return simd_level::sse41;
#endif
    return simd_level::scalar;
}

}  // namespace

simd_level detected_simd_level()
{
    // Probed on the first call; later calls reuse the result.
    static const simd_level detected = probe_processor();
    return detected;
}

}  // namespace kavel
