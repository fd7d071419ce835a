// The Antigravity adapter: finds the user's running language servers through `ps` and `ss` and
// asks them for the quota over Connect (JSON over HTTP POST) on 127.0.0.1. Any thread.
#pragma once

#include "core/providers/fetch.hpp"
#include "core/providers/http.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vornatil {

struct ProcessLine {
    std::uint32_t pid = 0;
    std::string command;
};

struct AntigravityProcess {
    std::uint32_t pid = 0;
    std::string csrfToken; // never empty
    std::optional<std::uint16_t> extensionPort;
    std::optional<std::string> extensionCsrfToken;
};

struct ServerCandidate {
    std::string scheme; // "http" for the extension server, "https" for the language server
    std::uint16_t port = 0;
    std::string csrfToken;

    bool operator==(const ServerCandidate&) const = default;
};

inline constexpr std::chrono::seconds local_command_time_limit{5};

// Runs `ps` or `ss` (looked up in PATH) for at most 5 s and gives its standard output, invalid
// UTF-8 replaced by U+FFFD. Variables that reshape `ps` output (COLUMNS, PS_FORMAT, ...) are
// removed from the child's environment.
Result<std::string> run_local_command(std::string_view program,
                                      const std::vector<std::string>& arguments,
                                      const FetchContext& context);

std::vector<ProcessLine> parse_process_lines(std::string_view text);

std::optional<AntigravityProcess> match_server_process(const ProcessLine& line);

// The candidates of one process given the text of `ss -lntp`: the extension server first, then
// one "https" candidate per socket line owned by the process; no two with the same scheme+port.
std::vector<ServerCandidate> candidates_from_sockets(const AntigravityProcess& process,
                                                     std::string_view socket_list);

// candidates_from_sockets over a fresh `ss -lntp`; a failed `ss` counts as an empty list.
std::vector<ServerCandidate> server_candidates(const AntigravityProcess& process,
                                               const FetchContext& context);

// The real user id of a process (first field of "Uid:" in /proc/<pid>/status), when readable.
std::optional<uid_t> process_real_uid(std::uint32_t pid);

// The client for the local servers only: 3 s, no User-Agent, the server's self-signed
// certificate accepted, never through a proxy (the proxy would see the CSRF token).
HttpClient antigravity_local_client();

// POST <scheme>://127.0.0.1:<port>/exa.language_server_pb.LanguageServerService/<method> with
// the candidate's token and the body as compact JSON with sorted keys.
HttpRequest build_connect_request(const ServerCandidate& candidate, std::string_view method,
                                  const nlohmann::json& body);

// The usage record from a quota summary, a user status or the model configurations; `status`
// gives the e-mail and plan.
Result<ProviderUsage> parse_antigravity_usage(const nlohmann::json& reply,
                                              const nlohmann::json& status);

// Asks one candidate in the fixed order of calls; the first reply that parses wins. Every
// failure is silent (nullopt), so the caller goes on with the next candidate.
std::optional<ProviderUsage> query_server_candidate(const HttpClient& client,
                                                    const ServerCandidate& candidate,
                                                    const FetchContext& context);

} // namespace vornatil
