#include "core/json/strict.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vornatil::json {
namespace {

// Puts `inner` between `levels` copies of `open` and as many of `close`: nested(2, "[", "]", "{}")
// gives "[[{}]]".
std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < levels; ++i)
        text += close;
    return text;
}

TEST(JsonStrict, DuplicatesAndTrailingText) {
    // A name may recur in nested or sibling objects; just a repeat within one object is refused.
    EXPECT_TRUE(parse_strict(" {\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]} \n"));
    EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(parse_strict(R"({"x":[{"a":1,"a":1}]})"));
    EXPECT_FALSE(parse_strict("{} x"));
    EXPECT_FALSE(parse_strict(""));
    // Too large for a double, so it is refused rather than turned into infinity.
    EXPECT_FALSE(parse_strict("1e400"));
    auto value = parse_strict(R"({"b":[1,2.5,"т"],"a":null})");
    ASSERT_TRUE(value);
    // Names come out sorted, so "a" precedes "b" whatever their order in the text.
    EXPECT_EQ(value->dump(), R"({"a":null,"b":[1,2.5,"т"]})");
}

// The library on its own stops reading at a NUL byte, so a value followed by one and anything
// else would pass.
TEST(JsonStrict, ARawNulByteIsRefusedWhereverItStands) {
    using namespace std::string_literals;
    const std::pair<std::string, bool> cases[] = {
        {"\0{}"s, false},
        {"{\"a\":\0 1}"s, false},
        {"[1,\0 2]"s, false},
        {"{}\0"s, false},
        {"{} \0 "s, false},
        {"\"a\0b\""s, false},
        {"{\"a\0\":1}"s, false},
        {"{\"a\":1}\0GARBAGE"s, false},
        {"{\"claudeAiOauth\":{\"accessToken\":\"t\"}}\0{broken"s, false},
        {"\xEF\xBB\xBF{}\0"s, false},
        // Written as an escape it is an ordinary character.
        {R"(["a\u0000b"])", true},
        {"\xEF\xBB\xBF{\"a\":1}"s, true},
    };
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(parse_json(text).has_value(), accepted);
        EXPECT_EQ(parse_strict(text).has_value(), accepted);
    }
    const auto escaped = parse_json(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped);
    EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

TEST(JsonDepth, NestingBeyondTheBoundIsRefusedByBothReaders) {
    // Objects and arrays count alike, and an empty object as `inner` is a level of its own, hence
    // max_depth - 1 arrays around it.
    const std::pair<std::string, bool> cases[] = {
        {nested(max_depth), true},
        {nested(max_depth + 1), false},
        {nested(max_depth, "{\"a\":", "}", "1"), true},
        {nested(max_depth + 1, "{\"a\":", "}", "1"), false},
        {nested(max_depth - 1, "[", "]", "{}"), true},
        {nested(max_depth, "[", "]", "{}"), false},
        // Refused at the first level too deep, before the rest is even read.
        {nested(max_depth + 1, "[", "]", "not json"), false},
        {nested(131'000, "{\"a\":", "}", "1"), false},
        {nested(1'000'000), false},
        // Brackets inside texts are no nesting.
        {"[\"" + std::string(1000, '[') + "\"]", true},
    };
    for (const auto& [text, accepted] : cases) {
        // The label is cut to 40 characters, since some inputs run to megabytes.
        SCOPED_TRACE(text.substr(0, 40) + " (" + std::to_string(text.size()) + " bytes)");
        EXPECT_EQ(parse_json(text).has_value(), accepted);
        EXPECT_EQ(parse_strict(text).has_value(), accepted);
    }
    // What is accepted can be copied and printed.
    const auto deepest = parse_json(nested(max_depth));
    ASSERT_TRUE(deepest);
    const nlohmann::json copy = *deepest;
    EXPECT_EQ(copy.dump(), nested(max_depth));
}

TEST(JsonDepth, PlainReaderKeepsTheLaterOfTwoNamesAndShowsEachNameWithItsDepth) {
    auto value = parse_json(R"({"a":1,"a":{"b":[{"c":2}]}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"a":{"b":[{"c":2}]}})");

    std::vector<std::pair<std::size_t, std::string>> seen;
    // Returning false makes the parse fail, as the name "stop" shows below.
    const KeyWatch watch = [&](std::size_t depth, std::string_view name) {
        seen.emplace_back(depth, std::string(name));
        return name != "stop";
    };
    ASSERT_TRUE(parse_json(R"({"a":{"b":[{"c":2}]},"d":0})", watch));
    // Arrays add to the depth too: "c" lies within an object, an object, an array and an object,
    // which makes 4.
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::string>>{
                        {1, "a"}, {2, "b"}, {4, "c"}, {1, "d"}}));
    EXPECT_FALSE(parse_json(R"({"x":{"stop":1}})", watch));
}

} // namespace
} // namespace vornatil::json
