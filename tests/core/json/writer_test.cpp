/*
 * Pins the exact bytes of the JSON output, first of the append functions for numbers and strings,
 * then of Writer, which places commas and brackets by itself. These functions add to the end of a
 * caller's string and do not clear it.
 */
#include "core/json/writer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vornatil::json {
namespace {

TEST(JsonWriter, Numbers) {
    // Whole numbers keep a ".0" so that they read back as floating point, and the sign of negative
    // zero survives.
    const std::pair<double, const char*> doubles[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {5e-324, "5e-324"},
        {1e21, "1e+21"},
        {NAN, "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& [value, text] : doubles) {
        std::string out;
        append_double(out, value);
        EXPECT_EQ(out, text);
    }
    std::string f;
    append_float(f, 10.0f / 3.0f);
    // Shortest digits that restore the float; widened to double first, the value would print more
    // of them.
    EXPECT_EQ(f, "3.3333333");
    std::string i;
    append_int(i, -5);
    append_uint(i, 18446744073709551615ull);
    // The two numbers run together, since append_uint continues after -5.
    EXPECT_EQ(i, "-518446744073709551615");
}

TEST(JsonWriter, StringsEscapeAndKeepValidUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
        {"Лимит ✓ 😀", "\"Лимит ✓ 😀\""},
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},
        // A truncated sequence is one replacement, not one per byte.
        {"x\xE2\x82", "\"x\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a surrogate
    };
    for (const auto& [text, expected] : cases) {
        std::string out;
        append_string(out, text);
        EXPECT_EQ(out, expected);
    }
    // C0 cannot begin a valid sequence and AF is then a stray continuation byte, so each becomes a
    // replacement of its own.
    EXPECT_EQ(to_valid_utf8("ok\xC0\xAFok"), "ok\xEF\xBF\xBD\xEF\xBF\xBDok");
}

TEST(JsonWriter, CommasAndNesting) {
    std::string out;
    Writer w(out);
    // Commas are due between members and elements but not after a key or an opening bracket; empty
    // optionals become null.
    w.begin_object().key("a").integer(1).key("b").begin_array().null().boolean(true);
    w.begin_object().end_object().end_array().key("c").string(std::optional<std::string>{});
    w.key("d").number(std::optional<double>{2.0}).key("e").raw("[1]").end_object();
    EXPECT_EQ(out, R"({"a":1,"b":[null,true,{}],"c":null,"d":2.0,"e":[1]})");
}

} // namespace
} // namespace vornatil::json
