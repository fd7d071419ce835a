// Recording one successful fetch into the usage history. Caller holds the Engine lock.
#pragma once

#include "core/history/archive.hpp"
#include "core/providers/usage.hpp"

#include <optional>
#include <string>

namespace vornatil {

// The account name of the digest: the email trimmed of Unicode white space and lower-cased
// without the C locale, or "anonymous" when there is none.
std::string account_name(const std::optional<std::string>& email);
// SHA-256 hex of the account name + "|" + plan.
std::string account_digest(const ProviderUsage& usage);

// Folds the record into the archive at its `updatedAt`; reads the local zone once.
void record_observation(Archive& archive, const ProviderUsage& usage);
// Drops series idle past both retention times, hours older than 90 days and samples older
// than 7 days (keeping the one just before the cut).
void prune_archive(Archive& archive, double now);

} // namespace vornatil
