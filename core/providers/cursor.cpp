/*
 * Reads the editor's access token from its SQLite state database, takes the account id from the
 * token's payload and asks the web API for usage. fetch_cursor_from runs the chain in order:
 * database path, token, session check, cookie, usage request, account request, conversion to a
 * record. Each step needs the result of the one before, and the first failure ends the chain with
 * its own message, except for the account request. No session state is kept between calls.
 */
#include "core/providers/cursor.hpp"

#include "core/json/strict.hpp"
#include "core/providers/base64url.hpp"
#include "core/providers/local_session.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace vornatil {

namespace {

// The two owners rely on declaration order: a Statement declared after its Database is destroyed
// first, so the connection closes with no statement left open.
struct DatabaseCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Shared by the failures after the database has opened: a missing table or row, a value that is
// not text, a lock that outlasts the wait, invalid UTF-8.
constexpr const char* no_session = "В Cursor нет активной сессии.";

// Given as a URI so that mode=ro (never create or write the file) and immutable apply; the
// bytes that URIs reserve are percent-encoded, so any path names itself only.
std::string database_uri(const std::string& path, bool immutable) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    // Unsigned, so that a byte above 0x7F shifts to a table index from 0 to 15: 0xE9 becomes
    // "%E9".
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 0x0F]);
        }
    }
    return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

// A database in WAL mode that no connection has open has no "-wal" file, and opening it
// normally would leave new "-wal" and "-shm" files beside it. Such a file cannot change under
// us (writers go to the "-wal" file first), so it is read as immutable, without those files.
bool is_closed_wal_database(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char header[20] = {};
    // A file that is unreadable or shorter than 20 bytes is left to the ordinary open, which
    // reports its own error.
    if (!file.read(header, sizeof header)) return false;
    // The length is given explicitly because the signature's 16th byte is the NUL.
    if (std::string_view(header, 16) != std::string_view("SQLite format 3\0", 16)) return false;
    // Header bytes 18 and 19: the write and read format versions, 2 for WAL.
    if (header[18] != 2 && header[19] != 2) return false;
    struct stat info {};
    // lstat also sees a dangling link as present, and only ENOENT proves absence. Any other error,
    // such as a denied folder, gives false and so the ordinary open.
    return lstat((path + "-wal").c_str(), &info) != 0 && errno == ENOENT;
}

// Handed to SQLite as a raw pointer; both it and the context must outlive the connection.
struct BusyWait {
    const FetchContext* context;
    std::chrono::steady_clock::time_point started;
};

// Waits for a lock held by the editor like a busy timeout, but gives up at once when the fetch
// is abandoned, so a cancelled fetch does not hold its thread for seconds.
int wait_while_busy(void* data, int attempts) noexcept {
    // Returning 0 makes SQLite give up with a busy error, 1 makes it try the lock again.
    auto* wait = static_cast<BusyWait*>(data);
    auto now = std::chrono::steady_clock::now();
    // SQLite counts attempts from zero for each lock it waits on, so the time limit applies to one
    // wait and not to the whole read.
    if (attempts == 0) wait->started = now;
    if (wait->context->expired()) return 0;
    auto limit = wait->started + std::chrono::milliseconds(cursor_busy_timeout_ms);
    if (now >= limit) return 0;
    // Sleeps at most 10 ms so that cancellation is noticed quickly, and less near the end: 4995 ms
    // into a 5000 ms limit it sleeps 5 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), limit - now));
    return 1;
}

} // namespace

std::optional<std::string> cursor_state_db_path() {
    if (auto configured = env_value("VORNATIL_CURSOR_STATE_DB")) return configured;
    std::string config;
    // A relative XDG_CONFIG_HOME is ignored in favour of the home directory, so the result does
    // not depend on the working directory.
    if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
        config = std::move(*xdg);
    } else if (auto home = home_directory()) {
        config = join_path(*home, ".config");
    } else {
        return std::nullopt;
    }
    return join_path(config, "Cursor/User/globalStorage/state.vscdb");
}

Result<std::string> read_cursor_token(const std::string& path, const FetchContext& context) {
    constexpr const char* cannot_open = "Cursor не найден или в нем не выполнен вход.";
    // SQLite would open an empty name as a private temporary database, a folder as an
    // unreadable file, and would block for good opening a FIFO; none is the editor's database.
    struct stat info {};
    // A failed stat is let through: a read-only open creates nothing, so a missing file fails
    // there with the same message.
    if (path.empty() || (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)))
        return fail(cannot_open);

    // Declared before `db`, so it is still alive while the connection that holds its address is
    // being closed.
    BusyWait wait{&context, std::chrono::steady_clock::now()};
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(database_uri(path, is_closed_wal_database(path)).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Takes ownership before the result is tested, because SQLite can return a handle that needs
    // closing even when the open fails.
    Database db(raw);
    if (opened != SQLITE_OK) return fail(cannot_open);

    // Set before the prepare, which already reads the schema and can meet a lock.
    sqlite3_busy_handler(db.get(), wait_while_busy, &wait);

    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT value FROM ItemTable WHERE key = ? LIMIT 1", -1,
                           &raw_statement, nullptr) != SQLITE_OK)
        return fail(no_session);
    Statement statement(raw_statement);
    if (sqlite3_bind_text(statement.get(), 1, "cursorAuth/accessToken", -1, SQLITE_STATIC) !=
        SQLITE_OK)
        return fail(no_session);
    // The type is tested before the text is fetched, since sqlite3_column_text would convert a
    // number or blob to text and hide the difference.
    if (sqlite3_step(statement.get()) != SQLITE_ROW ||
        sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT)
        return fail(no_session);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    // Asked after the text call, so it is the length of that UTF-8 form; embedded NULs are counted
    // too.
    int size = sqlite3_column_bytes(statement.get(), 0);
    // SQLite can return null even for a text column when it runs out of memory.
    if (text == nullptr) return fail(no_session);
    // Copied because the bytes belong to the statement and go away with it.
    std::string token(text, static_cast<std::size_t>(size));
    if (!is_valid_utf8(token)) return fail(no_session);
    return token;
}

Result<CursorSession> read_cursor_session(std::string token, double now) {
    constexpr const char* unknown_format = "Сессия Cursor имеет неизвестный формат.";
    std::size_t first = token.find('.');
    if (first == std::string::npos) return fail(unknown_format);
    std::size_t second = token.find('.', first + 1);
    // The part between the first two dots, or the rest when there is no second: "aa.bb.cc" has
    // dots at 2 and 5, so substr(3, 2) gives "bb". The view points into `token`, which therefore
    // must not be moved until decoding is done.
    std::string_view segment = std::string_view(token).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    while (segment.ends_with('='))
        segment.remove_suffix(1);
    auto bytes = decode_base64url(segment);
    if (!bytes) return fail(unknown_format);
    const auto parsed = json::parse_json(*bytes);
    if (!parsed) return fail(unknown_format);
    const nlohmann::json& payload = *parsed;

    // A payload without a usable expiry counts as long expired.
    double expires = json_number(member(payload, "exp")).value_or(0.0);
    // Demands at least a minute of remaining life: with `now` at 1000, an expiry of 1060 passes
    // and 1059 does not.
    if (now + 60.0 > expires)
        return fail("Сессия Cursor истекла. Откройте Cursor и войдите снова.");

    const nlohmann::json* subject = member(payload, "sub");
    std::string account;
    if (subject && subject->is_string()) {
        const auto& text = subject->get_ref<const std::string&>();
        // Keeps what follows the last bar: "a|b|user_1" gives "user_1". Without a bar the whole
        // subject is the id; a trailing bar leaves it empty, which is refused below.
        std::size_t bar = text.rfind('|');
        account = bar == std::string::npos ? text : text.substr(bar + 1);
    }
    if (account.empty()) return fail("В сессии Cursor нет идентификатора аккаунта.");
    return CursorSession{std::move(token), std::move(account)};
}

// "%3A%3A" is "::" already percent-encoded; the id and the token are inserted as they stand.
std::string cursor_cookie(const CursorSession& session) {
    return "WorkosCursorSessionToken=" + session.account_id + "%3A%3A" + session.token;
}

// Carries no session; the caller adds the Cookie header.
HttpRequest cursor_usage_request(std::string_view origin) {
    HttpRequest request;
    request.url = std::string(origin) + "/api/usage-summary";
    return request;
}

Result<ProviderUsage> parse_cursor_usage(const nlohmann::json& summary,
                                         const nlohmann::json& account) {
    const nlohmann::json* individual = member(summary, "individualUsage");
    const nlohmann::json* plan = member_of(individual, "plan");
    auto auto_used = json_number(member_of(plan, "autoPercentUsed"));
    auto api_used = json_number(member_of(plan, "apiPercentUsed"));

    std::optional<double> total = json_number(member_of(plan, "totalPercentUsed"));
    // Without a reported total, the two shares count equally: 20 and 40 give 30. If only one is
    // known, the next line uses it alone.
    if (!total && auto_used && api_used) total = (*auto_used + *api_used) * 0.5;
    if (!total) total = auto_used ? auto_used : api_used;
    if (!total) {
        // Last resort, computing the share from amounts. A plan that is an object is used even
        // when its numbers are missing; the individual "overall" and then the team's "pooled"
        // figures are consulted only when there is no such plan.
        const nlohmann::json* source = plan;
        if (!source || !source->is_object()) {
            source = member_of(individual, "overall");
            if (!source || !source->is_object())
                source = member_of(member(summary, "teamUsage"), "pooled");
        }
        auto used = json_number(member_of(source, "used"));
        auto limit = json_number(member_of(source, "limit"));
        // The test for a positive limit prevents division by zero. 50 used of 200 gives 25.
        if (used && limit && *limit > 0.0) total = *used / *limit * 100.0;
    }
    if (!total) return fail("Cursor не сообщил размер лимита. Остаток неизвестен.");

    auto resets_at = json_timestamp(member(summary, "billingCycleEnd"));
    auto starts_at = json_timestamp(member(summary, "billingCycleStart"));
    std::optional<std::int64_t> duration;
    if (resets_at && starts_at) {
        // A 30-day cycle of 2592000 seconds gives 43200 minutes. A zero or negative span leaves
        // the duration empty, while the reset time is kept.
        std::int64_t minutes = saturating_int64(std::round((*resets_at - *starts_at) / 60.0));
        if (minutes > 0) duration = minutes;
    }
    // All windows share the billing cycle's duration and reset time, and only the shown percentage
    // is clamped: 130 becomes 100.
    auto window = [&](const char* id, const char* name, double used) {
        return UsageWindow{.id = id,
                           .name = name,
                           .usedPercent = std::clamp(used, 0.0, 100.0),
                           .durationMinutes = duration,
                           .resetsAt = resets_at};
    };
    std::vector<UsageWindow> windows{window("cursor-total", "Всего", *total)};
    if (auto_used) windows.push_back(window("cursor-auto", "Auto + Composer", *auto_used));
    if (api_used) windows.push_back(window("cursor-api", "Named models / API", *api_used));

    auto usage = make_usage("Cursor", std::move(windows));
    if (!usage) return usage;
    usage->email = json_text(member(account, "email"));
    usage->plan = json_text(member(summary, "membershipType"));
    // On-demand spend comes in cents.
    const nlohmann::json* on_demand = member_of(individual, "onDemand");
    // An amount of 1250 becomes 12.5. Each amount is optional, and the currency is set only when
    // at least one is present.
    if (auto used = json_number(member_of(on_demand, "used"))) usage->spendUsed = *used / 100.0;
    if (auto limit = json_number(member_of(on_demand, "limit"))) usage->spendLimit = *limit / 100.0;
    if (usage->spendUsed || usage->spendLimit) usage->currency = "USD";
    return usage;
}

Result<ProviderUsage> fetch_cursor_from(std::string_view origin, double now,
                                        const FetchContext& context) {
    auto path = cursor_state_db_path();
    if (!path) return fail("Не найдена папка Cursor.");
    Result<std::string> token;
    // An exception during the read, for instance from a failed allocation, becomes an ordinary
    // error result instead of leaving the adapter.
    try {
        token = read_cursor_token(*path, context);
    } catch (const std::exception&) {
        return fail("Не удалось прочитать сессию Cursor.");
    }
    if (!token) return fail(token.error());
    auto session = read_cursor_session(std::move(*token), now);
    if (!session) return fail(session.error());
    std::string cookie = cursor_cookie(*session);

    auto client = http_client();
    if (!client) return fail(client.error());
    HttpRequest usage_request = cursor_usage_request(origin);
    // Copied here because the second request needs the same cookie and then takes it by move.
    usage_request.headers.emplace_back("Cookie", cookie);
    auto summary = send_provider_request(*client, usage_request, "Cursor", context);
    if (!summary) return fail(summary.error());

    HttpRequest account_request;
    account_request.url = std::string(origin) + "/api/auth/me";
    account_request.headers.emplace_back("Cookie", std::move(cookie));
    auto account = send_provider_request(*client, account_request, "Cursor", context);
    // A failed account request costs only the e-mail address; null stands in for its reply.
    return parse_cursor_usage(*summary, account ? *account : nlohmann::json());
}

Result<ProviderUsage> fetch_cursor(const FetchContext& context) {
    return fetch_cursor_from(cursor_origin, now_seconds(), context);
}

} // namespace vornatil
