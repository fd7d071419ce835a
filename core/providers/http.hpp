// The HTTP helper of the adapters over libcurl: one request, every outcome turned into the
// reply's JSON or a Russian text naming the service. Any thread.
#pragma once

#include "core/providers/fetch.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

// The shared client of Claude, Kimi Code and Cursor: 15 s, "Vornatil/1.4.0", certificates
// checked, proxies from the environment. "Не удалось создать подключение к сервису." on failure.
Result<HttpClient> http_client();

// A header value with a control byte (CR, LF, ...) makes the request unbuildable: it opens no
// connection and gives the connection text.
Result<nlohmann::json> send_provider_request(const HttpClient& client, const HttpRequest& request,
                                             std::string_view service, const FetchContext& context);

} // namespace vornatil
