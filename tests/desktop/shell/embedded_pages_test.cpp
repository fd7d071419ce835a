/*
 * Checks how request addresses are turned into the pages built into the program, and which headers
 * go out with them. find_page looks a page up by its exact key, while resolve_page takes a whole
 * address and falls back to /index.html for what it cannot match. The policy test computes the
 * script digests from the embedded bytes themselves, so an edited script changes the expected
 * header along with the real one.
 */
#include "desktop/shell/embedded_pages.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vornatil {
namespace {

std::string digest_of(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // Base64 turns the 32 digest bytes into 44 characters, and EVP_EncodeBlock adds a terminating
    // zero, so 64 bytes are enough and the array can be read as a C string.
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::string header(const PageResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    // A visible marker instead of an empty string, so that a missing header differs from one with
    // an empty value.
    return "<none>";
}

TEST(EmbeddedPages, AllFivePagesAreCompiledIn) {
    for (const char* key : {"/index.html", "/app.js", "/mini.html", "/mini.js", "/app.css"})
        EXPECT_TRUE(find_page(key)) << key;
    // Keys are case sensitive and need their leading slash.
    EXPECT_FALSE(find_page("/INDEX.html"));
    EXPECT_FALSE(find_page("index.html"));
}

TEST(EmbeddedPages, RequestResolution) {
    const std::string o(page_origin);
    // The near misses matter most here: two leading slashes still find the page, also when one is
    // written as %2F, but three fall back to the index, as do bad escapes and a foreign origin.
    const std::pair<std::string, std::string> cases[] = {
        {o + "/index.html", "/index.html"},
        {o + "/", "/index.html"},
        {o, "/index.html"},
        {o + "/index", "/index.html"},
        {o + "/mini", "/mini.html"},
        {o + "/mini.html?x=1#top", "/mini.html"},
        {o + "/mini.html#top", "/mini.html"},
        {o + "/%61pp.js", "/app.js"},
        {o + "/app.css/", "/app.css"},
        {o + "//mini.html", "/mini.html"},
        {o + "//mini", "/mini.html"},
        {o + "/%2Fmini.html", "/mini.html"},
        {o + "///mini.html", "/index.html"},
        {o + "/nothing-here.png", "/index.html"},
        {o + "/%ff%fe", "/index.html"},
        {o + "/%", "/index.html"},
        {"https://example.com/app.js", "/index.html"},
        {"vornatil://localhostx/app.js", "/index.html"},
        {"", "/index.html"},
    };
    for (const auto& [uri, key] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(resolve_page(uri).key, key);
    }
}

TEST(EmbeddedPages, PolicyCarriesTheScriptDigestsOnHtmlOnly) {
    // The order counts, since the header is compared as one string: the digest of app.js comes
    // before that of mini.js.
    const std::string expected = "default-src 'self'; script-src 'self' " +
                                 digest_of(*find_page("/app.js")) + " " +
                                 digest_of(*find_page("/mini.js")) +
                                 "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                 "connect-src 'none'";
    for (const char* page : {"/index.html", "/mini.html"}) {
        const auto response = resolve_page(std::string(page_origin) + page);
        EXPECT_EQ(header(response, "Content-Security-Policy"), expected);
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), page_origin);
        EXPECT_EQ(response.headers.size(), 2u);
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
    }
    const std::pair<const char*, const char*> others[] = {
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/mini.js", "text/javascript; charset=utf-8"},
        {"/app.css", "text/css; charset=utf-8"}};
    for (const auto& [page, type] : others) {
        const auto response = resolve_page(std::string(page_origin) + page);
        // Nothing beyond the origin header (and the type, which the shell sets apart).
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(header(response, "Content-Security-Policy"), "<none>");
        EXPECT_EQ(response.content_type, type);
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), page_origin);
        EXPECT_EQ(response.bytes, *find_page(page));
    }
}

} // namespace
} // namespace vornatil
