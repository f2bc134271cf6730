// Runs the stages at one kernel level for a scope. The destructor restores the
// level, also when an assertion leaves the test early, so that a failure cannot
// leave later tests comparing plain kernels with plain ones.
#pragma once

#include <vector>

#include "common/cpu_features.h"
#include "kernels/kernel_table.h"

namespace kavel::testing {

class simd_level_guard {
public:
    explicit simd_level_guard(simd_level level) : previous_(kernels::active_simd_level())
    {
        kernels::set_simd_level(level);
    }
    ~simd_level_guard() { kernels::set_simd_level(previous_); }
    simd_level_guard(const simd_level_guard&) = delete;
    simd_level_guard& operator=(const simd_level_guard&) = delete;

private:
    simd_level previous_;
};

// Every level the stages may run at here: plain up to the permitted one.
inline std::vector<simd_level> available_simd_levels()
{
    std::vector<simd_level> levels;
    for (int level = 0; level <= static_cast<int>(kernels::permitted_simd_level()); ++level) {
        levels.push_back(static_cast<simd_level>(level));
    }
    return levels;
}

}  // namespace kavel::testing
