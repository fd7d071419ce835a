#include "core/text/unicode.hpp"

#include <gtest/gtest.h>

namespace vornatil::text {
namespace {

TEST(UnicodeText, LowerCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"Node-GYP", "node-gyp"},
        {"ПРИВЕТ Ёж", "привет ёж"},
        {"ΟΔΟΣ ΣΑΣ", "οδος σας"},                // final sigma at the end of each word
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"}, // dotted capital I keeps its dot
        {"\xE2\x84\xAA", "k"},                   // Kelvin sign
        {"ＡＢＣ", "ａｂｃ"},
        {"bad\xff\xC3", "bad\xff\xC3"}, // invalid bytes pass through
        {"日本", "日本"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(lower_case(in), out) << in;
}

TEST(UnicodeText, TrimWhiteSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {"  word  ", "word"},
        {"\xE2\x80\x83\xC2\xA0word\xE3\x80\x80\n", "word"}, // em space, no-break, ideographic
        {"\t \r\n", ""},
        {"\xff word \xff", "\xff word \xff"}, // invalid bytes count as non-blank
        {"a b", "a b"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(UnicodeText, DecodeRefusesMalformedSequences) {
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        std::size_t i = 0;
        EXPECT_EQ(decode_utf8(bad, i), invalid_code_point) << bad;
        EXPECT_EQ(i, 1u);
    }
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8("😀", i), 0x1F600u);
    EXPECT_EQ(i, 4u);
    std::string out;
    append_utf8(out, 0x1F600);
    EXPECT_EQ(out, "😀");
}

} // namespace
} // namespace vornatil::text
