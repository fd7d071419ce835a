// Writes the history a user has after a week of the tray application, through the same
// recording (transitions, hours, pruning, thinning) the application uses: one observation a
// minute while the popup is shown, one every five minutes while it is hidden. The windows are
// those of the five services, reported by the bench's Codex stand-in under Codex limit ids
// (only Codex can be stood in for the real application: the other origins are compiled in).
//
//   history_week HISTORY_FILE WINDOWS_FILE [--now T] [--shown-hours H]
//
// --shown-hours H: the popup is shown the first H hours of every local day (default 24: shown
// all week, the heaviest week). WINDOWS_FILE receives what the stand-in needs to go on from
// where the history ends: each window's id parts, duration, reset time and use.
#include "core/history/archive.hpp"
#include "core/history/local_time.hpp"
#include "core/history/record.hpp"
#include "core/json/writer.hpp"
#include "core/platform/files.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vornatil;

namespace {

struct Spec {
    std::string limit; // Codex limit id
    bool primary;
    std::int64_t minutes;
    double burn; // percentage points per active hour
};

// Claude (5 h, three weekly), Codex (5 h, weekly), Cursor (three monthly), Kimi (5 h, weekly),
// Antigravity (four of 5 h): fifteen windows, in pairs of one limit id each.
std::vector<Spec> specs() {
    return {
        {"claude", true, 300, 9.0},         {"claude", false, 10080, 1.1},
        {"claude-opus", true, 10080, 0.7},  {"claude-opus", false, 10081, 0.5},
        {"codex", true, 300, 7.5},          {"codex", false, 10080, 0.9},
        {"cursor", true, 43200, 0.3},       {"cursor-auto", true, 43201, 0.2},
        {"cursor-api", true, 43202, 0.25},  {"kimi", true, 300, 6.0},
        {"kimi", false, 10080, 0.8},        {"antigravity-a", true, 300, 5.0},
        {"antigravity-a", false, 301, 4.0}, {"antigravity-b", true, 302, 3.0},
        {"antigravity-b", false, 303, 2.0},
    };
}

std::string window_id(const Spec& s) {
    return s.limit + (s.primary ? "-primary-" : "-secondary-") + std::to_string(s.minutes);
}

// Seconds from the minute `t` to its reply, 0 to 0.9, scattered as the network scatters them.
double reply_delay(double t) {
    auto x = static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<double>(x >> 11) * 0x1p-53 * 0.9;
}

// Periods are aligned to the epoch, so the stand-in finds the same reset times on its own.
double reset_after(const Spec& s, double t) {
    const double period = static_cast<double>(s.minutes) * 60.0;
    return (std::floor(t / period) + 1.0) * period;
}

// Use grows during the active hours of the local day (08 to 20) and stays put otherwise.
double used_at(const Spec& s, double t) {
    const double period = static_cast<double>(s.minutes) * 60.0;
    const double begin = reset_after(s, t) - period;
    double active = 0.0;
    for (double h = begin; h < t; h += 3600.0) {
        const double hour_start = local_hour_start(h);
        const double into = std::fmod((hour_start - local_day_start(h)) / 3600.0, 24.0);
        if (into >= 8 && into < 20) active += std::min(3600.0, t - h);
    }
    return std::min(100.0, std::round(active / 3600.0 * s.burn * 10.0) / 10.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: history_week HISTORY_FILE WINDOWS_FILE [--now T] "
                             "[--shown-hours H]\n");
        return 2;
    }
    double now = platform::now_seconds();
    double shown_hours = 24.0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--now") now = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--shown-hours") shown_hours = std::atof(argv[i + 1]);
    }
    const auto all = specs();
    Archive archive;
    // Observations on whole minutes, the last one a minute before now.
    double t = std::floor((now - 7 * 86400.0 - 3600.0) / 60.0) * 60.0;
    const double last = now - 60.0;
    while (t <= last) {
        ProviderUsage usage;
        usage.provider = "Codex";
        usage.email = "dev@example.com";
        usage.plan = "pro";
        // Dated when the reply comes: up to a second after the minute, never the same.
        usage.updatedAt = t + 0.123456 + reply_delay(t);
        for (const Spec& s : all) {
            UsageWindow w;
            w.id = window_id(s);
            w.name = s.limit == "codex" ? "Codex" : s.limit;
            w.usedPercent = used_at(s, t);
            w.durationMinutes = s.minutes;
            w.resetsAt = reset_after(s, t);
            usage.windows.push_back(std::move(w));
        }
        record_observation(archive, usage);
        const double hour_of_day = (t - local_day_start(t)) / 3600.0;
        t += hour_of_day < shown_hours ? 60.0 : 300.0;
    }
    std::string text;
    serialize_archive(text, archive);
    if (auto written = platform::write_file_atomically(argv[1], text); !written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }

    // The stand-in reads this at every call and goes on with the same use curve.
    std::string windows;
    json::Writer w(windows);
    w.begin_array();
    for (const Spec& s : all) {
        w.begin_object();
        w.key("limit").string(std::string_view(s.limit));
        w.key("primary").boolean(s.primary);
        w.key("minutes").integer(s.minutes);
        w.key("burn").number(s.burn);
        w.key("usedAtNow").number(used_at(s, now));
        w.key("resetsAt").number(reset_after(s, now));
        w.key("generatedAt").number(now);
        w.end_object();
    }
    w.end_array();
    if (auto written = platform::write_file_atomically(argv[2], windows); !written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    std::size_t samples = 0;
    for (const auto& [key, series] : archive.series)
        samples += series.samples.size();
    std::printf("%zu series, %zu samples, %zu bytes\n", archive.series.size(), samples,
                text.size());
    return 0;
}
