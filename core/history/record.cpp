#include "core/history/record.hpp"

#include "core/history/local_time.hpp"
#include "core/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>
// Nettle's digest: OpenSSL's crypto library would add more than a megabyte to the process only to
// be loaded, for one hash at each refresh.
#include <nettle/sha2.h>

namespace vornatil {

namespace {

constexpr double sample_retention = 604800.0;
constexpr double hour_retention = 7776000.0;
constexpr double reset_tolerance = 60.0;
constexpr double segment_gap = 900.0;
constexpr double clock_hour = 3600.0;
constexpr std::size_t thinning_threshold = 12001;

std::string sha256_hex(std::string_view text) {
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    sha256_digest(&context, digest.size(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
    return out;
}

// --- recording ---------------------------------------------------------------------------

bool admitted(const UsageWindow& window, double now) {
    const double u = window.usedPercent;
    if (!std::isfinite(u) || u < 0.0 || u > 100.0) return false;
    if (!window.resetsAt) return true;
    // A reset time equal to now is already over and turns the window away; a missing one does not.
    return std::isfinite(*window.resetsAt) && now < *window.resetsAt;
}

Transition find_transition(const Sample& last, double u, double now,
                           const std::optional<double>& old_reset,
                           const std::optional<double>& new_reset) {
    // A shift of exactly 60 s still counts as the same reset time, while the negated comparison
    // makes a NaN difference count as moved.
    const bool moved =
        (old_reset && !new_reset) || (!old_reset && new_reset) ||
        (old_reset && new_reset && !(std::fabs(*old_reset - *new_reset) <= reset_tolerance));
    // The order decides: passing the old reset time wins even if usage has risen since. After
    // that, a fall from 40 to 35 is a correction if a known reset time stood still, and otherwise
    // a reset. A moved reset time with usage at 0 before and after is no transition.
    if (old_reset && last.date < *old_reset && *old_reset <= now) return "reset";
    if (u < last.usedPercent) return old_reset && !moved ? "correction" : "reset";
    if (moved && !(u == 0.0 && last.usedPercent == 0.0)) return "periodChange";
    return {};
}

void add_to_hour(std::vector<Hour>& hours, double start, double used, double seconds) {
    // The current hour is almost always the newest entry.
    for (auto it = hours.rbegin(); it != hours.rend(); ++it) {
        if (it->start == start) {
            it->used += used;
            it->seconds += seconds;
            return;
        }
    }
    hours.push_back(Hour{start, used, seconds});
}

void spread_over_hours(std::vector<Hour>& hours, double from, double now, double delta) {
    // Usage is shared out by seconds: 3 points from 10:50 to 11:05 give 2 to the 10:00 hour (600
    // of 900 s) and 1 to the 11:00 hour. The caller ensures gap > 0, which the division needs.
    const double gap = now - from;
    double t = from;
    while (true) {
        const double h = local_hour_start(t);
        double end = h + clock_hour;
        end = std::isnan(end) ? now : std::min(now, end);
        const double len = end - t;
        // Without this, an end that is not after t would keep the loop running without advancing.
        if (!(len > 0.0)) return;
        add_to_hour(hours, h, delta * len / gap, len);
        t = end;
        if (!(now > end)) return;
    }
}

// Thins the older half, taken out as a list where kept samples only move towards the front. It
// reads and may flag the first sample after that half too; the runs past it stay as they are,
// and so do the pieces of text made of them.
void thin_samples(SampleRuns& runs) {
    const std::size_t half = runs.size() / 2;
    std::vector<Sample> samples;
    samples.reserve(half + 1);
    for (std::size_t r = 0; samples.size() <= half; ++r) {
        const SampleRun& run = runs.run(r);
        const std::size_t take = std::min(run.size(), half + 1 - samples.size());
        run.append_to(samples, 0, take);
    }
    std::size_t kept = 0;
    bool pending = false;
    for (std::size_t i = 0; i < half; ++i) {
        pending = pending || samples[i].startsSegment;
        // samples[i + 1] is still unmoved: kept <= i.
        const bool keep = i % 2 == 0 || samples[i].transition || samples[i + 1].transition;
        if (!keep) continue;
        if (kept != i) samples[kept] = std::move(samples[i]);
        samples[kept].startsSegment = pending;
        pending = false;
        ++kept;
    }
    if (pending) samples[half].startsSegment = true;
    if (kept != half) samples[kept] = std::move(samples[half]);
    samples.resize(kept + 1);
    runs.replace_front(half + 1, std::move(samples));
}

// An observation without account data (a partial reply) keeps the account the service's
// series already share, so it does not count as a change of account.
std::string observation_digest(const Archive& archive, const ProviderUsage& usage) {
    if (!usage.email && !usage.plan) {
        const std::string* shared = nullptr;
        bool one_digest = true;
        for (const auto& [key, series] : archive.series) {
            if (series.provider != usage.provider) continue;
            if (shared == nullptr) {
                shared = &series.accountDigest;
            } else if (*shared != series.accountDigest) {
                one_digest = false;
                break;
            }
        }
        if (shared != nullptr && one_digest) return *shared;
    }
    return account_digest(usage);
}

// Only ids are compared, so the earlier window is skipped even if admitted then turns the later
// one away.
bool reported_again_later(const std::vector<UsageWindow>& windows, std::size_t index) {
    for (std::size_t later = index + 1; later < windows.size(); ++later)
        if (windows[later].id == windows[index].id) return true;
    return false;
}

void record_window(Series& series, const UsageWindow& window, double now, const std::string& zone) {
    const double u = window.usedPercent;
    if (series.durationMinutes != window.durationMinutes) {
        series.samples.clear();
        series.hours.clear();
        series.durationMinutes = window.durationMinutes;
    }
    // Only the hours go, because they are cut at local clock hours, while samples are plain
    // instants that hold in any zone.
    if (series.timeZone != zone) {
        series.hours.clear();
        series.timeZone = zone;
    }

    Sample sample{now, u, true, std::nullopt};
    if (!series.samples.empty()) {
        const Sample& last = series.samples.back();
        // Must run before series.resetsAt is overwritten below, since it compares the previous
        // reset time with the new one.
        sample.transition = find_transition(last, u, now, series.resetsAt, window.resetsAt);
        const double gap = now - last.date;
        const double delta = u - last.usedPercent;
        // A long gap adds observed idle time to the hours, never a rise in usage.
        if (u < 100.0 && gap > 0.0 && !sample.transition && delta >= 0.0 &&
            (gap <= segment_gap || (delta == 0.0 && window.resetsAt)))
            spread_over_hours(series.hours, last.date, now, delta);
        sample.startsSegment = gap > segment_gap || sample.transition.has_value();
    }
    // `last` refers into this vector and must not be used from here on, as push_back may
    // reallocate.
    series.samples.push_back(std::move(sample));
    series.resetsAt = window.resetsAt;
    if (series.samples.size() >= thinning_threshold) thin_samples(series.samples);
}

} // namespace

std::string account_name(const std::optional<std::string>& email) {
    if (!email) return "anonymous";
    return text::lower_case(text::trim_white_space(*email));
}

// The plan enters unchanged, so a new plan alone gives a new digest and makes record_observation
// drop the provider's earlier series. With neither email nor plan the hashed text is "anonymous|".
std::string account_digest(const ProviderUsage& usage) {
    std::string text = account_name(usage.email);
    text += '|';
    if (usage.plan) text += *usage.plan;
    return sha256_hex(text);
}

void prune_archive(Archive& archive, double now) {
    const double cutoff_samples = now - sample_retention;
    const double cutoff_hours = now - hour_retention;
    std::erase_if(archive.series, [&](const auto& entry) {
        const Series& series = entry.second;
        const bool recent_sample =
            !series.samples.empty() && series.samples.back().date >= cutoff_samples;
        const bool recent_hour = !series.hours.empty() && series.hours.back().start >= cutoff_hours;
        return !recent_sample && !recent_hour;
    });
    for (auto& [key, series] : archive.series) {
        std::erase_if(series.hours,
                      [&](const Hour& hour) { return !(hour.start >= cutoff_hours); });
        auto& samples = series.samples;
        std::size_t first_kept = 0;
        for (const Sample& s : samples) {
            if (s.date >= cutoff_samples) break;
            ++first_kept;
        }
        if (first_kept == samples.size()) {
            samples.clear();
        } else if (first_kept >= 2) {
            // The sample just before the cut stays as the start of the first interval.
            samples.drop_front(first_kept - 1);
        }
    }
}

void record_observation(Archive& archive, const ProviderUsage& usage) {
    const double now = usage.updatedAt;
    if (!std::isfinite(now)) return;
    for (const auto& [key, series] : archive.series)
        if (series.provider == usage.provider && !series.samples.empty() &&
            series.samples.back().date >= now)
            return;

    prune_archive(archive, now);
    const std::string digest = observation_digest(archive, usage);
    std::erase_if(archive.series, [&](const auto& entry) {
        return entry.second.provider == usage.provider && entry.second.accountDigest != digest;
    });
    const std::string zone = local_time_zone_name();

    for (std::size_t i = 0; i < usage.windows.size(); ++i) {
        const UsageWindow& window = usage.windows[i];
        // Of a window id given twice only the later one counts, as the state shows it.
        if (reported_again_later(usage.windows, i) || !admitted(window, now)) continue;
        auto [it, inserted] = archive.series.try_emplace(series_key(usage.provider, window.id));
        Series& series = it->second;
        if (inserted) {
            series.provider = usage.provider;
            series.windowId = window.id;
            series.accountDigest = digest;
            series.durationMinutes = window.durationMinutes;
            series.resetsAt = window.resetsAt;
            series.timeZone = zone;
        }
        record_window(series, window, now, zone);
    }
}

bool recover_from_clock_ahead(Archive& archive, ClockBehindEvidence& evidence,
                              const ProviderUsage& usage, double monotonic) {
    const double now = usage.updatedAt;
    if (!std::isfinite(now) || !std::isfinite(monotonic)) return false;
    const bool behind = std::any_of(archive.series.begin(), archive.series.end(), [&](auto& e) {
        const Series& series = e.second;
        return series.provider == usage.provider && !series.samples.empty() &&
               now < series.samples.back().date;
    });
    if (!behind) {
        evidence.since.erase(usage.provider);
        return false;
    }
    const auto [seen, first] = evidence.since.try_emplace(usage.provider, monotonic);
    if (first || !(monotonic - seen->second >= clock_ahead_evidence_seconds)) return false;
    evidence.since.erase(seen);

    for (auto& [key, series] : archive.series) {
        if (series.provider != usage.provider) continue;
        auto& samples = series.samples;
        const auto ahead = std::find_if(samples.begin(), samples.end(),
                                        [&](const Sample& s) { return s.date > now; });
        // The intervals that end in a dropped sample run from the sample before it. An hour
        // they reached into holds one sum that cannot be split by time, so it goes whole (one
        // at most also held earlier use), and so does an hour holding more than an hour, which
        // mixes two runs of the clock: clamped, it would keep a rate made of both.
        const bool drops = ahead != samples.end();
        const double from = !drops                     ? now
                            : ahead == samples.begin() ? ahead->date
                                                       : std::prev(ahead)->date;
        samples.erase_if([&](const Sample& s) { return s.date > now; });
        std::erase_if(series.hours, [&](const Hour& h) {
            return h.start > now || h.seconds > clock_hour ||
                   (drops && h.start + clock_hour > from);
        });
    }
    return true;
}

} // namespace vornatil
