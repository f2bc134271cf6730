// The approximate transform test of dct_approximation.h for the SSE4.1 set.
#include <immintrin.h>

#include "kernels/dct_approximation.h"
#include "kernels/kernel_sets.h"

namespace kavel::kernels {

void add_dct_sse41(kernel_table& table)
{
    table.transform_within = transform_within_128;
    table.difference_within = difference_within_128;
    table.difference_within_pair = difference_within_pair_128;
}

}  // namespace kavel::kernels
