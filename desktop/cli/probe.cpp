/*
 * Fetches services in turn and sends successes to standard output as JSON lines and failures to
 * standard error, so one failing service does not stop the rest.
 */
#include "desktop/cli/probe.hpp"

#include "core/providers/fetch.hpp"

#include <cstdio>

namespace vornatil::cli {

namespace {

void print_now(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    // Flushing shows this result before the next fetch begins, even when the output is a pipe.
    std::fflush(stream);
}

} // namespace

std::string probe_line(std::string_view name, const ProviderUsage& usage) {
    nlohmann::json line = nlohmann::json::object();
    line["provider"] = std::string(name);
    line["windows"] = windows_to_json(usage.windows);
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run_probe(std::vector<std::string> names) {
    if (names.empty()) names = all_providers();
    bool any_failed = false;
    for (const auto& name : names) {
        auto usage = fetch_provider_with_timeout(name);
        if (usage) {
            print_now(stdout, probe_line(name, *usage) + "\n");
        } else {
            print_now(stderr, name + ": " + usage.error() + "\n");
            // A later success does not clear the flag.
            any_failed = true;
        }
    }
    return any_failed ? 1 : 0;
}

} // namespace vornatil::cli
