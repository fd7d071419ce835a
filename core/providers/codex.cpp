#include "core/providers/codex.hpp"

#include "core/json/strict.hpp"
#include "core/providers/codex_usage.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vornatil {
namespace {

using Json = nlohmann::json;
using platform::ChildError;
using Clock = std::chrono::steady_clock;

constexpr const char* closed_text = "Codex закрыл подключение.";
constexpr const char* read_failed_text = "Не удалось прочитать ответ Codex.";
constexpr const char* late_text = "Codex не ответил вовремя.";
constexpr const char* refused_text = "Codex отклонил чтение лимита. Проверьте вход в Codex CLI.";

// An empty `dir` adds no slash, so the result stays relative; codex_binary_candidates later drops
// such a path.
std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// Paths compare component by component: "//" and "/./" make no difference, links do.
std::string path_key(std::string_view path) {
    // For example "/usr//bin/./codex" gives "/usr/bin/codex". A ".." component is kept as it
    // stands, because resolving it by text alone could be wrong across links.
    std::string key;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(begin, end - begin);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        begin = end + 1;
    }
    return key;
}

std::string home_directory() {
    // An unset or empty HOME falls back to the user database.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // sysconf gives -1 when there is no fixed limit, hence the 16384 byte default. The entry's
    // strings live in this buffer, so the directory has to be copied into the returned string
    // before the function ends.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string read_error_text(ChildError error) {
    switch (error) {
    case ChildError::closed:
        return closed_text;
    case ChildError::too_long:
        return "Ответ Codex слишком большой.";
    case ChildError::timed_out:
    case ChildError::cancelled:
        return late_text;
    default:
        return read_failed_text;
    }
}

// The reply to `id`: an object whose `id` is that non-negative integer.
bool is_reply_to(const Json& line, std::uint32_t id) {
    if (!line.is_object()) return false;
    const auto found = line.find("id");
    if (found == line.end()) return false;
    // Compared at 64 bits, so an id of 4294967297 is not cut down to 1 and taken for the first
    // request.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
    if (found->is_number_integer())
        return found->get<std::int64_t>() == static_cast<std::int64_t>(id);
    return false; // texts and fractions do not count, even with the right digits
}

// The reply's `result` (null when it has none), or nothing when the reply is a refusal.
Result<std::optional<Json>> exchange(CodexSession& session, const RpcCall& call,
                                     const FetchContext& context) {
    const std::uint32_t id = ++session.counter;
    Json request = Json::object();
    request["id"] = id;
    request["method"] = call.method;
    request["params"] = call.params;
    if (auto written = write_rpc_line(session, request, context); !written)
        return fail(written.error());

    const auto deadline = std::min(Clock::now() + call.limit, context.deadline);
    for (;;) {
        // A line that is no UTF-8 is a failed read, even when it is also too long.
        auto line = session.child.read_line(deadline, context.stop, codex_line_limit, true);
        if (!line) return fail(read_error_text(line.error()));
        // A line nested too deeply counts as no JSON and is passed over like one.
        auto reply = json::parse_json(*line);
        if (reply && is_reply_to(*reply, id)) {
            const auto error = reply->find("error");
            if (error != reply->end() && !error->is_null()) return std::optional<Json>();
            const auto result = reply->find("result");
            return std::optional<Json>(result == reply->end() ? Json() : std::move(*result));
        }
        // A flood of other lines must not outlast the limit either.
        if (context.stop.stop_requested() || Clock::now() >= deadline) return fail(late_text);
    }
}

} // namespace

// The order is the order of trial: CODEX_PATH, the PATH entries, folders under the home directory,
// then fixed system folders.
std::vector<std::string> codex_binary_candidates() {
    std::vector<std::string> paths;
    if (const char* codex_path = std::getenv("CODEX_PATH")) paths.emplace_back(codex_path);
    if (const char* path = std::getenv("PATH")) {
        const std::string_view entries = path;
        std::size_t begin = 0;
        // The "<=" also visits an empty entry after a trailing colon. Such an entry yields the
        // bare name "codex", which the absolute path test below removes.
        while (begin <= entries.size()) {
            std::size_t end = entries.find(':', begin);
            if (end == std::string_view::npos) end = entries.size();
            paths.push_back(join(entries.substr(begin, end - begin), "codex"));
            begin = end + 1;
        }
    }
    if (const std::string home = home_directory(); !home.empty())
        for (const char* dir : {".local/bin", ".npm-global/bin", ".cargo/bin"})
            paths.push_back(join(join(home, dir), "codex"));
    for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"})
        paths.push_back(join(dir, "codex"));

    std::vector<std::string> candidates;
    std::vector<std::string> keys;
    for (auto& path : paths) {
        if (path.empty() || path.front() != '/') continue;
        struct stat st {};
        // stat follows links, so a link to a regular file counts, while a dangling link or a
        // directory does not.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string key = path_key(path);
        // The first spelling of a path keeps its place. Two different links to one binary have
        // different keys and remain two candidates.
        if (std::ranges::find(keys, key) != keys.end()) continue;
        keys.push_back(std::move(key));
        candidates.push_back(std::move(path));
    }
    return candidates;
}

Result<CodexSession> spawn_codex_app_server(const std::string& path) {
    platform::SpawnOptions options;
    options.argv = {path, "-s", "read-only", "-a", "never", "app-server"};
    // Requests are written to the child's standard input, so it has to be a pipe.
    options.pipe_stdin = true;
    const char* tmpdir = std::getenv("TMPDIR");
    options.working_directory = tmpdir ? tmpdir : "/tmp";
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return fail("Не удалось запустить Codex CLI.");
    // The counter is raised before use, so the first request has id 1.
    return CodexSession{std::move(*child), 0};
}

Result<void> write_rpc_line(CodexSession& session, const Json& value, const FetchContext& context) {
    std::string line;
    try {
        // dump throws when a string is not valid UTF-8; the exception becomes an ordinary failure
        // here.
        line = value.dump();
    } catch (const Json::exception&) {
        return fail("Не удалось подготовить запрос Codex.");
    }
    // The newline ends the message. dump without indentation escapes line breaks inside strings,
    // so a message never spans two lines.
    line += '\n';
    // Writing is bounded by the deadline of the whole fetch, not by the limit of a single call.
    auto written = session.child.write_all(line, context.deadline, context.stop);
    if (!written) {
        const ChildError error = written.error();
        return fail(error == ChildError::timed_out || error == ChildError::cancelled ? late_text
                                                                                     : closed_text);
    }
    return {};
}

Result<Json> codex_rpc_call(CodexSession& session, const RpcCall& call,
                            const FetchContext& context) {
    auto reply = exchange(session, call, context);
    if (!reply) return fail(reply.error());
    if (!*reply) return fail(refused_text);
    return std::move(**reply);
}

Result<ProviderUsage> run_codex_session(const std::string& path, const FetchContext& context,
                                        const CodexLimits& limits) {
    auto session = spawn_codex_app_server(path);
    if (!session) return fail(session.error());

    const Json client_info = {{"clientInfo", {{"name", "Vornatil"}, {"version", "1.4.0"}}}};
    if (auto r = codex_rpc_call(*session, {"initialize", client_info, limits.call}, context); !r)
        return fail(r.error());
    if (auto r = write_rpc_line(*session, {{"method", "initialized"}}, context); !r)
        return fail(r.error());
    // The account read makes a network call of its own; when only that one is refused, the
    // limits still come, and the record goes without what the account would have told.
    auto account = exchange(*session, {"account/read", Json::object(), limits.call}, context);
    if (!account) return fail(account.error());
    auto rate_limits =
        codex_rpc_call(*session, {"account/rateLimits/read", Json::object(), limits.call}, context);
    if (!rate_limits) return fail(rate_limits.error());
    auto usage = parse_codex_usage(account->value_or(Json()), *rate_limits);
    if (!usage) return usage;

    const Json thread_params = {{"limit", 64},
                                {"sortKey", "updated_at"},
                                {"sortDirection", "desc"},
                                {"useStateDbOnly", true}};
    // The model list is optional: any failure leaves it empty.
    if (auto threads =
            codex_rpc_call(*session, {"thread/list", thread_params, limits.thread_list}, context))
        usage->recentModels = collect_recent_models(*threads);

    session->child.kill_and_reap();
    return usage;
}

Result<ProviderUsage> fetch_codex_with_limits(const FetchContext& context,
                                              const CodexLimits& limits) {
    const auto candidates = codex_binary_candidates();
    if (candidates.empty())
        return fail("Codex CLI не найден. Установите Codex CLI и выполните codex login.");
    // Reported as it stands when the context has expired before the first candidate; otherwise the
    // error of the last candidate tried replaces it.
    std::string last_error = late_text;
    // Caps how many children one fetch may start, however many binaries were found.
    const std::size_t count = std::min(candidates.size(), codex_max_candidates);
    for (std::size_t i = 0; i < count; ++i) {
        // An abandoned fetch starts no further child.
        if (context.expired()) break;
        auto usage = run_codex_session(candidates[i], context, limits);
        if (usage) return usage;
        last_error = std::move(usage.error());
    }
    return fail(last_error);
}

Result<ProviderUsage> fetch_codex(const FetchContext& context) {
    return fetch_codex_with_limits(context, CodexLimits{});
}

} // namespace vornatil
