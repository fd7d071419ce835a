// The "--probe" mode: fetches the named services one after another. Main thread.
#pragma once

#include "core/providers/usage.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vornatil::cli {

// The line printed for a successful fetch (without the line break): `provider` and `windows`.
std::string probe_line(std::string_view name, const ProviderUsage& usage);

// Fetches each name in order (all five services when the list is empty), printing a probe line
// on standard output per success and "NAME: TEXT" on standard error per failure, each at once.
// Returns the exit code: 1 when any fetch failed, else 0.
int run_probe(std::vector<std::string> names);

} // namespace vornatil::cli
