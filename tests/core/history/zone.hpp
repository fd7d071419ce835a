// Pins the process's local zone for one test and gives UTC instants by calendar fields.
#pragma once

#include "tests/support/test_env.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace vornatil::test {

class PinnedZone {
  public:
    explicit PinnedZone(const std::string& zone) : env_("TZ", zone) { tzset(); }
    PinnedZone(const PinnedZone&) = delete;
    PinnedZone& operator=(const PinnedZone&) = delete;

  private:
    struct Retzset {
        ~Retzset() { tzset(); }
    };
    Retzset retzset_; // destroyed after env_, so tzset sees the restored TZ
    ScopedEnv env_;
};

inline double utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, double s = 0) {
    using namespace std::chrono;
    const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
    return static_cast<double>(day.time_since_epoch().count()) * 86400.0 + h * 3600.0 + mi * 60.0 +
           s;
}

} // namespace vornatil::test
