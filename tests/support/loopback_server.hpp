// A scripted HTTP/1.1 server on 127.0.0.1 in the test process, plain or TLS with a
// self-signed certificate made at start. It records the raw bytes of every request and answers
// each with the reply the test's handler returns. One thread per connection: the handler may be
// called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornatil::test {

struct RecordedRequest {
    std::string raw;                                          // head and body exactly as received
    std::string method;                                       // "GET"
    std::string target;                                       // "/api/oauth/usage?x=1"
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;

    // First header of that name (case-insensitive), or empty with found == false.
    std::string header(std::string_view name, bool* found = nullptr) const;
};

struct ScriptedReply {
    std::string bytes{};                // sent verbatim (head and body)
    std::chrono::milliseconds delay{0}; // before anything is sent
    bool stall_after = false;           // keep the connection open after sending, silent
    bool close_without_reply = false;   // close at once after reading the request
    bool close_after = false;           // close right after sending (a body cut short)
};

// A complete reply with Content-Length; extra headers as "Name: value" lines.
ScriptedReply http_reply(int status, std::string body,
                         std::vector<std::string> extra_headers = {
                             "Content-Type: application/json"});
// The same body sent chunked, without Content-Length.
ScriptedReply chunked_reply(int status, std::string body);

class LoopbackServer {
  public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    explicit LoopbackServer(Handler handler, bool tls = false);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string origin() const;
    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far (also those that sent nothing).
    int connections() const;
    // Connections the client has not closed yet (a stalled reply stays open until it does).
    int open_connections() const;
    // The self-signed certificate in PEM form (empty for a plain server).
    std::string certificate_pem() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vornatil::test
