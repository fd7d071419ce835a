// The page files compiled into the module, and serving them under our URI scheme. Pure; any
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornatil {

struct EmbeddedPage {
    std::string_view key; // "/index.html"
    std::string_view bytes;
};

// Generated at build time from desktop/pages.
std::span<const EmbeddedPage> embedded_pages();
// CSP hash sources of app.js and mini.js, in this order.
std::vector<std::string> page_script_digests();

inline constexpr std::string_view page_scheme = "vornatil";
inline constexpr std::string_view page_origin = "vornatil://localhost";

// The policy sent with every HTML page, before the page digests are added to script-src.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'none'";

struct PageResponse {
    std::string key; // the page served
    std::string_view bytes;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::optional<std::string_view> find_page(std::string_view key);
// Tests serve pages of their own through the same scheme and policy; empty restores ours.
void set_test_pages(std::span<const EmbeddedPage> pages);
// Resolves a request URI to a page; every request yields one (the popup page at the end).
PageResponse resolve_page(std::string_view uri);

} // namespace vornatil
