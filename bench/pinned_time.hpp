// The moment and time zone the history benchmarks run at, so their figures compare run to run.
#pragma once

#include <cstdlib>
#include <ctime>

namespace vornatil::bench {

constexpr double hour = 3600.0;
constexpr double day = 86400.0;

// Wednesday 2026-01-14, 14:20 in Berlin, which the process's local time is set to.
inline double pinned_now() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 1768345200.0 + 14 * hour + 1200.0;
}

} // namespace vornatil::bench
