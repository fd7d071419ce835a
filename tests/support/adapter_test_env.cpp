/*
 * Shared steps for the service adapter tests: building expected requests, reading fixtures and
 * running case tables through a parser or a fetch. The table helpers name the current case in a
 * trace and stop at the first failed ASSERT, which leaves the later cases unrun. Each case sets
 * the served answer or the stored session before it fetches.
 */
#include "tests/support/adapter_test_env.hpp"

namespace vornatil::test {

std::string fixture(std::string_view service, std::string_view name) {
    return read_file(std::string(VORNATIL_SOURCE_DIR) + "/tests/fixtures/" + std::string(service) +
                     "/" + std::string(name));
}

std::string get_request(const LoopbackServer& server, std::string_view target,
                        std::initializer_list<std::string_view> headers) {
    std::string out = "GET " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // Each header ends its own line; the extra line break on return closes the header block.
    for (std::string_view header : headers)
        out.append(header).append("\r\n");
    return out + "\r\n";
}

std::vector<std::pair<std::string, double>> window_percents(const ProviderUsage& usage) {
    std::vector<std::pair<std::string, double>> out;
    for (const UsageWindow& window : usage.windows)
        out.emplace_back(window.id, window.usedPercent);
    return out;
}

void expect_parsed_windows(std::span<const ParsedWindows> cases,
                           const std::function<Result<ProviderUsage>(const nlohmann::json&)>& parse,
                           std::string_view invalid) {
    for (const ParsedWindows& c : cases) {
        SCOPED_TRACE(c.reply);
        // The reply must be valid JSON, since a syntax error throws here before the parser under
        // test runs.
        auto usage = parse(nlohmann::json::parse(c.reply));
        if (c.windows.empty()) {
            ASSERT_FALSE(usage);
            EXPECT_EQ(usage.error(), invalid);
            continue;
        }
        ASSERT_TRUE(usage) << usage.error();
        // Percentages are compared exactly, with no tolerance.
        EXPECT_EQ(window_percents(*usage), c.windows);
    }
}

void expect_service_failures(std::span<const ServiceFailure> failures, int& status,
                             std::string& body, const Fetch& fetch) {
    for (const ServiceFailure& failure : failures) {
        SCOPED_TRACE(std::to_string(failure.status) + " " + failure.body);
        // Both are references to the values the service answers with, so they must be set before
        // the fetch.
        status = failure.status;
        body = failure.body;
        auto usage = fetch();
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), failure.error);
    }
}

void AdapterFetchTest::expect_expiry(
    std::span<const ExpiryCase> cases,
    const std::function<void(const nlohmann::json&)>& write_session, std::string_view expired) {
    for (const ExpiryCase& c : cases) {
        SCOPED_TRACE(c.expires_at.dump());
        write_session(c.expires_at);
        // Counted anew for each case, so the check sees only the connections of this fetch:
        // exactly one if sent, none if the session is refused locally.
        int before = server.connections();
        auto usage = fetch();
        if (c.sent) {
            EXPECT_TRUE(usage) << usage.error();
            EXPECT_EQ(server.connections(), before + 1);
        } else {
            ASSERT_FALSE(usage);
            EXPECT_EQ(usage.error(), expired);
            EXPECT_EQ(server.connections(), before);
        }
    }
}

} // namespace vornatil::test
