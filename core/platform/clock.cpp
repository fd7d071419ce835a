/*
 * Turns a kernel clock's seconds and nanoseconds into one double, keeping no state between calls.
 */
#include "core/platform/clock.hpp"

#include <time.h>

namespace vornatil::platform {

double now_seconds() {
    timespec now{};
    // A failed read also gives 0.0, so callers cannot tell it from 1970.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double running_seconds() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0.0;
    // With tv_sec 5 and tv_nsec 250000000 this gives 5.25.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace vornatil::platform
