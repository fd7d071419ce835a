// Recording one successful fetch into the usage history. Caller holds the Engine lock.
#pragma once

#include "core/history/archive.hpp"
#include "core/providers/usage.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vornatil {

// The account name of the digest: the email trimmed of Unicode white space and lower-cased
// without the C locale, or "anonymous" when there is none.
std::string account_name(const std::optional<std::string>& email);
// SHA-256 hex of the account name + "|" + plan.
std::string account_digest(const ProviderUsage& usage);

// Folds the record into the archive at its `updatedAt`; reads the local zone once. A record
// dated at or before the newest sample of any series of its service changes nothing.
void record_observation(Archive& archive, const ProviderUsage& usage);

// How long the wall clock must be seen reading behind a service's newest sample, in running
// time, before those samples count as made by a clock that ran ahead. A clock that is wrong at
// boot is put right by time synchronisation within minutes.
inline constexpr double clock_ahead_evidence_seconds = 3600.0;

// Per service: the monotonic reading of the first record dated before the service's newest
// sample since the clock last read at or after it.
struct ClockBehindEvidence {
    std::map<std::string, double, std::less<>> since;
};

// Run before record_observation with the same record and a monotonic reading in seconds.
// Records dated before the service's newest sample are gathered as evidence; once they span
// clock_ahead_evidence_seconds, the service's samples dated after the record go, with the
// hours that the intervals ending in them reached into and every hour holding more than an
// hour, so that the record is let in. True when it changed the archive.
bool recover_from_clock_ahead(Archive& archive, ClockBehindEvidence& evidence,
                              const ProviderUsage& usage, double monotonic);

// Drops series idle past both retention times, hours older than 90 days and samples older
// than 7 days (keeping the one just before the cut).
void prune_archive(Archive& archive, double now);

} // namespace vornatil
