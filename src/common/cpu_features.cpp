#include "common/cpu_features.h"

#include <atomic>

namespace kavel {

namespace {

simd_level probe_processor()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return simd_level::avx2;
    if (__builtin_cpu_supports("sse4.1")) return simd_level::sse41;
#endif
    return simd_level::scalar;
}

std::atomic<int> chosen_level{-1};

}  // namespace

simd_level detected_simd_level()
{
    static const simd_level detected = probe_processor();
    return detected;
}

simd_level active_simd_level()
{
    int level = chosen_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = static_cast<int>(detected_simd_level());
        chosen_level.store(level, std::memory_order_relaxed);
    }
    return static_cast<simd_level>(level);
}

void set_simd_level(simd_level level)
{
    const int best = static_cast<int>(detected_simd_level());
    const int wanted = static_cast<int>(level);
    chosen_level.store(wanted < best ? wanted : best, std::memory_order_relaxed);
}

}  // namespace kavel
