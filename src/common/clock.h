// The job's clock: hundredths of a second from a clock that never runs backwards.
#pragma once

namespace kavel {

long hundredths_now();

}  // namespace kavel
