/*
 * Exercises the Cursor provider from the bottom up: strict base64url decoding, session checks on a
 * token, token lookup in the editor's SQLite state database, parsing of the usage JSON, and
 * finally whole fetches against a loopback server. The helpers build the inputs: a token is made
 * as a JWT, quoted as an SQL literal and stored in a temporary database, which the code under test
 * then reads. Time is a parameter rather than the system clock, so expiry cases give the same
 * result on each run. The database tests also compare file bytes and folder listings before and
 * after a read, because the editor owns that file and reading must leave no trace.
 */
#include "core/providers/cursor.hpp"

#include "core/providers/base64url.hpp"
#include "tests/support/adapter_test_env.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace vornatil {
namespace {

using test::http_reply;
using test::LoopbackServer;
using test::RecordedRequest;
using test::ScopedEnv;
using test::TempDir;
using json = nlohmann::json;

// Fixed clock in Unix seconds. Token expiries are offsets from it, so now + 61 is the same instant
// as the text "1700000061" used below.
constexpr double now = 1'700'000'000.0;
constexpr const char* no_session = "В Cursor нет активной сессии.";
constexpr const char* cannot_open = "Cursor не найден или в нем не выполнен вход.";
constexpr const char* unknown_format = "Сессия Cursor имеет неизвестный формат.";
constexpr const char* expired = "Сессия Cursor истекла. Откройте Cursor и войдите снова.";
constexpr const char* no_account = "В сессии Cursor нет идентификатора аккаунта.";

// Unpadded encoder, independent of the decoder under test. It shifts bytes into an accumulator and
// emits the top six bits while it can: "A" (0x41) gives index 16, then the two bits left over, 01,
// become 010000, index 16 again, so the result is "QQ".
std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Older bits may fall off the top of the 32-bit value. That loses nothing, as at most four
        // unwritten bits plus the new eight are ever needed.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 0x3F]);
        }
    }
    // Two or four bits can be left over. They are filled with zeros on the right, and the decoder
    // refuses a last symbol whose spare bits are not zero.
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
    return out;
}

// Builds a three-segment token around the payload. The signature is a constant that doesn't depend
// on the payload, so these tests can pass only while the session code leaves signatures
// unverified.
std::string jwt(const json& payload) {
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump()) +
           ".c2lnbmF0dXJl";
}

std::string valid_token() {
    // The account is the part after the pipe, user_01, and the expiry lies an hour ahead, well
    // outside the 60-second margin.
    return jwt({{"sub", "auth0|user_01"}, {"exp", now + 3600}});
}

// Opens the database, creating the file if it is missing, and runs all statements in one call. A
// failed ASSERT leaves only this helper, so the calling test goes on with whatever state exists.
void exec_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The message is copied because SQLite's buffer is freed on the next line. The handle is also
    // closed before the result is asserted, so a failing statement doesn't leave the file open.
    std::string error = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << error;
}

// A state database as the editor leaves it, with the token row holding `value` (an SQL literal).
void make_state_db(const std::string& path, const std::string& value) {
    // The refresh token row is a decoy: a lookup that didn't match the exact key could return
    // 'other'. The value is pasted in unquoted so that callers can also pass a blob, NULL or a
    // number.
    exec_sql(path, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                   "INSERT INTO ItemTable VALUES ('cursorAuth/refreshToken', 'other');"
                   "INSERT INTO ItemTable VALUES ('cursorAuth/accessToken', " +
                       value + ");");
}

// Quotes text for make_state_db by doubling each single quote, so it's becomes 'it''s'.
std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out + "'";
}

std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so listings are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Base64Url, DecodesStrictly) {
    struct Case {
        std::string text;
        // nullopt marks text that must be refused as a whole; no partial result is accepted.
        std::optional<std::string> bytes;
    };
    // "-_8" holds the indexes 62, 63 and 60, which are the bytes FB FF and two zero bits. "QR"
    // differs from "QQ" only in its spare bits, and accepting it would give one byte two
    // spellings.
    const Case cases[] = {
        {"", ""},
        {"QQ", "A"},
        {"QUE", "AA"},
        {"QUFB", "AAA"},
        {"eyJhIjoxfQ", R"({"a":1})"},
        {"-_8", "\xfb\xff"},
        {"QR", std::nullopt},  // bits beyond the byte are not zero
        {"QUF", std::nullopt}, // likewise after two bytes
        {"Q", std::nullopt},   // one symbol cannot carry a byte
        {"QUFBQ", std::nullopt},
        {"QQ==", std::nullopt}, // padding is the caller's concern
        {"+/8", std::nullopt},  // the other alphabet
        {"QU FB", std::nullopt},
        {std::string("QU\0B", 4), std::nullopt},
        {"QUF\xc3\xa9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64url(c.text), c.bytes);
    }
}

TEST(Base64Url, RoundTripsEveryByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    // Since 37 leaves 1 when divided by 3, successive lengths end with 0, 1 and 2 bytes beyond a
    // full group, which covers each form of the tail.
    for (std::size_t length = 0; length <= bytes.size(); length += 37)
        EXPECT_EQ(decode_base64url(base64url(bytes.substr(0, length))), bytes.substr(0, length));
}

// The checks have an order that decides which message the user sees: token format first, then
// expiry, then account. That is why a token that is both expired and without an account reports
// expiry.
TEST(CursorSession, ChecksThePayload) {
    std::string header = base64url(R"({"alg":"HS256"})");
    struct Case {
        const char* label;
        std::string token;
        std::optional<std::string> account; // nullopt: `error`
        std::string error = {};
    };
    // The margin is 60 seconds and inclusive: an expiry of now + 60 passes and now + 30 fails. A
    // missing or non-numeric expiry counts as expired, as does JSON that is not an object, while
    // numeric text is accepted. The account is what follows the last pipe, so "a|b|c" gives "c"
    // and "auth0|" gives none.
    const Case cases[] = {
        {"valid", valid_token(), "user_01"},
        {"no pipe", jwt({{"sub", "user_7"}, {"exp", now + 61}}), "user_7"},
        {"last pipe", jwt({{"sub", "a|b|c"}, {"exp", now + 61}}), "c"},
        {"numeric text exp", jwt({{"sub", "u"}, {"exp", "1700000061"}}), "u"},
        {"two segments", header + "." + base64url(R"({"sub":"u","exp":1800000000})"), "u"},
        {"padded payload", header + "." + base64url(R"({"sub":"u","exp":1800000000})") + "==.s",
         "u"},
        {"one segment", header, std::nullopt, unknown_format},
        {"empty payload", header + "..s", std::nullopt, unknown_format},
        {"payload not JSON", header + "." + base64url("{sub") + ".s", std::nullopt, unknown_format},
        {"payload not base64url", header + ".e30+.s", std::nullopt, unknown_format},
        {"padding inside", header + ".e3=0.s", std::nullopt, unknown_format},
        {"exp within the margin", jwt({{"sub", "u"}, {"exp", now + 30}}), std::nullopt, expired},
        {"exp at the margin", jwt({{"sub", "u"}, {"exp", now + 60}}), "u"},
        {"no exp", jwt({{"sub", "u"}}), std::nullopt, expired},
        {"exp not a number", jwt({{"sub", "u"}, {"exp", true}}), std::nullopt, expired},
        {"payload not an object", header + "." + base64url("[1]") + ".s", std::nullopt, expired},
        {"expired and no account", jwt({{"exp", 5}}), std::nullopt, expired},
        {"sub ends in a pipe", jwt({{"sub", "auth0|"}, {"exp", now + 61}}), std::nullopt,
         no_account},
        {"sub a number", jwt({{"sub", 42}, {"exp", now + 61}}), std::nullopt, no_account},
        {"no sub", jwt({{"exp", now + 61}}), std::nullopt, no_account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto session = read_cursor_session(c.token, now);
        if (c.account) {
            ASSERT_TRUE(session) << session.error();
            EXPECT_EQ(session->account_id, *c.account);
            // The token comes back exactly as stored, even when its payload segment had padding,
            // because the same text goes into the cookie.
            EXPECT_EQ(session->token, c.token);
        } else {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), c.error);
        }
    }
}

TEST(CursorSession, CookieCarriesTheEncodedSeparator) {
    // "%3A%3A" is the percent-encoded form of "::", the separator between account and token. The
    // token itself is appended unchanged.
    EXPECT_EQ(cursor_cookie({.token = "a.b.c", .account_id = "user_01"}),
              "WorkosCursorSessionToken=user_01%3A%3Aa.b.c");
}

TEST(CursorStateDb, PathFromTheEnvironment) {
    TempDir home;
    // HOME points to a temporary folder so that the expected paths don't depend on the machine.
    ScopedEnv home_env{"HOME", home.path()};
    {
        // The override is used as given, even when it is a relative path.
        ScopedEnv db{"VORNATIL_CURSOR_STATE_DB", "relative/state.vscdb"};
        EXPECT_EQ(cursor_state_db_path(), "relative/state.vscdb");
    }
    // From here the override is absent and the path is derived from XDG_CONFIG_HOME, or from HOME
    // if that can't be used. A relative value such as "conf" is ignored, in line with the XDG rule
    // that these paths must be absolute.
    ScopedEnv db{"VORNATIL_CURSOR_STATE_DB", std::nullopt};
    const std::string in_home = home.path() + "/.config/Cursor/User/globalStorage/state.vscdb";
    struct Case {
        std::optional<std::string> xdg;
        std::string path;
    };
    const Case cases[] = {
        {"/srv/conf", "/srv/conf/Cursor/User/globalStorage/state.vscdb"},
        {"conf", in_home},
        {"", in_home},
        {std::nullopt, in_home},
    };
    for (const Case& c : cases) {
        ScopedEnv xdg{"XDG_CONFIG_HOME", c.xdg};
        EXPECT_EQ(cursor_state_db_path(), c.path);
    }
}

// A file that can be opened but yields no usable token means "no active session", whereas a path
// that isn't a regular file means "cannot open". Each case builds its own file in a fresh folder.
TEST(CursorStateDb, ReadsOnlyATextTokenRow) {
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
        // Compared as a whole, so a case checks the value or the exact error text.
        Result<std::string> expected;
    };
    // CAST gives the bytes 74 FF 6B the type TEXT, so a type check alone would let them through,
    // but FF never occurs in UTF-8. SQLite treats a zero-byte file as a valid empty database,
    // hence no session rather than an open error. The FIFO matters because a plain blocking open
    // for reading would hang until a writer appears.
    const Case cases[] = {
        {"text", [](const std::string& p) { make_state_db(p, "'tok.en'"); }, "tok.en"},
        {"blob", [](const std::string& p) { make_state_db(p, "X'746F6B'"); }, fail(no_session)},
        {"null", [](const std::string& p) { make_state_db(p, "NULL"); }, fail(no_session)},
        {"number", [](const std::string& p) { make_state_db(p, "42"); }, fail(no_session)},
        {"invalid UTF-8", [](const std::string& p) { make_state_db(p, "CAST(X'74FF6B' AS TEXT)"); },
         fail(no_session)},
        {"no row",
         [](const std::string& p) {
             exec_sql(p, "CREATE TABLE ItemTable (key TEXT, value BLOB);");
         },
         fail(no_session)},
        {"no table", [](const std::string& p) { exec_sql(p, "CREATE TABLE other (x);"); },
         fail(no_session)},
        {"zero-byte file", [](const std::string& p) { test::write_file(p, ""); }, fail(no_session)},
        {"not a database",
         [](const std::string& p) { test::write_file(p, std::string(4096, 'x')); },
         fail(no_session)},
        {"missing file", [](const std::string&) {}, fail(cannot_open)},
        {"folder", [](const std::string& p) { test::make_dirs(p); }, fail(cannot_open)},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         fail(cannot_open)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string path = dir.file("state.vscdb");
        c.make(path);
        // The snapshot is taken after the case has built its file and before the read, so a
        // difference afterwards comes from the read.
        auto entries = folder_entries(dir.path());
        // Only a regular file is read back; reading the FIFO here would block the test.
        std::string before = std::filesystem::is_regular_file(path) ? test::read_file(path) : "";
        EXPECT_EQ(read_cursor_token(path, {}), c.expected);
        EXPECT_EQ(folder_entries(dir.path()), entries); // no journal, nothing created
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(test::read_file(path), before);
        }
    }
    EXPECT_EQ(read_cursor_token("", {}), fail(cannot_open));
}

TEST(CursorStateDb, PathWithUriCharacters) {
    TempDir dir;
    // In an SQLite URI, "?" starts the parameters, "#" the fragment, and "%41" means "A".
    // Unescaped, this name would point to another file, and mode=rwc would even create it, which
    // the folder listing would reveal.
    std::string path = dir.file("a b?mode=rwc#%41.vscdb");
    make_state_db(path, "'tok'");
    EXPECT_EQ(read_cursor_token(path, {}), "tok");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"a b?mode=rwc#%41.vscdb"});
}

TEST(CursorStateDb, WalDatabaseLeavesNoFilesBehind) {
    TempDir dir;
    std::string path = dir.file("state.vscdb");
    // WAL mode is stored in the database file, so the connection that make_state_db opens later
    // uses it too.
    exec_sql(path, "PRAGMA journal_mode=WAL;");
    make_state_db(path, "'closed'");
    // The last connection to close folds the "-wal" file into the database and deletes the side
    // files. This confirms that starting state, as an ordinary reader of a WAL database would
    // create them again.
    ASSERT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.vscdb"});
    std::string before = test::read_file(path);
    EXPECT_EQ(read_cursor_token(path, {}), "closed");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.vscdb"});
    EXPECT_EQ(test::read_file(path), before);

    // While the editor has it open, the newest value sits in its "-wal" file.
    sqlite3* editor = nullptr;
    // This connection stays open during the read. With automatic checkpoints off, the main file
    // still holds 'closed', so getting "open" proves that the reader looks into the "-wal" file.
    ASSERT_EQ(sqlite3_open(path.c_str(), &editor), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(editor,
                           "PRAGMA wal_autocheckpoint=0; UPDATE ItemTable SET value = 'open' "
                           "WHERE key = 'cursorAuth/accessToken';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(read_cursor_token(path, {}), "open");
    // Closing the last connection checkpoints and removes the side files. The listing after it
    // would show any that the reader had kept.
    sqlite3_close(editor);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.vscdb"});
}

// Holds an exclusive lock on the database from a second connection for `hold`.
class LockHolder {
  public:
    // Returns only once the lock attempt has finished, so a read started after construction meets
    // the lock instead of racing the thread. Destruction joins the thread and so lasts for the
    // rest of the hold.
    LockHolder(const std::string& path, std::chrono::milliseconds hold) {
        std::promise<void> locked;
        auto ready = locked.get_future();
        // The promise can only be moved, and setting it changes it, hence the move capture and the
        // mutable lambda. The path is copied because the thread outlives the constructor's
        // arguments.
        thread_ = std::jthread([this, path, hold, locked = std::move(locked)]() mutable {
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
            locked.set_value();
            std::this_thread::sleep_for(hold);
            // Set before the rollback, so a reader that got in after the lock was dropped finds it
            // true. In the opposite order the reader could finish first and see false.
            released_ = true;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        ready.wait();
    }
    bool released() const { return released_; }

  private:
    std::atomic<bool> released_{false};
    // Declared last so that it is destroyed, and joined, first; the thread still writes released_
    // near its end.
    std::jthread thread_;
};

// make_state_db leaves the default rollback journal, in which an exclusive transaction keeps
// readers out. In WAL mode the reader would not have to wait and the test would prove nothing.
TEST(CursorStateDb, WaitsForALockHeldByTheEditor) {
    TempDir dir;
    std::string path = dir.file("state.vscdb");
    make_state_db(path, sql_text("tok"));
    std::string before = test::read_file(path);
    {
        LockHolder holder(path, std::chrono::milliseconds(1000));
        EXPECT_EQ(read_cursor_token(path, {}), "tok");
        // Together with the returned token this shows that the read waited out the second-long
        // lock rather than failing early or bypassing it.
        EXPECT_TRUE(holder.released());
    }
    // Checked outside the inner scope, when the holder has been joined and its connection closed.
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.vscdb"});
}

TEST(CursorStateDb, AbandonedFetchStopsWaitingForTheLock) {
    TempDir dir;
    std::string path = dir.file("state.vscdb");
    make_state_db(path, sql_text("tok"));
    // Declared after the folder, so the thread is joined before the folder is destroyed.
    LockHolder holder(path, std::chrono::milliseconds(1000));
    std::stop_source stop;
    stop.request_stop();
    // Stop is requested before the read begins, so the wait should be given up at once. It reports
    // the ordinary "no session" text, and the lock still being held shows that the call didn't sit
    // out the full second.
    EXPECT_EQ(read_cursor_token(path, {.stop = stop.get_token()}), fail(no_session));
    EXPECT_FALSE(holder.released());
}

TEST(CursorUsage, ParsesTheSummaryAndTheAccount) {
    auto usage = parse_cursor_usage(json::parse(test::fixture("cursor", "usage-summary.json")),
                                    json::parse(test::fixture("cursor", "auth-me.json")));
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->provider, "Cursor");
    ASSERT_EQ(usage->windows.size(), 3u);
    // Unix seconds for 2026-05-10T08:00:00Z. The window length below is 30 days of 1440 minutes,
    // 43200, and all three windows share both values.
    const double reset = 1778400000.0;
    const std::int64_t month = 43200;
    EXPECT_EQ(usage->windows[0].id, "cursor-total");
    EXPECT_EQ(usage->windows[0].name, "Всего");
    EXPECT_EQ(usage->windows[0].usedPercent, 76.0);
    EXPECT_EQ(usage->windows[1].id, "cursor-auto");
    EXPECT_EQ(usage->windows[1].name, "Auto + Composer");
    EXPECT_EQ(usage->windows[1].usedPercent, 22.5);
    EXPECT_EQ(usage->windows[2].id, "cursor-api");
    EXPECT_EQ(usage->windows[2].name, "Named models / API");
    EXPECT_EQ(usage->windows[2].usedPercent, 61.25);
    for (const UsageWindow& window : usage->windows) {
        EXPECT_EQ(window.durationMinutes, month);
        EXPECT_EQ(window.resetsAt, reset);
    }
    EXPECT_EQ(usage->email, "dev@example.com");
    EXPECT_EQ(usage->plan, "pro");
    EXPECT_EQ(usage->spendUsed, 2.5);
    EXPECT_EQ(usage->spendLimit, 100.0);
    EXPECT_EQ(usage->currency, "USD");
}

// The total comes from the first source that has figures: its own percentage, then the mean of
// auto and API, (30 + 50) / 2 = 40, or whichever of them exists alone, then used divided by limit.
// The amounts are looked up in plan, overall and pooled, in that order, and a source that is not
// an object is passed over.
TEST(CursorUsage, TotalAndExtraWindows) {
    struct Case {
        const char* summary;
        std::vector<std::pair<std::string, double>> windows; // empty: no limit size
    };
    // Percentages are clamped to 0..100, so 120 becomes 100 and "-4" becomes 0. The division 1e300
    // / 1e-300 overflows to infinity and must also end at 100. A zero or missing limit yields no
    // window at all, since there is nothing to divide by.
    const Case cases[] = {
        {R"({"individualUsage":{"plan":{"totalPercentUsed":120}}})", {{"cursor-total", 100}}},
        {R"({"individualUsage":{"plan":{"autoPercentUsed":30,"apiPercentUsed":50}}})",
         {{"cursor-total", 40}, {"cursor-auto", 30}, {"cursor-api", 50}}},
        {R"({"individualUsage":{"plan":{"apiPercentUsed":50}}})",
         {{"cursor-total", 50}, {"cursor-api", 50}}},
        {R"({"individualUsage":{"plan":{"autoPercentUsed":"-4"}}})",
         {{"cursor-total", 0}, {"cursor-auto", 0}}},
        {R"({"individualUsage":{"plan":{"totalPercentUsed":10,"autoPercentUsed":130}}})",
         {{"cursor-total", 10}, {"cursor-auto", 100}}},
        {R"({"individualUsage":{"plan":{"used":250,"limit":500}}})", {{"cursor-total", 50}}},
        {R"({"individualUsage":{"plan":{"used":"250","limit":"500"}}})", {{"cursor-total", 50}}},
        {R"({"individualUsage":{"plan":{"used":1e300,"limit":1e-300}}})", {{"cursor-total", 100}}},
        {R"({"individualUsage":{"plan":{"used":250,"limit":0}}})", {}},
        {R"({"individualUsage":{"plan":{"limit":500}}})", {}},
        // An object plan without figures hides the overall and team figures.
        {R"({"individualUsage":{"plan":{},"overall":{"used":1,"limit":4}}})", {}},
        {R"({"individualUsage":{"overall":{"used":1,"limit":4}}})", {{"cursor-total", 25}}},
        {R"({"individualUsage":{"plan":7,"overall":{"used":1,"limit":4}}})",
         {{"cursor-total", 25}}},
        {R"({"individualUsage":{"overall":3},"teamUsage":{"pooled":{"used":3,"limit":4}}})",
         {{"cursor-total", 75}}},
        {R"({"teamUsage":{"pooled":{"used":3,"limit":4}}})", {{"cursor-total", 75}}},
        {R"({})", {}},
        {R"([])", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        // The null account stands for a failed account request, which must not prevent parsing the
        // windows.
        auto usage = parse_cursor_usage(json::parse(c.summary), nullptr);
        if (c.windows.empty()) {
            ASSERT_FALSE(usage);
            EXPECT_EQ(usage.error(), "Cursor не сообщил размер лимита. Остаток неизвестен.");
            continue;
        }
        ASSERT_TRUE(usage) << usage.error();
        EXPECT_EQ(test::window_percents(*usage), c.windows);
        EXPECT_EQ(usage->email, std::nullopt);
        // Without on-demand amounts there is no spend to label, so the currency stays unset.
        EXPECT_EQ(usage->currency, std::nullopt);
    }
}

TEST(CursorUsage, BillingCycle) {
    struct Case {
        json start, end;
        std::optional<std::int64_t> minutes;
        std::optional<double> reset;
    };
    // Times may be ISO text, milliseconds or seconds, also as numeric text: 1775808000 to
    // 1778400000 is 2592000 s, or 43200 minutes. A length that rounds to zero (29 s) or is
    // negative is dropped, yet the reset time is kept. The last row is far beyond int64 and must
    // saturate, because converting such a double directly is undefined behaviour.
    const Case cases[] = {
        {"2026-04-10T08:00:00Z", "2026-05-10T08:00:00Z", 43200, 1778400000.0},
        {1775808000000.0, "1778400000", 43200, 1778400000.0},
        {0, 89, 1, 89.0}, // 1.48 minutes
        {0, 90, 2, 90.0}, // 1.5 rounds away from zero
        {0, 29, std::nullopt, 29.0},
        {"2026-05-10T08:00:00Z", "2026-04-10T08:00:00Z", std::nullopt, 1775808000.0},
        {nullptr, "2026-05-10T08:00:00Z", std::nullopt, 1778400000.0},
        {"2026-04-10T08:00:00Z", nullptr, std::nullopt, std::nullopt},
        {-1.7e308, 1.7e308, std::numeric_limits<std::int64_t>::max(), 1.7e308 / 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.dump() + " " + c.end.dump());
        // The fixed percentage guarantees one window; without it parsing would fail before the
        // dates could be examined.
        json summary = {{"individualUsage", {{"plan", {{"totalPercentUsed", 5}}}}},
                        {"billingCycleStart", c.start},
                        {"billingCycleEnd", c.end}};
        auto usage = parse_cursor_usage(summary, nullptr);
        ASSERT_TRUE(usage) << usage.error();
        EXPECT_EQ(usage->windows[0].durationMinutes, c.minutes);
        EXPECT_EQ(usage->windows[0].resetsAt, c.reset);
    }
}

TEST(CursorUsage, SpendAccountAndPlan) {
    struct Case {
        json on_demand;
        std::optional<double> used, limit;
        std::optional<std::string> currency;
    };
    // Amounts arrive in cents, as numbers or text: 1234 becomes 12.34 and "500" becomes 5.0. Zero
    // is a real amount and keeps the currency, while null counts as absent. The currency is set as
    // soon as either amount exists.
    const Case cases[] = {
        {{{"used", 1234}}, 12.34, std::nullopt, "USD"},
        {{{"limit", "500"}}, std::nullopt, 5.0, "USD"},
        {{{"used", 0}, {"limit", 0}}, 0.0, 0.0, "USD"},
        {{{"used", nullptr}}, std::nullopt, std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on_demand.dump());
        json summary = {
            {"individualUsage", {{"plan", {{"totalPercentUsed", 5}}}, {"onDemand", c.on_demand}}},
            {"membershipType", "  free_trial "}};
        // An email that is not text is ignored rather than failing the parse. The plan name loses
        // its surrounding spaces but is otherwise unchanged.
        auto usage = parse_cursor_usage(summary, json{{"email", 5}});
        ASSERT_TRUE(usage) << usage.error();
        EXPECT_EQ(usage->spendUsed, c.used);
        EXPECT_EQ(usage->spendLimit, c.limit);
        EXPECT_EQ(usage->currency, c.currency);
        EXPECT_EQ(usage->plan, "free_trial");
        EXPECT_EQ(usage->email, std::nullopt);
    }
}

// A state database in a temporary folder named by VORNATIL_CURSOR_STATE_DB, and a loopback
// web API answering both paths.
class CursorFetch : public ::testing::Test {
  protected:
    // Member order matters: the path needs the folder, the environment variable needs the path,
    // and the server comes last so that it is destroyed before the members its handler reads.
    TempDir dir;
    std::string db_path = dir.file("state.vscdb");
    ScopedEnv db_env{"VORNATIL_CURSOR_STATE_DB", db_path};
    int summary_status = 200;
    std::string summary = test::fixture("cursor", "usage-summary.json");
    int account_status = 200;
    // The handler reads the status and body members when a request arrives, so a test can change
    // them after construction and before fetch().
    LoopbackServer server{[this](const RecordedRequest& request) {
        if (request.target == "/api/usage-summary") return http_reply(summary_status, summary);
        if (request.target == "/api/auth/me")
            return http_reply(account_status, test::fixture("cursor", "auth-me.json"));
        // A request to an unexpected path gets a 404, so a wrong URL surfaces as a failed fetch.
        return http_reply(404, "{}");
    }};

    Result<ProviderUsage> fetch() { return fetch_cursor_from(server.origin(), now, {}); }
};

TEST_F(CursorFetch, SendsTheCookieToBothPaths) {
    std::string token = valid_token();
    make_state_db(db_path, sql_text(token));
    std::string before = test::read_file(db_path);
    auto usage = fetch();
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->email, "dev@example.com");
    EXPECT_EQ(usage->plan, "pro");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Written out by hand instead of calling cursor_cookie, so a mistake in that function can't
    // hide itself.
    const std::string cookie = "Cookie: WorkosCursorSessionToken=user_01%3A%3A" + token;
    const char* paths[] = {"/api/usage-summary", "/api/auth/me"};
    for (std::size_t i = 0; i < 2; ++i) {
        // The raw request is compared in full, which catches extra, missing or reordered headers.
        // The index also fixes the order: summary first, then account.
        EXPECT_EQ(requests[i].raw,
                  test::get_request(server, paths[i],
                                    {"User-Agent: Vornatil/1.4.0", "Accept: */*", cookie}));
    }
    EXPECT_EQ(test::read_file(db_path), before);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.vscdb"});
}

TEST_F(CursorFetch, FailedAccountRequestOnlyLosesTheEmail) {
    make_state_db(db_path, sql_text(valid_token()));
    // A refused account request is tolerated, unlike the same status from the summary, which ends
    // the fetch.
    account_status = 401;
    auto usage = fetch();
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->email, std::nullopt);
    EXPECT_EQ(usage->windows.size(), 3u);
}

TEST_F(CursorFetch, SummaryFailuresEndTheFetch) {
    make_state_db(db_path, sql_text(valid_token()));
    // The account path keeps answering 200, so each text stems from the summary alone. 401 asks
    // for a new sign-in, another status is quoted by number, and a 200 without figures falls
    // through to the parser's own error.
    const test::ServiceFailure failures[] = {
        {401, "{}", "Сессия Cursor недоступна. Войдите в его локальный клиент снова."},
        {502, "{}", "Cursor: HTTP 502."},
        {200, "{}", "Cursor не сообщил размер лимита. Остаток неизвестен."},
    };
    test::expect_service_failures(failures, summary_status, summary, [this] { return fetch(); });
}

TEST_F(CursorFetch, SessionFailuresSendNothing) {
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string error;
    };
    const Case cases[] = {
        {"missing database", [] {}, cannot_open},
        {"empty database", [this] { exec_sql(db_path, "CREATE TABLE x (y);"); }, no_session},
        {"expired",
         [this] {
             // An expiry equal to the current time is inside the 60-second margin.
             make_state_db(db_path, sql_text(jwt({{"sub", "u"}, {"exp", now}})));
         },
         expired},
        {"no account",
         [this] {
             make_state_db(db_path, sql_text(jwt({{"exp", now + 99}})));
         },
         no_account},
        {"one segment", [this] { make_state_db(db_path, "'opaque'"); }, unknown_format},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Several rows create ItemTable, which would fail on the database left by an earlier row.
        // Removing a file that doesn't exist is not an error, so the first pass works too.
        std::filesystem::remove(db_path);
        c.make();
        auto usage = fetch();
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), c.error);
    }
    // Counted once after the loop, so it covers all rows: the session must be settled before a
    // connection is opened.
    EXPECT_EQ(server.connections(), 0);
}

TEST(CursorFetchPath, DefaultPathIsUnderTheHomeConfigFolder) {
    ScopedEnv db{"VORNATIL_CURSOR_STATE_DB", std::nullopt};
    ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
    TempDir home;
    ScopedEnv home_env{"HOME", home.path()};
    // HOME is an empty temporary folder, so a real session on the machine can't be picked up. The
    // error comes from the database step, before the given address matters.
    auto usage = fetch_cursor_from("http://127.0.0.1:9", now, {});
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), cannot_open);
}

TEST_F(CursorFetch, TokenThatCannotBeAHeaderIsNeitherSentNorShown) {
    // The line break sits in the signature segment, so the session checks pass and the token fails
    // only when it becomes a header value, where CR LF would end the Cookie line and begin
    // another.
    std::string token = valid_token() + "\r\nX-Injected: 1";
    make_state_db(db_path, sql_text(token));
    auto usage = fetch();
    ASSERT_FALSE(usage);
    // The generic connection text is expected in full, so the token can't appear in the message.
    // No connection is made either.
    EXPECT_EQ(usage.error(), "Не удалось связаться с Cursor. Проверьте подключение к интернету.");
    EXPECT_EQ(server.connections(), 0);
}

} // namespace
} // namespace vornatil
