// kavel: MPEG-1 video encoder. The whole job lives in the program flow.
#include "control/program_flow.h"

int main(int argc, char** argv)
{
    return kavel::control::run_program(argc, argv);
}
