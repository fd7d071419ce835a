/*
 * Loads the HTTP module from a directory and sends requests through its function table to loopback
 * servers. Each outcome, JSON or error, is flattened to one string and compared whole. A second
 * case points the loader at an empty folder and expects an error text instead of a module.
 */
#include "desktop/http_module.hpp"

#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

namespace vornatil {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RecordedRequest;

// The "JSON " prefix keeps a successful body from being mistaken for an error text.
std::string text_of(const Result<nlohmann::json>& result) {
    return result ? "JSON " + result->dump() : result.error();
}

// The module the application loads at its first request, as built beside it, against loopback
// servers: its own copy of the transport, with its own trust store, gives the texts the linked-in
// one gives.
TEST(HttpModule, TheModuleBesideTheApplicationSendsRequests) {
    // An inherited proxy setting could route the loopback requests elsewhere.
    test::ScopedEnv proxies[] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                 {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                 {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};
    const std::string directory = std::string(VORNATIL_BIN_DIR) + "/";
    const auto module = load_http_module(directory);
    ASSERT_TRUE(module.has_value()) << module.error();
    // A differing address shows that the call goes into the module's copy, not the function linked
    // into this test.
    EXPECT_NE((*module)->send, &send_provider_request);
    // Loading the same directory again must yield the same pointer.
    EXPECT_EQ(load_http_module(directory).value(), *module);

    const auto handler = [](const RecordedRequest& request) {
        return request.target == "/gone" ? test::http_reply(401, "{}")
                                         : test::http_reply(200, "{\"left\":58.5}");
    };
    LoopbackServer plain(handler);
    LoopbackServer trusted(handler, true);
    LoopbackServer stranger(handler, true);
    test::TempDir store;
    // Only this server's certificate enters the bundle, so the stranger, also on TLS, has to be
    // refused.
    test::write_file(store.file("bundle.pem"), trusted.certificate_pem());
    test::ScopedEnv bundle("SSL_CERT_FILE", store.file("bundle.pem"));

    auto client = (*module)->client();
    ASSERT_TRUE(client.has_value()) << client.error();
    client->timeout = 5s;
    const auto get = [&](const std::string& url) {
        return text_of((*module)->send(*client, HttpRequest{.url = url}, "Claude", {}));
    };
    EXPECT_EQ(get(plain.origin() + "/usage"), R"(JSON {"left":58.5})");
    EXPECT_EQ(get(trusted.origin() + "/usage"), R"(JSON {"left":58.5})");
    EXPECT_EQ(get(stranger.origin() + "/usage"), connection_text("Claude"));
    EXPECT_EQ(get(plain.origin() + "/gone"),
              "Сессия Claude недоступна. Войдите в его локальный клиент снова.");
    // The two are /usage and /gone: the 401 was a real reply, while the stranger's connection
    // failed before any request was recorded.
    EXPECT_EQ(plain.requests().size(), 2u);
    EXPECT_TRUE(stranger.requests().empty());
}

TEST(HttpModule, AMissingModuleGivesTheClientText) {
    test::TempDir empty;
    const auto module = load_http_module(empty.path() + "/");
    ASSERT_FALSE(module.has_value());
    EXPECT_EQ(module.error(), client_failure_text);
}

} // namespace
} // namespace vornatil
