/*
 * Turns a request URI into page bytes, a content type and response headers. resolve_page reduces
 * the URI to a decoded key and tries several candidates through find_page, which searches the test
 * pages if there are some and the embedded ones otherwise. An unknown path therefore ends at
 * /index.html instead of an error.
 */
#include "desktop/shell/embedded_pages.hpp"

#include "core/json/writer.hpp"

namespace vornatil {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; malformed escapes stay as they are, malformed UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist: "%2F" gives 2 * 16 + 15 = 47, a slash, while a trailing "%2" is
        // copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    // Repaired only after decoding, because one character may span several escapes.
    return json::to_valid_utf8(out);
}

std::string content_type_of(std::string_view key) {
    if (key.ends_with(".html")) return "text/html; charset=utf-8";
    if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (key.ends_with(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

} // namespace

namespace {
// Borrowed: the caller's pages must outlive their use here.
std::span<const EmbeddedPage> test_pages;
}

void set_test_pages(std::span<const EmbeddedPage> pages) {
    test_pages = pages;
}

std::optional<std::string_view> find_page(std::string_view key) {
    for (const auto& page : test_pages.empty() ? embedded_pages() : test_pages)
        if (page.key == key) return page.bytes;
    return std::nullopt;
}

PageResponse resolve_page(std::string_view uri) {
    // Cut before decoding, so an escaped "%3F" stays part of the path.
    const auto cut = uri.find_first_of("?#");
    if (cut != std::string_view::npos) uri = uri.substr(0, cut);
    std::string_view path;
    const std::string prefix = std::string(page_origin);
    if (uri.starts_with(prefix) && (uri.size() == prefix.size() || uri[prefix.size()] == '/'))
        path = uri.substr(prefix.size());
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.front() == '/')
        decoded.erase(0, 1);
    // "//mini.html" keeps one slash after the first is dropped, and so is the key "/mini.html".
    const std::string key = decoded.starts_with('/') ? decoded : "/" + decoded;

    PageResponse response;
    // "/mini" is tried as "/mini", "/mini.html", "/mini/index.html" and then "/index.html"; the
    // first hit wins.
    for (const std::string& candidate :
         {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto bytes = find_page(candidate)) {
            response.key = candidate;
            response.bytes = *bytes;
            break;
        }
    }
    response.content_type = content_type_of(response.key);
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
    if (response.key.ends_with(".html")) {
        std::string policy(content_security_policy);
        std::string digests;
        for (const auto& digest : page_script_digests())
            digests += " " + digest;
        const std::string marker = "script-src 'self'";
        // Each digest brings its leading space. The policy must contain the marker: otherwise npos
        // plus its length would wrap to a small offset and put the digests in the wrong place.
        policy.insert(policy.find(marker) + marker.size(), digests);
        response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    }
    return response;
}

} // namespace vornatil
