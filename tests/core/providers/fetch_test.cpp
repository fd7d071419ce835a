/*
 * Checks how a provider fetch is dispatched by name and bounded in time. fetch_with_limit hands
 * the adapter a context with a deadline and the caller's stop token; the adapter polls it and
 * returns on its own, after which the wrapper decides whether its result stands. A success is kept
 * even when late, an error after the deadline becomes the time-limit text, and other errors pass
 * through. The last test runs this against a stalled server to show that the limit reaches a live
 * request.
 */
#include "core/providers/fetch.hpp"

#include "core/providers/http.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace vornatil {
namespace {

using namespace std::chrono_literals;

Result<ProviderUsage> record() {
    return make_usage("Kimi", {UsageWindow{.id = "kimi-week", .name = "n", .usedPercent = 5}});
}

// Stands in for an adapter that notices expiry by polling. The context needs a deadline or a stop
// request, otherwise this never returns.
void wait_for_expiry(const FetchContext& context) {
    while (!context.expired())
        std::this_thread::sleep_for(1ms);
}

TEST(FetchProvider, RefusesAnyOtherTextAtOnce) {
    for (const char* name : {"kimi", "", " Codex", "Codex ", "CURSOR", "Kimi Code", "Unknown"}) {
        // A zero limit shows that nothing waits: the text is not turned into the time-limit one.
        EXPECT_EQ(fetch_provider_with_timeout(name, {}, 0ms).error(), "Неизвестный провайдер.")
            << name;
        EXPECT_EQ(fetch_provider(name, FetchContext{}).error(), "Неизвестный провайдер.") << name;
    }
}

TEST(FetchWithLimit, AnAbandonedFetchGivesTheTimeLimitText) {
    for (const char* service : {"Antigravity", "Kimi", "Codex"}) {
        // The adapter's own error is replaced because it was returned after the 20 ms limit had
        // passed.
        const auto result = fetch_with_limit(
            service,
            [](const FetchContext& context) -> Result<ProviderUsage> {
                wait_for_expiry(context);
                return fail("прервано");
            },
            {}, 20ms);
        EXPECT_EQ(result.error(), std::string(service) + " не ответил вовремя.");
    }
}

TEST(FetchWithLimit, AReadyResultWinsOverThePassedDeadline) {
    // The result is ready only after the deadline, yet it is kept: finished work is not thrown
    // away.
    const auto late = fetch_with_limit(
        "Kimi",
        [](const FetchContext& context) {
            wait_for_expiry(context);
            return record();
        },
        {}, 10ms);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->windows[0].id, "kimi-week");

    const auto early_error = fetch_with_limit(
        "Kimi", [](const FetchContext&) -> Result<ProviderUsage> { return fail("Своя ошибка."); },
        {}, 1h);
    EXPECT_EQ(early_error.error(), "Своя ошибка.");
}

TEST(FetchWithLimit, PassesTheCallersStopAndTheDeadline) {
    std::stop_source stop;
    stop.request_stop();
    // Taken before the call, so the deadline can't be earlier than this plus an hour.
    const auto before = std::chrono::steady_clock::now();
    const auto result = fetch_with_limit(
        "Claude",
        [&](const FetchContext& context) -> Result<ProviderUsage> {
            EXPECT_TRUE(context.stop.stop_requested());
            // Expired although almost the whole hour remains: a stop request counts as expiry
            // without changing the remaining time.
            EXPECT_TRUE(context.expired());
            EXPECT_GE(context.deadline, before + 1h);
            EXPECT_LE(context.remaining(), std::chrono::milliseconds(1h));
            EXPECT_GT(context.remaining(), 0ms);
            return fail("остановлено");
        },
        stop.get_token(), 1h);
    // Stopped by its caller, not by the limit: the adapter's own text stays.
    EXPECT_EQ(result.error(), "остановлено");
}

TEST(FetchContext, RemainingIsNeverNegative) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchContext{.deadline = now - 1s}.remaining(), 0ms);
    EXPECT_TRUE(FetchContext{.deadline = now - 1s}.expired());
    EXPECT_GE(FetchContext{.deadline = now + 1h}.remaining(), 59min);
    // A context without a deadline reports more than a year left, so callers need no special case
    // for "no limit".
    EXPECT_GT(FetchContext{}.remaining(), std::chrono::hours(24 * 365));
    EXPECT_FALSE(FetchContext{}.expired());
}

TEST(FetchWithLimit, TheLimitEndsARequestInFlightAndFreesItsSocket) {
    // Both spellings are set so that a proxy configured in the environment can't take the loopback
    // request.
    test::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
    test::ScopedEnv no_proxy_lower("no_proxy", "127.0.0.1");
    test::LoopbackServer server([](const test::RecordedRequest&) {
        // Sends no bytes and then stalls, so the client is left waiting for a reply.
        return test::ScriptedReply{.bytes = "", .stall_after = true};
    });
    const auto result = fetch_with_limit(
        "Claude",
        [&](const FetchContext& context) -> Result<ProviderUsage> {
            const auto client = http_client(); // the full 15 s of the client
            const auto reply = send_provider_request(
                *client, HttpRequest{.url = server.origin() + "/"}, "Claude", context);
            if (!reply) return fail(reply.error());
            return record();
        },
        {}, 200ms);
    EXPECT_EQ(result.error(), "Claude не ответил вовремя.");
    EXPECT_EQ(server.connections(), 1);
    // The server may notice the closed socket slightly after the client returns, so this polls for
    // about a second, 500 times 2 ms, before the final check.
    for (int i = 0; i < 500 && server.open_connections() != 0; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(server.open_connections(), 0);
}

} // namespace
} // namespace vornatil
