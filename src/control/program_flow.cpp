#include "control/program_flow.h"

#include <cstdio>

#include "control/fatal_error.h"

namespace kavel::control {

int run_program(int, char**)
{
    try {
        fatal_error("not built yet\n");
    } catch (const fatal_exit& failure) {
        std::fflush(stdout);
        std::fwrite(failure.message.data(), 1, failure.message.size(), stderr);
        return 1;
    }
}

}  // namespace kavel::control
