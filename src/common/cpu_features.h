// Which instruction set the arithmetic kernels may use. Every kernel has a plain
// version; the faster ones give bit-identical results and are chosen at run time.
#pragma once

namespace kavel {

enum class simd_level { scalar = 0, sse41 = 1, avx2 = 2 };

// The best level this processor supports.
simd_level detected_simd_level();

// The level the kernels use now: the detected one unless lowered.
simd_level active_simd_level();

// Lowers (or restores) the level the kernels use; never above the detected one.
// Tests and benchmarks use it to run the plain kernels.
void set_simd_level(simd_level level);

}  // namespace kavel
