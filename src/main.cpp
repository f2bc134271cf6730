// kavel: MPEG-1 video encoder. The whole job lives in the program flow.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "control/program_flow.h"

namespace {

// A closed standard descriptor would be the number the next open file gets:
// the output stream would then receive the console lines. Each closed one is
// held by /dev/null instead (open takes the lowest free number).
void hold_closed_standard_descriptors()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) close(opened);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    hold_closed_standard_descriptors();
    return kavel::control::run_program(argc, argv);
}
