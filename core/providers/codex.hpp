// The Codex adapter: the command-line client started as a JSON-RPC app server, one session per
// candidate executable. Any thread; a session belongs to the thread that runs it.
#pragma once

#include "core/platform/process.hpp"
#include "core/providers/fetch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vornatil {

inline constexpr std::size_t codex_max_candidates = 6;
inline constexpr std::size_t codex_line_limit = 2'097'152; // accepted exactly

// Per-call limits, counted from the moment the request is written.
struct CodexLimits {
    std::chrono::milliseconds call{15'000};
    std::chrono::milliseconds thread_list{2'000};
};

// Existing regular files, first occurrence only, from CODEX_PATH, PATH, the home directory and
// the usual install folders. Relative paths are never candidates: they would run whatever
// "codex" sits in the working directory.
std::vector<std::string> codex_binary_candidates();

struct CodexSession {
    platform::ChildProcess child;
    std::uint32_t counter = 0;
};

struct RpcCall {
    std::string method;
    nlohmann::json params;
    std::chrono::milliseconds limit;
};

Result<CodexSession> spawn_codex_app_server(const std::string& path);
// One compact line, keys sorted.
Result<void> write_rpc_line(CodexSession& session, const nlohmann::json& value,
                            const FetchContext& context);
// The reply's `result` (null when it has none); other lines are passed over.
Result<nlohmann::json> codex_rpc_call(CodexSession& session, const RpcCall& call,
                                      const FetchContext& context);

// One candidate's whole session; the child is killed and reaped on every way out. A refused
// account read leaves the record without e-mail and the account's plan.
Result<ProviderUsage> run_codex_session(const std::string& path, const FetchContext& context,
                                        const CodexLimits& limits = {});

// fetch_codex with its per-call limits as a parameter.
Result<ProviderUsage> fetch_codex_with_limits(const FetchContext& context,
                                              const CodexLimits& limits);

} // namespace vornatil
