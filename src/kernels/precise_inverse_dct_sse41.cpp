// The precise inverse DCT for the SSE4.1 set (precise_inverse_dct_128.h).
#include "kernels/precise_inverse_dct_128.h"

namespace kavel::kernels {

void inverse_dct_precise_sse41(block& values) { precise_inverse_dct_128(values); }

void add_precise_idct_sse41(kernel_table& table) { table.inverse_dct_precise = inverse_dct_precise_sse41; }

}  // namespace kavel::kernels
