/*
 * Checks the groundwork for using a session stored on this machine: telling valid UTF-8, trimming
 * text, vetting header values, finding the home directory, joining paths and loading a JSON file.
 * The two table tests run under SCOPED_TRACE, so a failure names its row. The home and file tests
 * set HOME for one block or fill a temporary directory, then compare a value or a
 * SessionFileError.
 */
#include "core/providers/local_session.hpp"

#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace vornatil {
namespace {

TEST(LocalSession, Utf8Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The rows stand on both sides of a limit: F4 8F BF BF is the last code point and F4 90 80 80
    // lies one past it. C0 AF and E0 80 AF both spell "/", which fits in one byte. The NUL row
    // needs its explicit length of 3, since a plain literal would end after the a.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"Лимит", true},
        {"\xe2\x80\xaf", true},     // U+202F
        {"\xf0\x9f\x98\x80", true}, // U+1F600
        {"\xf4\x8f\xbf\xbf", true}, // U+10FFFF
        {"\xff", false},
        {"\xc3", false},                // cut short
        {"\xc0\xaf", false},            // overlong
        {"\xe0\x80\xaf", false},        // overlong
        {"\xed\xa0\x80", false},        // surrogate
        {"\xf4\x90\x80\x80", false},    // past U+10FFFF
        {"a\x80", false},               // lone continuation
        {std::string("a\0b", 3), true}, // NUL is a code point
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(LocalSession, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // In the last row the lone C2 counts as text and so shields the space before it.
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  id  ", "id"},
        {"\xe3\x80\x80id\xc2\xa0", "id"},                           // U+3000, U+00A0
        {"\xe2\x80\xa8 a b \xe2\x80\x89", "a b"},                   // U+2028, U+2009
        {"\xc2\x85x\xe1\x9a\x80", "x"},                             // U+0085, U+1680
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"}, // U+200B is no white space
        {" \xff ", "\xff"},
        {"x \xc2", "x \xc2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

TEST(LocalSession, HeaderValues) {
    EXPECT_TRUE(is_header_value(""));
    EXPECT_TRUE(is_header_value("abc-123 ÿ"));
    EXPECT_FALSE(is_header_value("a\tb"));
    EXPECT_FALSE(is_header_value("a\rb"));
    EXPECT_FALSE(is_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(is_header_value("a\x7f"));
}

TEST(LocalSession, HomeFallsBackToThePasswordDatabase) {
    {
        test::ScopedEnv home{"HOME", "/srv/home"};
        EXPECT_EQ(home_directory(), "/srv/home");
    }
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    std::optional<std::string> expected;
    // getpwuid() may reuse its record on a later call, so the directory is copied before
    // home_directory() runs.
    if (entry->pw_dir && *entry->pw_dir) expected = entry->pw_dir;
    for (std::optional<std::string> value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnv home{"HOME", value};
        EXPECT_EQ(home_directory(), expected);
    }
}

TEST(LocalSession, JoinsPaths) {
    // An empty directory adds no slash, as "/.credentials.json" would point at the root.
    EXPECT_EQ(join_path("", ".credentials.json"), ".credentials.json");
    EXPECT_EQ(join_path("/h", ".claude"), "/h/.claude");
    EXPECT_EQ(join_path("/h/", ".claude"), "/h/.claude");
}

TEST(LocalSession, SessionFiles) {
    test::TempDir dir;
    test::write_file(dir.file("ok.json"), " {\"a\":1}\n");
    test::write_file(dir.file("bad.json"), "{\"a\":1} x");
    // The brackets balance, so this text is refused for its depth and not for its syntax.
    test::write_file(dir.file("deep.json"),
                     "{\"a\":" + std::string(131'000, '[') + std::string(131'000, ']') + "}");
    test::make_dirs(dir.file("folder"));
    EXPECT_EQ(read_session_json(dir.file("ok.json")), nlohmann::json({{"a", 1}}));
    EXPECT_EQ(read_session_json(dir.file("bad.json")).error(), SessionFileError::not_json);
    EXPECT_EQ(read_session_json(dir.file("deep.json")).error(), SessionFileError::not_json);
    EXPECT_EQ(read_session_json(dir.file("folder")).error(), SessionFileError::cannot_read);
    EXPECT_EQ(read_session_json(dir.file("missing")).error(), SessionFileError::cannot_read);
}

} // namespace
} // namespace vornatil
