/*
 * Checks the scripted server from the outside: a test starts it with a handler lambda, fetches
 * from its origin with libcurl and compares curl's result code and body with what the handler
 * scripted. Handlers run on the server's threads while the test thread waits in the fetch, so what
 * they capture must outlive the server. The failure cases are told apart by curl's codes: peer
 * verification, nothing received, or a timeout shorter than the scripted stall or delay.
 */
#include "tests/support/loopback_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace vornatil::test {
namespace {

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl may hand over a body in several pieces, so this appends. Returning a number other than
// the one offered would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* sink) noexcept {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// A plain libcurl client, so that the server is checked apart from the program's own helper.
Fetched fetch(const std::string& url, bool tls_unchecked = false, long timeout_ms = 5000,
              const char* post = nullptr) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    Fetched result;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters because the server's
    // threads run in the same process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
    // Setting the fields also turns the request into a POST. curl keeps the pointer and does not
    // copy the text, so it must stay valid until the transfer is over.
    if (post) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post);
    if (tls_unchecked) {
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    }
    result.code = curl_easy_perform(curl.get());
    // Stays 0 when no response line arrived, as after a timeout before the reply.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

TEST(LoopbackServer, RecordsTheRequestAndPlaysTheReply) {
    LoopbackServer server([](const RecordedRequest& request) {
        return http_reply(201, "{\"got\":\"" + request.body + "\"}");
    });
    const Fetched got = fetch(server.origin() + "/path?x=1", false, 5000, "abc");
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, "{\"got\":\"abc\"}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/path?x=1");
    EXPECT_EQ(requests[0].header("content-length"), "3");
    EXPECT_TRUE(requests[0].raw.starts_with("POST /path?x=1 HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[0].raw.ends_with("\r\n\r\nabc"));
    // Starts as true so that the check below proves header() wrote false.
    bool found = true;
    requests[0].header("X-Absent", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(server.connections(), 1);
}

TEST(LoopbackServer, SendsChunkedBodiesWhole) {
    // Larger than one curl write, so collect has to join pieces. Declared before the server
    // because the handler holds it by reference.
    const std::string body(200'000, 'x');
    LoopbackServer server([&](const RecordedRequest&) { return chunked_reply(200, body); });
    const Fetched got = fetch(server.origin() + "/");
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.body, body);
}

TEST(LoopbackServer, ServesTlsWithItsOwnCertificate) {
    LoopbackServer server([](const RecordedRequest&) { return http_reply(200, "{}"); }, true);
    EXPECT_TRUE(server.origin().starts_with("https://127.0.0.1:"));
    EXPECT_TRUE(server.certificate_pem().starts_with("-----BEGIN CERTIFICATE-----"));
    // With verification on, the self-signed certificate must be refused; the second fetch turns
    // the checks off and gets through.
    EXPECT_EQ(fetch(server.origin() + "/").code, CURLE_PEER_FAILED_VERIFICATION);
    const Fetched got = fetch(server.origin() + "/", true);
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.body, "{}");
}

TEST(LoopbackServer, ClosesWithoutReplyAndStallsUntilTheClientLeaves) {
    LoopbackServer closing(
        [](const RecordedRequest&) { return ScriptedReply{.close_without_reply = true}; });
    EXPECT_EQ(fetch(closing.origin() + "/").code, CURLE_GOT_NOTHING);

    LoopbackServer stalling([](const RecordedRequest&) {
        ScriptedReply reply = http_reply(200, "{\"a\":1}");
        // The body is 7 bytes and Content-Length still says so, but only the 4 bytes {"a" are
        // sent. curl waits for the other 3 until its 300 ms are over.
        reply.bytes.resize(reply.bytes.size() - 3);
        reply.stall_after = true;
        return reply;
    });
    EXPECT_EQ(fetch(stalling.origin() + "/", false, 300).code, CURLE_OPERATION_TIMEDOUT);
    // The connection thread notices the client's hang-up shortly after.
    for (int i = 0; i < 100 && stalling.open_connections() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives the server about one second (100 times 10 ms) before this fails.
    EXPECT_EQ(stalling.open_connections(), 0);
}

TEST(LoopbackServer, WaitsTheScriptedDelay) {
    LoopbackServer server([](const RecordedRequest&) {
        ScriptedReply reply = http_reply(200, "{}");
        reply.delay = std::chrono::milliseconds(2000);
        return reply;
    });
    EXPECT_EQ(fetch(server.origin() + "/", false, 200).code, CURLE_OPERATION_TIMEDOUT);
}

} // namespace
} // namespace vornatil::test
