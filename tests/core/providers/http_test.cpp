#include "core/providers/http.hpp"

#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vornatil {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RecordedRequest;
using test::ScriptedReply;

// Expected whenever no complete reply head arrived, which covers refused ports, failed TLS
// handshakes, unbuildable requests and heads cut off midway.
const std::string connection_failed =
    "Не удалось связаться с Claude. Проверьте подключение к интернету.";
// Expected once the head was accepted but the body stalled, ended early or was badly chunked.
const std::string read_failed = "Не удалось прочитать ответ Claude.";
const std::string too_large = "Claude вернул слишком большой ответ.";
// Expected when the body was read to its end but is not exactly one JSON value.
const std::string unknown_format = "Claude вернул неизвестный формат данных.";

// A port that refuses connections: bound, never listening, held for the test's length.
class DeadPort {
  public:
    DeadPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The zeroed port asks the kernel to pick any free one, so parallel runs do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The chosen port is known only after bind, so it is read back here; ntohs undoes the
        // network byte order.
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~DeadPort() { close(fd_); }
    // A copy would close the same descriptor twice and release the port while the other object
    // still hands out its origin.
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

class HttpTest : public ::testing::Test {
  protected:
    // The machine's own proxy settings must not reroute loopback requests.
    test::ScopedEnv env_[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                               {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                               {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                               {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};

    // Changes a local copy of the shared client, which must have been built successfully. Half a
    // second instead of 15 keeps the stalled replies short; tests that need more time raise the
    // timeout on their own copy.
    static HttpClient quick_client() {
        HttpClient client = *http_client();
        client.timeout = 500ms;
        return client;
    }

    // The name passed here is the one that appears inside the expected error texts. The default
    // context adds neither a deadline nor a stop token, so the client's timeout is what ends a
    // stall.
    static Result<nlohmann::json> get(const std::string& url, HttpClient client = quick_client(),
                                      const FetchContext& context = {}) {
        return send_provider_request(client, HttpRequest{.url = url}, "Claude", context);
    }

    // Starts a fresh server for each reply, so a connection left stalled by one case cannot
    // disturb the next. The handler refers to the parameter, which outlives the local server.
    static Result<nlohmann::json> reply_with(ScriptedReply reply) {
        LoopbackServer server([&](const RecordedRequest&) { return reply; });
        return get(server.origin() + "/usage");
    }
};

// The "JSON " prefix keeps a successful reply from ever matching an error text. Dumping the value
// also drops the whitespace of the body, so "{}\n" is compared as "JSON {}".
std::string text_of(const Result<nlohmann::json>& result) {
    return result ? "JSON " + result->dump() : result.error();
}

// Pins the defaults the other tests start from: they shorten this timeout, and
// SendsTheRequestAsBuilt expects this agent string on the wire.
TEST_F(HttpTest, BuildsTheSharedClient) {
    const auto client = http_client();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->timeout, 15s);
    EXPECT_EQ(client->user_agent, "Vornatil/1.4.0");
    EXPECT_TRUE(client->verify_tls);
    EXPECT_TRUE(client->use_proxy);
}

TEST_F(HttpTest, MapsEachStatusAndBody) {
    const auto head_only = [](std::string head) {
        return ScriptedReply{.bytes = std::move(head), .stall_after = true};
    };
    const struct {
        ScriptedReply reply;
        std::string expected;
    } cases[] = {
        {test::http_reply(200, R"({"a":[1,2.5]})"), R"(JSON {"a":[1,2.5]})"},
        {test::http_reply(299, "7"), "JSON 7"},
        {test::http_reply(200, "{}\n"), "JSON {}"},
        {test::http_reply(200, " \r\n\t[true] \n"), "JSON [true]"},
        {test::http_reply(200, "{} x"), unknown_format},
        {test::http_reply(200, std::string("{}\0x", 4)), unknown_format},
        {test::http_reply(200, "{}{}"), unknown_format},
        {test::http_reply(200, ""), unknown_format},
        {test::http_reply(204, ""), unknown_format},
        {test::http_reply(200, "{\"a\":"), unknown_format},
        {test::http_reply(200, "<html>"), unknown_format},
        {test::http_reply(200, "\"\xff\""), unknown_format},
        {test::http_reply(200, std::string(200'000, '[') + std::string(200'000, ']')),
         unknown_format},
        {test::http_reply(401, "{}"),
         "Сессия Claude недоступна. Войдите в его локальный клиент снова."},
        {test::http_reply(403, "{}"),
         "Сессия Claude недоступна. Войдите в его локальный клиент снова."},
        {test::http_reply(429, "{}"), "Claude временно ограничил обновления. Повторите позже."},
        {test::http_reply(500, "{}"), "Claude: HTTP 500."},
        {test::http_reply(404, "{}"), "Claude: HTTP 404."},
        {test::http_reply(302, "{}", {"Location: /elsewhere"}), "Claude: HTTP 302."},
        // The body of an error status is never read: a stalled one does not matter.
        {head_only("HTTP/1.1 503 Busy\r\nContent-Length: 50\r\n\r\n{"), "Claude: HTTP 503."},
        // Declared too large: refused at the head, without waiting for the body.
        {head_only("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n{"), too_large},
        {head_only("HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\n"), too_large},
        {head_only("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
         too_large},
        // Reading fails: the body stalls, is cut short, or its chunks are broken.
        {head_only("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\""), read_failed},
        {ScriptedReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}",
                       .close_after = true},
         read_failed},
        {ScriptedReply{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}",
                       .close_after = true},
         read_failed},
        // No head at all: the connection text.
        {ScriptedReply{.close_without_reply = true}, connection_failed},
        {head_only(""), connection_failed},
        {head_only("HTTP/1.1 200 OK\r\nContent-Le"), connection_failed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(reply_with(c.reply)), c.expected) << c.reply.bytes.substr(0, 200);
}

TEST_F(HttpTest, LimitsTheBodyToTwoMebibytes) {
    // A JSON text of exactly n bytes.
    const auto json_of_size = [](std::size_t n) { return '"' + std::string(n - 2, 'x') + '"'; };
    const auto limit = reply_size_limit;
    // Fixes the number itself (2 * 1024 * 1024), since the checks below use the constant and would
    // follow a changed value without failing.
    ASSERT_EQ(limit, 2'097'152u);
    // Exactly the limit must still pass, here with a declared length and below in chunks.
    EXPECT_TRUE(reply_with(test::http_reply(200, json_of_size(limit))).has_value());
    EXPECT_TRUE(reply_with(test::chunked_reply(200, json_of_size(limit))).has_value());
    // Chunks announce no total, so the excess byte can be noticed only by counting what arrives.
    EXPECT_EQ(text_of(reply_with(test::chunked_reply(200, json_of_size(limit + 1)))), too_large);
    // A body longer than its declared length is cut at that length; over the limit without
    // any declared length (read until the close) it is refused.
    EXPECT_EQ(text_of(reply_with(ScriptedReply{
                  .bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + json_of_size(limit + 1),
                  .close_after = true})),
              too_large);
    // The same framing at exactly the limit succeeds, which shows that the end of the connection
    // is a valid end of the body.
    EXPECT_TRUE(reply_with(ScriptedReply{.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                                  json_of_size(limit),
                                         .close_after = true})
                    .has_value());
}

// Sends three requests to one server and then checks them by index, so the order of the sends must
// match the order of the checks.
TEST_F(HttpTest, SendsTheRequestAsBuilt) {
    LoopbackServer server([](const RecordedRequest&) { return test::http_reply(200, "{}"); });
    // The query must survive in the request line, and the header with an empty value must be sent
    // rather than dropped.
    const HttpRequest post{.method = "POST",
                           .url = server.origin() + "/api/usage?x=1",
                           .headers = {{"Authorization", "Bearer abc"},
                                       {"Content-Type", "application/json"},
                                       {"X-Empty", ""}},
                           .body = R"({"q":1})"};
    ASSERT_TRUE(send_provider_request(quick_client(), post, "Claude", {}).has_value());
    // The lower-case name must still be recognised as the agent header and replace the client's
    // own value.
    HttpRequest own_agent{.url = server.origin() + "/", .headers = {{"user-agent", "Own/2"}}};
    ASSERT_TRUE(send_provider_request(quick_client(), own_agent, "Claude", {}).has_value());
    // With no agent set, the header must be left out altogether, not sent empty.
    HttpClient anonymous = quick_client();
    anonymous.user_agent.reset();
    ASSERT_TRUE(get(server.origin() + "/plain", anonymous).has_value());

    const auto requests = server.requests();
    // Stops the test here on a wrong count, because the lines below index the vector.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].raw.starts_with("POST /api/usage?x=1 HTTP/1.1\r\n")) << requests[0].raw;
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Vornatil/1.4.0");
    // The flag tells an empty header from an absent one, which the returned string alone cannot
    // do.
    bool found = false;
    EXPECT_EQ(requests[0].header("X-Empty", &found), "");
    EXPECT_TRUE(found);
    // The flag is still true from the lookup above, so this relies on header() writing false for a
    // missing name. An Expect header would ask the server for an interim reply before the body is
    // sent.
    requests[0].header("Expect", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(requests[0].body, R"({"q":1})");

    EXPECT_EQ(requests[1].header("User-Agent"), "Own/2");
    // Looking up one name would not reveal a duplicate, so both spellings are counted: exactly one
    // may remain.
    EXPECT_EQ(std::ranges::count_if(
                  requests[1].headers,
                  [](const auto& h) { return h.first == "User-Agent" || h.first == "user-agent"; }),
              1);
    requests[2].header("User-Agent", &found);
    EXPECT_FALSE(found);
    requests[2].header("Content-Type", &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(requests[2].raw.starts_with("GET /plain HTTP/1.1\r\n"));
}

TEST_F(HttpTest, RefusesAnUnbuildableRequestWithoutConnecting) {
    LoopbackServer server([](const RecordedRequest&) { return test::http_reply(200, "{}"); });
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Control bytes in a value, and a line break, a colon or nothing at all in a name, must each
    // stop the request. The explicit length 10 keeps the zero byte inside the string, which would
    // otherwise end at it. In the last row a valid header comes first, so every header has to be
    // checked.
    const Headers cases[] = {
        {{"Authorization", "Bearer abc\n"}},
        {{"Authorization", "Bearer abc\r\nX-Injected: 1"}},
        {{"Authorization", std::string("Bearer a\0b", 10)}},
        {{"Authorization", "Bearer \x7f"}},
        {{"Authorization", "Bearer\tabc"}},
        {{"Bad\nName", "v"}},
        {{"Bad:Name", "v"}},
        {{"", "v"}},
        {{"Fine", "ok"}, {"X", "\r"}},
    };
    for (const auto& headers : cases) {
        const HttpRequest request{.url = server.origin() + "/", .headers = headers};
        EXPECT_EQ(text_of(send_provider_request(quick_client(), request, "Claude", {})),
                  connection_failed);
    }
    // The agent and the URL also end up in the request head, so line breaks in them must be
    // refused in the same way.
    HttpClient bad_agent = quick_client();
    bad_agent.user_agent = "Agent\r\nX: y";
    EXPECT_EQ(text_of(get(server.origin() + "/", bad_agent)), connection_failed);
    EXPECT_EQ(text_of(get(server.origin() + "/\r\nX: y")), connection_failed);
    // The error text is the same as for a failed connection; this count is what proves that the
    // refusal came before connecting.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpTest, FailsToConnectToAClosedPort) {
    DeadPort dead;
    EXPECT_EQ(text_of(get(dead.origin() + "/")), connection_failed);
    // An unsupported scheme gives the same text as a refused port.
    EXPECT_EQ(text_of(get("ftp://127.0.0.1/")), connection_failed);
}

// The second constructor argument makes the server speak TLS with its own certificate.
TEST_F(HttpTest, RefusesASelfSignedCertificateUnlessTheClientSkipsChecks) {
    LoopbackServer server([](const RecordedRequest&) { return test::http_reply(200, "[1]"); },
                          true);
    EXPECT_EQ(text_of(get(server.origin() + "/")), connection_failed);
    // The handshake must fail before any request is written, so the headers never reach an
    // unverified peer.
    EXPECT_TRUE(server.requests().empty());
    HttpClient unchecked = quick_client();
    unchecked.verify_tls = false;
    EXPECT_EQ(text_of(get(server.origin() + "/", unchecked)), "JSON [1]");
    // The setting belongs to that client alone.
    EXPECT_EQ(text_of(get(server.origin() + "/")), connection_failed);
}

// The trust store is read once and shared, yet every connection, on any thread, is still checked
// against the store on disk: before and after a success, and again once the bundle changes.
TEST_F(HttpTest, EveryRequestChecksTheCertificateAgainstTheSystemStore) {
    const auto handler = [](const RecordedRequest&) { return test::http_reply(200, "[1]"); };
    LoopbackServer trusted(handler, true);
    // Its certificate carries the same name as the trusted one, with another key.
    LoopbackServer stranger(handler, true);
    test::TempDir store;
    // This folder stays empty, so the bundle file is the only source of trusted certificates.
    test::make_dirs(store.file("certs"));
    // A rename within one folder swaps the file in a single step, so a reader finds either the old
    // bundle or the new one, never a half-written file.
    const auto use_bundle = [&](const std::string& pem) {
        // Replaced as the system's tools replace it: a new file renamed over the old.
        test::write_file(store.file("new.pem"), pem);
        std::filesystem::rename(store.file("new.pem"), store.file("bundle.pem"));
    };
    use_bundle(trusted.certificate_pem());
    test::ScopedEnv file("SSL_CERT_FILE", store.file("bundle.pem"));
    test::ScopedEnv folder("SSL_CERT_DIR", store.file("certs"));
    HttpClient client = quick_client();
    client.timeout = 10s; // four threads of handshakes on a loaded machine

    std::atomic<int> accepted = 0;
    std::atomic<int> refused = 0;
    {
        // Leaving this block joins the jthreads, so the counters and the request lists are final
        // when they are checked below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Switching between the two servers shows that a success with one does not vouch
                // for the other. Four threads with three rounds give 12 accepted and 12 refused.
                for (int i = 0; i < 3; ++i) {
                    accepted += text_of(get(trusted.origin() + "/", client)) == "JSON [1]";
                    refused += text_of(get(stranger.origin() + "/", client)) == connection_failed;
                }
            });
    }
    EXPECT_EQ(accepted, 12);
    EXPECT_EQ(refused, 12);
    EXPECT_EQ(trusted.requests().size(), 12u);
    EXPECT_TRUE(stranger.requests().empty());

    // Swapping the bundle must reverse both verdicts for the same client, although both servers
    // keep running.
    use_bundle(stranger.certificate_pem());
    EXPECT_EQ(text_of(get(stranger.origin() + "/", client)), "JSON [1]");
    EXPECT_EQ(text_of(get(trusted.origin() + "/", client)), connection_failed);

    // A bundle that cannot be read trusts nothing.
    std::filesystem::remove(store.file("bundle.pem"));
    EXPECT_EQ(text_of(get(stranger.origin() + "/", client)), connection_failed);
}

// Declares 100 bytes but delivers one, so the client has a complete head and waits for the rest.
// Ending that wait is therefore expected as read_failed, not connection_failed.
ScriptedReply stalled_body() {
    return ScriptedReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{",
                         .stall_after = true};
}

// The server notices a closed connection with a delay, so this polls for up to 500 * 10 ms = 5 s.
// It gives up silently; the caller has to check the count.
void wait_until_closed(const LoopbackServer& server) {
    for (int i = 0; i < 500 && server.open_connections() != 0; ++i)
        std::this_thread::sleep_for(10ms);
}

TEST_F(HttpTest, StopTokenEndsAStalledTransfer) {
    LoopbackServer server([](const RecordedRequest&) { return stalled_body(); });
    HttpClient patient = quick_client();
    // An hour rules the timeout out as the reason the transfer ends.
    patient.timeout = 1h;
    std::stop_source stop;
    // Waits until the server has recorded the request, so the stop hits a transfer under way and
    // not one that has yet to start.
    std::jthread stopper([&] {
        while (server.requests().empty())
            std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    FetchContext context{.stop = stop.get_token()};
    EXPECT_EQ(text_of(get(server.origin() + "/", patient, context)), read_failed);
    wait_until_closed(server);
    EXPECT_EQ(server.open_connections(), 0);
}

TEST_F(HttpTest, TheContextDeadlineBoundsTheClientTimeout) {
    LoopbackServer server([](const RecordedRequest&) { return stalled_body(); });
    HttpClient patient = quick_client();
    patient.timeout = 1h;
    // Room for a loaded machine to deliver the head before the deadline.
    FetchContext context{.deadline = std::chrono::steady_clock::now() + 2s};
    EXPECT_EQ(text_of(get(server.origin() + "/", patient, context)), read_failed);
    // Nothing is sent once the deadline has passed. libcurl times the transfer on a clock of
    // its own, which may end it a little before the deadline on ours.
    std::this_thread::sleep_until(context.deadline);
    EXPECT_EQ(text_of(get(server.origin() + "/", patient, context)), connection_failed);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpTest, ReadsEveryProxyVariable) {
    // Serves as the proxy. The targets are alive, so a failed connection proves that the variable
    // was read and obeyed.
    DeadPort dead;
    LoopbackServer target([](const RecordedRequest&) { return test::http_reply(200, "[2]"); });
    LoopbackServer tls_target([](const RecordedRequest&) { return test::http_reply(200, "[3]"); },
                              true);
    HttpClient direct = quick_client();
    direct.use_proxy = false;
    direct.verify_tls = false;
    HttpClient proxied = quick_client();
    proxied.verify_tls = false;
    // The plain target pairs with the HTTP variables, the TLS target with the HTTPS ones, and
    // ALL_PROXY covers both. The fixture cleared all of them, so each row runs with a single proxy
    // variable set.
    const struct {
        const char* variable;
        const LoopbackServer& server;
    } cases[] = {
        {"HTTP_PROXY", target},    {"http_proxy", target},      {"ALL_PROXY", target},
        {"all_proxy", target},     {"HTTPS_PROXY", tls_target}, {"https_proxy", tls_target},
        {"ALL_PROXY", tls_target},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " " + c.server.origin());
        test::ScopedEnv proxy(c.variable, dead.origin());
        EXPECT_EQ(text_of(get(c.server.origin() + "/", proxied)), connection_failed);
        EXPECT_TRUE(get(c.server.origin() + "/", direct).has_value());
        {
            // The inner scope ends before the lower-case spelling is set, so each spelling has to
            // work by itself.
            test::ScopedEnv bypass("NO_PROXY", "127.0.0.1");
            EXPECT_TRUE(get(c.server.origin() + "/", proxied).has_value());
        }
        // The matching address is second in the list, so the whole list has to be searched.
        test::ScopedEnv bypass("no_proxy", "localhost,127.0.0.1");
        EXPECT_TRUE(get(c.server.origin() + "/", proxied).has_value());
    }
}

TEST_F(HttpTest, SendsThroughAWorkingProxy) {
    // The loopback server stands in for the proxy; the target name is never resolved.
    LoopbackServer proxy(
        [](const RecordedRequest&) { return test::http_reply(200, "{\"via\":1}"); });
    test::ScopedEnv variable("HTTP_PROXY", proxy.origin());
    // The .invalid domain is reserved and does not resolve, so a reply can come only by way of the
    // proxy.
    EXPECT_EQ(text_of(get("http://usage.example.invalid/v1")), R"(JSON {"via":1})");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy receives the full URL as the request target, where an origin server would get just
    // the path.
    EXPECT_EQ(requests[0].target, "http://usage.example.invalid/v1");
}

TEST_F(HttpTest, AProxyTunnelIsNoReplyOfTheService) {
    // The tunnel opens, but the service behind it never answers the TLS handshake.
    LoopbackServer proxy([](const RecordedRequest&) {
        // This 200 answers the CONNECT, not the service request. Taking it for the service's head
        // would turn the timeout into read_failed.
        return ScriptedReply{.bytes = "HTTP/1.1 200 Connection established\r\n\r\n",
                             .stall_after = true};
    });
    test::ScopedEnv variable("HTTPS_PROXY", proxy.origin());
    EXPECT_EQ(text_of(get("https://usage.example.invalid/v1")), connection_failed);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    // The URL names no port, so the tunnel must ask for the HTTPS default.
    EXPECT_EQ(requests[0].target, "usage.example.invalid:443");
}

} // namespace
} // namespace vornatil
