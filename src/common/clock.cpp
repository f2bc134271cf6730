// The job's clock, read from the monotonic system clock.
#include "common/clock.h"

#include <chrono>

namespace kavel {

long hundredths_now()
{
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 10);
}

}  // namespace kavel
