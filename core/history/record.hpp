// Recording one successful fetch into the usage history. Caller holds the Engine lock.
#pragma once

#include "core/history/archive.hpp"
#include "core/providers/usage.hpp"

#include <string>

namespace vornatil {

// SHA-256 hex of trimmed lower-cased email (or "anonymous") + "|" + plan.
std::string account_digest(const ProviderUsage& usage);

void record_observation(Archive& archive, const ProviderUsage& usage);
void prune_archive(Archive& archive, double now);

} // namespace vornatil
