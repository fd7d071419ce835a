/*
 * Feeds JSON texts to parse_preferences and Preferences values to serialize_preferences, then
 * joins the two in round trips. The reader tests fix which shapes are accepted, which error texts
 * are promised and that content is kept without judging it. The writer tests compare whole
 * strings, so key order, number form and escapes all count. The last test covers
 * store_mini_position, which keeps non-finite coordinates out of the value before it gets to the
 * writer.
 */
#include "desktop/state/preferences.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vornatil {
namespace {

// All seven fields in the order and number form the writer uses, so the text can be fed to the
// reader and also compared byte for byte with the writer's output.
constexpr const char* full =
    R"({"enabled":{"Codex":true,"Kimi":false},"selectedProvider":"Kimi",)"
    R"("selectedWindows":{"Kimi":"kimi-week"},"chart":"burn","miniPanel":false,)"
    R"("autostart":true,"miniPosition":[1520.0,980.5]})";

TEST(PreferencesReader, AcceptsAndRefusesAsTheFileRulesSay) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        std::string error; // checked when not empty
    };
    // The six required members without the braces, so that a case can append one more member
    // before closing the object. A case that repeats a member this way makes a duplicate of one
    // already present.
    const std::string base =
        R"("enabled":{"Codex":true},"selectedProvider":"Codex","selectedWindows":{},)"
        R"("chart":"remaining","miniPanel":true,"autostart":false)";
    // An object may come in any order and with unknown keys, but a known key may appear only once.
    // The array form takes the seven values by position, so six or eight elements are refused.
    // "MiniPosition" differs in case from the real key and counts as unknown, which is why its
    // value 5 is no error. Skipped values are still limited in depth: 100,000 nested brackets are
    // refused. The NUL is appended as a character, so the string goes on past it and a reader that
    // stopped there would wrongly accept the text.
    const Case cases[] = {
        {"all seven", full, true, ""},
        {"without miniPosition", "{" + base + "}", true, ""},
        {"miniPosition null", "{" + base + R"(,"miniPosition":null})", true, ""},
        {"integers read as floats", "{" + base + R"(,"miniPosition":[10,20]})", true, ""},
        {"white space and any order",
         " \n{\"autostart\":false, \"chart\":\"x\",\"miniPanel\":true,\"selectedWindows\":{},"
         "\"selectedProvider\":\"Nobody\",\"enabled\":{}}\t",
         true, ""},
        {"extra key skipped", "{" + base + R"(,"later":{"deep":[1,2,{"a":null}]}})", true, ""},
        {"extra key twice", "{" + base + R"(,"later":1,"later":2})", true, ""},
        {"extra key nested too deeply",
         "{" + base + ",\"later\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         false, ""},
        {"duplicate inside a map", "{" + base + R"(,"selectedWindows":{"A":"x","A":"y"}})", false,
         "duplicate field `selectedWindows`"},
        {"seven-element array", R"([{"Codex":true},"Codex",{},"burn",true,false,null])", true, ""},
        {"array with a pair", R"([{},"Codex",{},"burn",true,false,[1,2]])", true, ""},
        {"array of six", R"([{},"Codex",{},"burn",true,false])", false, ""},
        {"array of eight", R"([{},"Codex",{},"burn",true,false,null,1])", false, ""},
        {"chart twice", "{" + base + R"(,"chart":"burn"})", false, "duplicate field `chart`"},
        {"autostart missing",
         R"({"enabled":{},"selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":true})",
         false, "missing field `autostart`"},
        {"key case matters", "{" + base + R"(,"MiniPosition":5})", true, ""},
        {"miniPanel as a string",
         R"({"enabled":{},"selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":"yes","autostart":false})",
         false, ""},
        {"enabled value not a boolean",
         R"({"enabled":{"Codex":1},"selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":true,"autostart":false})",
         false, ""},
        {"selectedWindows value not a string",
         R"({"enabled":{},"selectedProvider":"Codex","selectedWindows":{"Kimi":3},"chart":"remaining","miniPanel":true,"autostart":false})",
         false, ""},
        {"selectedProvider null",
         R"({"enabled":{},"selectedProvider":null,"selectedWindows":{},"chart":"remaining","miniPanel":true,"autostart":false})",
         false, ""},
        {"miniPosition of one", "{" + base + R"(,"miniPosition":[10]})", false, ""},
        {"miniPosition of three", "{" + base + R"(,"miniPosition":[10,20,30]})", false, ""},
        {"miniPosition with a null", "{" + base + R"(,"miniPosition":[null,20]})", false, ""},
        {"miniPosition overflowing", "{" + base + R"(,"miniPosition":[1e400,20]})", false, ""},
        {"miniPosition as an object", "{" + base + R"(,"miniPosition":{"x":1,"y":2}})", false, ""},
        {"top level a string", R"("prefs")", false, ""},
        {"empty", "", false, ""},
        {"trailing garbage", "{" + base + "}x", false, ""},
        {"a NUL byte and garbage after the value", "{" + base + "}" + '\0' + "x", false, ""},
        {"truncated", "{" + base, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_preferences(c.text);
        // On a mismatch the reader's own error is printed, which tells why a text meant to be
        // accepted was refused.
        EXPECT_EQ(parsed.value.has_value(), c.accepted) << parsed.error;
        if (!c.error.empty()) {
            EXPECT_EQ(parsed.error, c.error);
        }
    }
}

// The reader checks types and structure, not meaning: a provider nobody knows and a chart named
// "pie" come back as they were written.
TEST(PreferencesReader, KeepsContentAsRead) {
    const auto parsed = parse_preferences(
        R"({"enabled":{"Codex":true,"Nobody":true},"selectedProvider":"Nobody",)"
        R"("selectedWindows":{"Kimi":"a","Kimi":"b"},"chart":"pie","miniPanel":true,)"
        R"("autostart":false,"miniPosition":[10,20]})");
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.value) << parsed.error;
    const Preferences& p = *parsed.value;
    EXPECT_EQ(p.enabled, (std::map<std::string, bool>{{"Codex", true}, {"Nobody", true}}));
    EXPECT_EQ(p.selectedProvider, "Nobody");
    EXPECT_EQ(p.selectedWindows.at("Kimi"), "b"); // the later value wins inside a map
    EXPECT_EQ(p.chart, "pie");
    ASSERT_TRUE(p.miniPosition);
    // The integers 10 and 20 of the text arrive as doubles.
    EXPECT_EQ(p.miniPosition->x, 10.0);
    EXPECT_EQ(p.miniPosition->y, 20.0);
}

TEST(PreferencesWriter, WritesTheFileForm) {
    struct Case {
        const char* name;
        Preferences value;
        const char* text;
    };
    // Kimi is put in before Codex, yet the expected text lists Codex first, so the order of
    // insertion must not show in the file.
    Preferences picked = default_preferences();
    picked.selectedWindows["Kimi"] = "kimi-week";
    picked.selectedWindows["Codex"] = "codex-5h";
    picked.miniPosition = MiniPosition{1520.0, 980.25};
    // The quotes, the backslash and the newline have to come out as JSON escapes, while the
    // Cyrillic letters stay as plain UTF-8. The empty map is written as {} and not left out,
    // because the reader requires the field.
    Preferences escaped = default_preferences();
    escaped.enabled = {};
    escaped.selectedProvider = "Пример \"1\"\\\n";
    // Only x is NaN; the finite 3.0 is given up with it, since a position is written as a whole
    // pair or as null.
    Preferences non_finite = default_preferences();
    non_finite.miniPosition = MiniPosition{std::nan(""), 3.0};
    const Case cases[] = {
        {"defaults", default_preferences(),
         R"({"enabled":{"Antigravity":false,"Claude":false,"Codex":true,"Cursor":true,"Kimi":false},)"
         R"("selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":true,)"
         R"("autostart":false,"miniPosition":null})"},
        {"maps in key order and a whole coordinate with .0", picked,
         R"({"enabled":{"Antigravity":false,"Claude":false,"Codex":true,"Cursor":true,"Kimi":false},)"
         R"("selectedProvider":"Codex","selectedWindows":{"Codex":"codex-5h","Kimi":"kimi-week"},)"
         R"("chart":"remaining","miniPanel":true,"autostart":false,"miniPosition":[1520.0,980.25]})"},
        {"escapes and Cyrillic", escaped,
         "{\"enabled\":{},\"selectedProvider\":\"Пример \\\"1\\\"\\\\\\n\",\"selectedWindows\":{},"
         "\"chart\":\"remaining\",\"miniPanel\":true,\"autostart\":false,\"miniPosition\":null}"},
        // A half-null pair would be refused by the reader at the next start.
        {"non-finite position written as none", non_finite,
         R"({"enabled":{"Antigravity":false,"Claude":false,"Codex":true,"Cursor":true,"Kimi":false},)"
         R"("selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":true,)"
         R"("autostart":false,"miniPosition":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new string for each case, so no text of the case before can end up in the comparison.
        std::string out;
        serialize_preferences(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

// All seven fields differ from the defaults, so a field that either side dropped could not be
// hidden by a default value.
TEST(PreferencesWriter, RoundTripsThroughTheReader) {
    Preferences p = default_preferences();
    p.enabled["Nobody"] = true;
    p.selectedProvider = "Claude";
    // A tab is a control character and may stand in a JSON string only as an escape, so this value
    // passes through both the escaping and the unescaping.
    p.selectedWindows = {{"Claude", "claude-7d"}, {"Cursor", "\t"}};
    p.chart = "burn";
    p.miniPanel = false;
    p.autostart = true;
    // -0.1 has no exact binary form and 1e300 is far too large for a plain integer path; both need
    // enough digits in the text to come back as the same double.
    p.miniPosition = MiniPosition{-0.1, 1e300};
    std::string text;
    serialize_preferences(text, p);
    const auto back = parse_preferences(text);
    ASSERT_TRUE(back.value) << back.error;
    EXPECT_EQ(*back.value, p);
}

TEST(PreferencesWriter, ExtraKeyIsGoneAfterTheNextWrite) {
    // Position 1 is just after the opening brace, so the text becomes {"future":[1],"enabled":...
    // and stays valid JSON.
    const auto parsed = parse_preferences(std::string(full).insert(1, R"("future":[1],)"));
    ASSERT_TRUE(parsed.value);
    std::string out;
    serialize_preferences(out, *parsed.value);
    EXPECT_EQ(out, full);
}

// Each bad value is tried once as x and once as y, with a finite partner. The last check shows
// that the six refused calls left the pair stored first, not even changing one half of it.
TEST(MiniPosition, NonFiniteIsNeverStored) {
    Preferences p = default_preferences();
    EXPECT_TRUE(store_mini_position(p, 10.0, 20.0));
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double v : bad) {
        EXPECT_FALSE(store_mini_position(p, v, 1.0));
        EXPECT_FALSE(store_mini_position(p, 1.0, v));
    }
    EXPECT_EQ(p.miniPosition, (MiniPosition{10.0, 20.0}));
}

} // namespace
} // namespace vornatil
