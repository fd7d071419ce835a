// The HTTP helper of the adapters over libcurl: one request, every outcome turned into the
// reply's JSON or a Russian text naming the service. Any thread. Tests and tools link it in
// (vornatil_http); the application loads it, with libcurl and the TLS libraries, only when a
// service first needs it (desktop/http_module.hpp): they weigh some megabytes in a process that
// serves Codex alone, whose client is a local program.
#pragma once

#include "core/providers/fetch.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornatil {

struct HttpClient {
    std::chrono::milliseconds timeout{15'000};
    // Sent unless the request sets its own User-Agent; none at all when empty.
    std::optional<std::string> user_agent = "Vornatil/1.4.0";
    // Only the local Antigravity client turns these off; see antigravity.cpp.
    bool verify_tls = true;
    bool use_proxy = true;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> body{};
};

inline constexpr std::size_t reply_size_limit = 2'097'152;

inline constexpr const char* client_failure_text = "Не удалось создать подключение к сервису.";

inline std::string connection_text(std::string_view service) {
    return "Не удалось связаться с " + std::string(service) +
           ". Проверьте подключение к интернету.";
}

// The shared client of Claude, Kimi Code and Cursor: 15 s, "Vornatil/1.4.0", certificates
// checked, proxies from the environment. "Не удалось создать подключение к сервису." on failure.
Result<HttpClient> http_client();

// A header value with a control byte (CR, LF, ...) makes the request unbuildable: it opens no
// connection and gives the connection text.
Result<nlohmann::json> send_provider_request(const HttpClient& client, const HttpRequest& request,
                                             std::string_view service, const FetchContext& context);

// The two functions above, as the module gives them through `http_module_entry`.
struct HttpTransport {
    Result<HttpClient> (*client)();
    Result<nlohmann::json> (*send)(const HttpClient&, const HttpRequest&, std::string_view,
                                   const FetchContext&);
};
inline constexpr const char* http_module_name = "libvornatil-http.so";
inline constexpr const char* http_module_entry = "vornatil_http_transport";

} // namespace vornatil
