// Which instruction set the arithmetic kernels may use. Every kernel has a plain
// version; the faster ones give bit-identical results and are chosen at run time
// (see kernels/kernel_table.h).
#pragma once

namespace kavel {

enum class simd_level { scalar = 0, sse41 = 1, avx2 = 2 };

// The best level this processor supports.
simd_level detected_simd_level();

}  // namespace kavel
