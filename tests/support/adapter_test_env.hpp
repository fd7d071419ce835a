// Common ground of the service adapter tests: their fixture files, the exact request the HTTP
// helper sends, a temporary HOME with a loopback service, and the case tables their fetches share.
#pragma once

#include "core/providers/usage.hpp"
#include "core/result.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornatil::test {

// A file of tests/fixtures/<service>/.
std::string fixture(std::string_view service, std::string_view name);

// A GET request to `server` byte for byte: request line, Host, then `headers` ("Name: value")
// in the order given.
std::string get_request(const LoopbackServer& server, std::string_view target,
                        std::initializer_list<std::string_view> headers);

// Each window's id and used percent, in the order of the record.
std::vector<std::pair<std::string, double>> window_percents(const ProviderUsage& usage);

using Fetch = std::function<Result<ProviderUsage>()>;

struct ParsedWindows {
    std::string reply;
    std::vector<std::pair<std::string, double>> windows; // empty: the parser must fail
};

// Parses each reply in turn: it must give exactly these windows (id and used percent, in order),
// or, with none listed, fail with `invalid`.
void expect_parsed_windows(std::span<const ParsedWindows> cases,
                           const std::function<Result<ProviderUsage>(const nlohmann::json&)>& parse,
                           std::string_view invalid);

struct ServiceFailure {
    int status;
    std::string body;
    std::string error;
};

// Serves each failure in turn through `status` and `body`; every fetch must fail with that
// failure's message.
void expect_service_failures(std::span<const ServiceFailure> failures, int& status,
                             std::string& body, const Fetch& fetch);

struct ExpiryCase {
    nlohmann::json expires_at;
    bool sent; // the session still counts as valid and the request goes out
};

// A temporary HOME and a loopback service giving every request the same answer, which a test
// changes between fetches through `status` and `reply`.
class AdapterFetchTest : public ::testing::Test {
  protected:
    explicit AdapterFetchTest(std::string first_reply) : reply(std::move(first_reply)) {}

    virtual Result<ProviderUsage> fetch() = 0;

    // Writes each expiry into the session in turn: a session that is sent costs one connection,
    // one that is not fails with `expired` and costs none.
    void expect_expiry(std::span<const ExpiryCase> cases,
                       const std::function<void(const nlohmann::json&)>& write_session,
                       std::string_view expired);

    TempDir home;
    ScopedEnv home_env{"HOME", home.path()};
    int status = 200;
    std::string reply;
    LoopbackServer server{[this](const RecordedRequest&) { return http_reply(status, reply); }};
};

} // namespace vornatil::test
