/*
 * Checks the archive's JSON text and the run storage of its samples from the outside, by building
 * texts and lists and comparing results. Small helpers put a valid file together from the inside
 * out, so a case can change one member and leave the rest intact. Reading cases go through two
 * readers, parse_archive and parse_archive_generally, which must agree, and archives are compared
 * through the bytes they serialise to. The run tests keep a plain vector beside a SampleRuns, make
 * the same change to both and compare them by a simple hour rule. Sharing of storage is checked by
 * comparing run addresses.
 */
#include "core/history/archive.hpp"
#include "core/json/writer.hpp"
#include "tests/support/sample_edit.hpp"
#include "tests/support/test_env.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace vornatil {
namespace {

// Serves as the tests' equality for archives: two of them count as the same when their texts match
// byte for byte. That is stricter than comparing numbers with ==, because 0.0 and -0.0 give
// different texts.
std::string write(const Archive& archive) {
    std::string out;
    serialize_archive(out, archive);
    return out;
}

// Both literals are complete, valid records. A refused case can therefore be put down to the one
// member it changes and not to the record around it.
constexpr const char* sample_json =
    R"({"date":1.0,"usedPercent":2.0,"startsSegment":true,"transition":null})";
constexpr const char* hour_json = R"({"start":0.0,"used":1.0,"seconds":60.0})";

// A series with every member; `replace` swaps the text of one member for another text (or
// removes it when empty), and `extra` is appended as further members.
std::string series_json(std::string_view name = "", std::string_view member = "",
                        std::string_view extra = "") {
    // The second of each pair is raw JSON text, so a string value carries its own quotes. The
    // order is the one the writer uses; the readers accept other orders too.
    const std::pair<std::string, std::string> members[] = {
        {"provider", R"("Codex")"},
        {"windowId", R"("w")"},
        {"accountDigest", R"("d")"},
        {"durationMinutes", "300"},
        {"resetsAt", "1000.5"},
        {"samples", std::string("[") + sample_json + "]"},
        {"hours", std::string("[") + hour_json + "]"},
        {"timeZone", R"("UTC")"},
    };
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // The replacement stands for the whole member, name and colon included:
        // series_json("resetsAt", R"("resetsAt":7)") swaps the value, and a name with no
        // replacement drops the member through the empty text. With the default empty name no key
        // matches, so the series stays complete.
        std::string text = key == name ? std::string(member) : "\"" + key + "\":" + value;
        if (text.empty()) continue;
        // A length above 1 means that a member already follows the opening brace. Testing the text
        // and not the loop position keeps the commas right when the first member is the one
        // dropped.
        if (out.size() > 1) out += ',';
        out += text;
    }
    // The caller passes further members without a leading comma. One can be put in front without a
    // check, because a call drops at most one of the eight members and so something always
    // precedes it.
    if (!extra.empty()) out += std::string(",") + std::string(extra);
    return out + "}";
}

// The key is fixed while cases change the provider or windowId inside the series. Cases with
// another windowId are still accepted, so the readers do not hold the key against those members.
std::string file_with(std::string_view series) {
    return std::string(R"({"version":2,"series":{"Codex|w":)") + std::string(series) + "}}";
}

// Takes the text between the array's brackets, so a case can pass something that is no object at
// all, such as 1 or [].
std::string with_sample(std::string_view sample) {
    return file_with(
        series_json("samples", std::string(R"("samples":[)") + std::string(sample) + "]"));
}

std::string with_hour(std::string_view hour) {
    return file_with(series_json("hours", std::string(R"("hours":[)") + std::string(hour) + "]"));
}

// The verdict in `accepted` applies to both readers, and `rule` appears in the failure message to
// tell the cases apart.
struct ReadCase {
    const char* rule;
    std::string text;
    bool accepted;
};

// The table states the readers' contract. The version must be the integer token 2, so 2.0 and 2e0
// are refused although equal in value. durationMinutes, resetsAt and transition may be absent or
// null; the other known members must be present with their own type. An integer is taken where a
// double is wanted, but durationMinutes accepts no fraction and must fit 64 signed bits.
TEST(ParseArchive, ReadingRules) {
    // A number too large for a double refuses the file even inside a member that is otherwise
    // skipped, while 1e-400, too small for one, is accepted. A member name given twice is refused
    // in the root, a series, a sample or an hour, and names are compared after their escapes are
    // decoded; repeats inside a skipped value pass. The root may also be an array of exactly two
    // elements, the version and then the series, whereas a sample written as [] is refused.
    const ReadCase cases[] = {
        {"empty text", "", false},
        {"white space only", " \n\t", false},
        {"fresh archive", R"({"version":2,"series":{}})", true},
        {"white space around tokens", " {\n\"version\" : 2 ,\t\"series\" : { } }\n", true},
        {"text after the value", R"({"version":2,"series":{}} x)", false},
        {"a second value", R"({"version":2,"series":{}}{})", false},
        {"root a number", "2", false},
        {"root null", "null", false},
        {"version missing", R"({"series":{}})", false},
        {"series missing", R"({"version":2})", false},
        {"version with a fraction", R"({"version":2.0,"series":{}})", false},
        {"version with an exponent", R"({"version":2e0,"series":{}})", false},
        {"version as text", R"({"version":"2","series":{}})", false},
        {"version 1", R"({"version":1,"series":{}})", false},
        {"version 3", R"({"version":3,"series":{}})", false},
        {"version negative", R"({"version":-1,"series":{}})", false},
        {"version beyond 32 bits", R"({"version":4294967298,"series":{}})", false},
        {"series an array", R"({"version":2,"series":[]})", false},
        {"series null", R"({"version":2,"series":null})", false},
        {"series entry not an object", R"({"version":2,"series":{"a":1}})", false},
        {"full series", file_with(series_json()), true},
        {"provider missing", file_with(series_json("provider")), false},
        {"windowId missing", file_with(series_json("windowId")), false},
        {"accountDigest missing", file_with(series_json("accountDigest")), false},
        {"timeZone missing", file_with(series_json("timeZone")), false},
        {"samples missing", file_with(series_json("samples")), false},
        {"hours missing", file_with(series_json("hours")), false},
        {"durationMinutes missing", file_with(series_json("durationMinutes")), true},
        {"resetsAt missing", file_with(series_json("resetsAt")), true},
        {"durationMinutes null",
         file_with(series_json("durationMinutes", R"("durationMinutes":null)")), true},
        {"durationMinutes negative",
         file_with(series_json("durationMinutes", R"("durationMinutes":-5)")), true},
        {"durationMinutes with a fraction",
         file_with(series_json("durationMinutes", R"("durationMinutes":300.0)")), false},
        {"durationMinutes largest",
         file_with(series_json("durationMinutes", R"("durationMinutes":9223372036854775807)")),
         true},
        {"durationMinutes smallest",
         file_with(series_json("durationMinutes", R"("durationMinutes":-9223372036854775808)")),
         true},
        {"durationMinutes beyond 64 bits",
         file_with(series_json("durationMinutes", R"("durationMinutes":9223372036854775808)")),
         false},
        {"durationMinutes as text",
         file_with(series_json("durationMinutes", R"("durationMinutes":"5")")), false},
        {"resetsAt null", file_with(series_json("resetsAt", R"("resetsAt":null)")), true},
        {"resetsAt an integer", file_with(series_json("resetsAt", R"("resetsAt":7)")), true},
        {"resetsAt as text", file_with(series_json("resetsAt", R"("resetsAt":"1")")), false},
        {"resetsAt beyond a double", file_with(series_json("resetsAt", R"("resetsAt":-1e400)")),
         false},
        {"provider a number", file_with(series_json("provider", R"("provider":5)")), false},
        {"timeZone null", file_with(series_json("timeZone", R"("timeZone":null)")), false},
        {"samples an object", file_with(series_json("samples", R"("samples":{})")), false},
        {"hours null", file_with(series_json("hours", R"("hours":null)")), false},
        {"sample not an object", with_sample("1"), false},
        {"sample an array", with_sample("[]"), false},
        {"sample without date", with_sample(R"({"usedPercent":2,"startsSegment":true})"), false},
        {"sample without usedPercent", with_sample(R"({"date":1,"startsSegment":true})"), false},
        {"sample without startsSegment", with_sample(R"({"date":1,"usedPercent":2})"), false},
        {"sample without transition",
         with_sample(R"({"date":1,"usedPercent":2,"startsSegment":false})"), true},
        {"startsSegment a number", with_sample(R"({"date":1,"usedPercent":2,"startsSegment":1})"),
         false},
        {"transition a number",
         with_sample(R"({"date":1,"usedPercent":2,"startsSegment":true,"transition":0})"), false},
        {"transition empty text",
         with_sample(R"({"date":1,"usedPercent":2,"startsSegment":true,"transition":""})"), true},
        {"date as text", with_sample(R"({"date":"1","usedPercent":2,"startsSegment":true})"),
         false},
        {"date beyond a double",
         with_sample(R"({"date":1e400,"usedPercent":2,"startsSegment":true})"), false},
        {"usedPercent a huge integer",
         with_sample(
             R"({"date":1,"usedPercent":123456789012345678901234567890,"startsSegment":true})"),
         true},
        {"usedPercent beyond a double as integer digits",
         with_sample(R"({"date":1,"usedPercent":)" + std::string(400, '9') +
                     R"(,"startsSegment":true})"),
         false},
        {"hour without start", with_hour(R"({"used":1,"seconds":2})"), false},
        {"hour without used", with_hour(R"({"start":1,"seconds":2})"), false},
        {"hour without seconds", with_hour(R"({"start":1,"used":2})"), false},
        {"hour used as text", with_hour(R"({"start":1,"used":"2","seconds":2})"), false},
        {"hour seconds beyond a double", with_hour(R"({"start":1,"used":2,"seconds":1e309})"),
         false},
        {"version twice", R"({"version":2,"version":2,"series":{}})", false},
        {"series twice", R"({"version":2,"series":{},"series":{}})", false},
        {"other root member twice", R"({"version":2,"x":1,"series":{},"x":1})", false},
        {"provider twice", file_with(series_json("", "", R"("provider":"Codex")")), false},
        {"other series member twice", file_with(series_json("", "", R"("x":1,"x":1)")), false},
        {"date twice", with_sample(R"({"date":1,"date":1,"usedPercent":2,"startsSegment":true})"),
         false},
        {"transition twice",
         with_sample(
             R"({"date":1,"usedPercent":2,"startsSegment":true,"transition":null,"transition":null})"),
         false},
        {"start twice", with_hour(R"({"start":1,"start":1,"used":2,"seconds":2})"), false},
        {"other hour member twice", with_hour(R"({"start":1,"used":2,"seconds":2,"q":0,"q":0})"),
         false},
        {"same names inside a skipped value", R"({"version":2,"series":{},"x":{"a":1,"a":2}})",
         true},
        {"other members at every level",
         file_with(
             series_json(
                 "samples",
                 R"("samples":[{"n":[1,{"date":"x"}],"date":1,"usedPercent":2,"startsSegment":true}])",
                 R"("more":{"provider":[null,true,"s",1e300]})"))
             .insert(1, R"("extra":[[[]]],)"),
         true},
        {"number beyond a double in a skipped member", R"({"version":2,"series":{},"x":[1e400]})",
         false},
        {"other member in an hour", with_hour(R"({"start":1,"used":2,"seconds":2,"z":null})"),
         true},
        {"sequence root", R"([2,{}])", true},
        {"sequence root too short", R"([2])", false},
        {"sequence root too long", R"([2,{},3])", false},
        {"sequence root version with a fraction", R"([2.0,{}])", false},
        {"invalid UTF-8 in a text", "{\"version\":2,\"series\":{\"\xff\":" + series_json() + "}}",
         false},
        {"bad escape", R"({"version":2,"series":{"\q":{}}})", false},
        {"unterminated", R"({"version":2,"series":{})", false},
        {"UTF-8 in a text", file_with(series_json("windowId", "\"windowId\":\"Лимит «5 ч» ✓ 😀\"")),
         true},
        {"UTF-8 in a name", "{\"version\":2,\"series\":{},\"ключ\":\"значение\"}", true},
        {"UTF-8 overlong", "{\"version\":2,\"series\":{},\"\xc0\xaf\":1}", false},
        {"UTF-8 surrogate", "{\"version\":2,\"series\":{},\"\xed\xa0\x80\":1}", false},
        {"UTF-8 past U+10FFFF", "{\"version\":2,\"series\":{},\"\xf4\x90\x80\x80\":1}", false},
        {"UTF-8 cut short", "{\"version\":2,\"series\":{},\"\xe2\x82\":1}", false},
        {"UTF-8 stray continuation", "{\"version\":2,\"series\":{},\"a\x80\":1}", false},
        {"escapes",
         file_with(series_json("windowId", R"("windowId":"\"\\\/\b\f\n\r\t\u00e9\u041B")")), true},
        {"escaped surrogate pair",
         file_with(series_json("windowId", R"("windowId":"\ud83d\ude00")")), true},
        {"escaped high surrogate alone",
         file_with(series_json("windowId", R"("windowId":"\ud83d")")), false},
        {"escaped high surrogate before another escape",
         file_with(series_json("windowId", R"("windowId":"\ud83d\u0041")")), false},
        {"escaped low surrogate alone",
         file_with(series_json("windowId", R"("windowId":"\ude00")")), false},
        {"escape with a bad digit", file_with(series_json("windowId", R"("windowId":"\u12g4")")),
         false},
        {"escape cut short", file_with(series_json("windowId", R"("windowId":"\u12")")), false},
        {"escaped NUL", R"({"version":2,"series":{},"\u0000":1})", true},
        {"NUL after the value", std::string(R"({"version":2,"series":{}})") + '\0' + "GARBAGE",
         false},
        {"NUL at the end", std::string(R"({"version":2,"series":{}})") + '\0', false},
        {"NUL at the start", '\0' + std::string(R"({"version":2,"series":{}})"), false},
        {"NUL between tokens", std::string(R"({"version":2,)") + '\0' + R"("series":{}})", false},
        {"raw NUL in a text", std::string(R"({"version":2,"series":{},"a)") + '\0' + R"(":1})",
         false},
        {"raw control character", "{\"version\":2,\"series\":{},\"\x1f\":1}", false},
        {"a record name written with escapes", R"({"\u0076ersion":2,"series":{}})", true},
        {"a record name twice, once with escapes", R"({"version":2,"v\u0065rsion":2,"series":{}})",
         false},
        {"another name twice, once with escapes", R"({"version":2,"series":{},"é":1,"\u00e9":1})",
         false},
        {"byte order mark", "\xef\xbb\xbf{\"version\":2,\"series\":{}}", true},
        {"byte order mark cut short", "\xef\xbb{\"version\":2,\"series\":{}}", false},
        {"number below the smallest double",
         with_hour(R"({"start":1e-400,"used":-1e-400,"seconds":2})"), true},
        {"128 levels",
         R"({"version":2,"series":{},"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
         true},
        {"129 levels",
         R"({"version":2,"series":{},"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
         false},
        {"129 levels of objects",
         [] {
             // The root object is level 1 and each round opens one more, so 128 rounds reach level
             // 129. The closing braces number 129, the rounds' 128 and the root's own. The text is
             // well formed, which leaves the depth as the reason for refusing it.
             std::string text = R"({"version":2,"series":{})";
             for (int i = 0; i < 128; ++i)
                 text += R"(,"x":{"y":0)";
             return text + std::string(129, '}');
         }(),
         false},
    };
    // Each reader is held to the table and not merely to the other one, so a mistake that both
    // share would still show.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_archive(c.text).has_value(), c.accepted) << c.rule << ": " << c.text;
        EXPECT_EQ(parse_archive_generally(c.text).has_value(), c.accepted) << c.rule;
    }
}

// The fast road must decide exactly as the general parser does, on files in every form their
// texts can take (plain, UTF-8, escaped) and on damaged ones.
TEST(ParseArchive, FastAndGeneralReadersAgreeOnDamagedFiles) {
    // The values are picked so that random damage can land in many kinds of token: a negative
    // integer, fractions, an exponent, a boolean, a null, plain texts and texts with UTF-8 and
    // escapes.
    Archive archive;
    Series series;
    series.provider = "Codex";
    series.windowId = "codex-5h";
    series.accountDigest = std::string(64, 'e');
    series.durationMinutes = -300;
    series.resetsAt = 1766361600.25;
    series.timeZone = "Europe/Berlin";
    series.samples = {{1766361000.123456, 12.5, true, "reset"}, {1766361060.5, 0.0, false, {}}};
    series.hours = {{1766358000.0, 1e-300, 59.999999999999}};
    archive.series["Codex|codex-5h"] = series;
    // The first entry was stored as a copy, so changing `series` from here on makes a second entry
    // and leaves the first with its plain texts. The archive then holds both forms side by side.
    series.windowId = "Лимит «5 ч» 😀 \"q\"\t";
    test::edit_sample(series.samples, 0, [](Sample& s) { s.transition = "сброс"; });
    archive.series[series_key(series.provider, series.windowId)] = series;
    // The white space at the end gives the damage somewhere to land after the root value, where
    // any further token must refuse the file.
    const std::string utf8 = write(archive) + " \n";
    const std::string escaped = nlohmann::json::parse(utf8).dump(-1, ' ', true);
    // Confirms before any damage that both texts stand for the same archive. Otherwise the rounds
    // on the escaped text would start from something already different.
    ASSERT_EQ(write(*parse_archive(escaped)), write(archive));
    // Mostly bytes that mean something to a JSON or UTF-8 reader, so that edits often give nearly
    // valid files and not plain noise. The NUL is added separately because a string built from a
    // character pointer ends at the first NUL.
    const std::string replacements =
        std::string("{}[]\",:0123456789-+.eEtrufalsn \\\x01\xc3"
                    "\xd0\x9b\xe2\x80\xf0\x9f\xed\xa0\xbf\xf4\x90uUdDcCfF") +
        '\0';

    // A fixed seed gives the same damage in every run, so a failure can be repeated. The unsigned
    // arithmetic wraps at 32 bits by definition, without overflow errors.
    std::uint32_t seed = 12345;
    // The comma operator stores the new state first and then returns it shifted. The low bits of
    // such a generator repeat after very few steps (the lowest simply alternates), so they are
    // dropped before callers take a remainder.
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (const std::string& text : {utf8, escaped}) {
        for (int round = 0; round < 5000; ++round) {
            std::string damaged = text;
            // One to three edits are made per round. The count is drawn once in the loop's
            // initialiser, so later draws cannot change it, and each edit works on the result of
            // the one before.
            for (int k = 0, edits = 1 + static_cast<int>(next() % 3); k < edits; ++k) {
                // The remainder needs a text that is not empty, which the refill at the end of
                // each edit keeps true.
                const std::size_t at = next() % damaged.size();
                switch (next() % 3) {
                case 0:
                    damaged[at] = replacements[next() % replacements.size()];
                    break;
                case 1:
                    // Removes one to four bytes. Near the end of the text erase() stops at the
                    // last byte, so the count needs no limit here.
                    damaged.erase(at, 1 + next() % 4);
                    break;
                default:
                    damaged.insert(at, 1, replacements[next() % replacements.size()]);
                }
                // Keeps the size above zero: the next edit takes a remainder by it, and a
                // remainder by zero is undefined.
                if (damaged.empty()) damaged = " ";
            }
            // Agreeing on the verdict alone would not be enough. An edit inside a number, say 12.5
            // turned into 17.5, leaves a valid file with another value, so an accepted text must
            // also serialise to the same bytes from both readers.
            const auto fast = parse_archive(damaged);
            const auto general = parse_archive_generally(damaged);
            ASSERT_EQ(fast.has_value(), general.has_value()) << damaged;
            if (fast) {
                ASSERT_EQ(write(*fast), write(*general)) << damaged;
            }
        }
        // The general library alone would stop at a NUL byte and take the value before it.
        for (std::size_t at = 0; at <= text.size(); ++at) {
            // The outer loop goes up to and including text.size(), so the NUL is also tried after
            // the last byte. There the empty tail makes it the very end of the input, and the
            // other tail puts more text behind it; neither may be taken for a finished file.
            for (const std::string_view tail : {"", "GARBAGE"}) {
                std::string damaged = text;
                damaged.insert(at, 1, '\0');
                damaged.insert(at + 1, tail);
                ASSERT_FALSE(parse_archive(damaged)) << at;
                ASSERT_FALSE(parse_archive_generally(damaged)) << at;
            }
        }
    }
}

// Other names are checked against each other when their object closes, in every object of the
// file; many of them read, and one given twice is found however far apart the two stand.
TEST(ParseArchive, FindsAnOtherNameGivenTwiceAmongMany) {
    // The separator is written before each name, the first included, so the result can be put
    // straight after existing members. Two names with a comma give ,"n0":0,"n1":1.
    const auto names = [](int count, const std::string& separator) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += separator + "\"n" + std::to_string(i) + "\":" + std::to_string(i);
        return text;
    };
    // Each function puts the same extra members into a different kind of object, since each kind
    // is read with its own set of known names. The series entry cuts off the first comma because
    // series_json adds one itself.
    const struct {
        const char* where;
        std::function<std::string(const std::string&)> file;
    } places[] = {
        {"root",
         [](const std::string& extra) { return R"({"version":2,"series":{})" + extra + "}"; }},
        {"series",
         [](const std::string& extra) { return file_with(series_json("", "", extra.substr(1))); }},
        {"sample",
         [](const std::string& extra) {
             return with_sample(R"({"date":1,"usedPercent":2,"startsSegment":true)" + extra + "}");
         }},
        {"hour",
         [](const std::string& extra) {
             return with_hour(R"({"start":1,"used":2,"seconds":2)" + extra + "}");
         }},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.where);
        // The names run from n0 to n99999. Accepting this text first shows that the number of
        // names is no ground for refusal, so the repetition alone decides the checks that follow.
        const std::string many = names(100'000, ",");
        EXPECT_TRUE(parse_archive(place.file(many)));
        EXPECT_TRUE(parse_archive_generally(place.file(many)));
        // Repeats the very first name after the last one, which puts the two as far apart as the
        // object allows.
        const std::string again = many + R"(,"n0":0)";
        EXPECT_FALSE(parse_archive(place.file(again)));
        EXPECT_FALSE(parse_archive_generally(place.file(again)));
        const std::string escaped = many + R"(,"\u006e99999":0)";
        EXPECT_FALSE(parse_archive(place.file(escaped)));
        EXPECT_FALSE(parse_archive_generally(place.file(escaped)));
    }
}

// Nesting past 128 levels refuses the file where it is met, in both readers and at any place;
// a file nested a million levels deep is refused without exhausting the stack or the heap.
TEST(ParseArchive, RefusesADeeplyNestedFile) {
    constexpr std::size_t levels = 1'000'000;
    const std::string arrays = std::string(levels, '[') + std::string(levels, ']');
    // Each level adds five bytes to open and one to close around a single 0, so this text is about
    // six megabytes long.
    std::string objects;
    for (std::size_t i = 0; i < levels; ++i)
        objects += R"({"a":)";
    objects += "0" + std::string(levels, '}');
    // The depth is placed at the root, in a skipped member of the root, of a series and of a
    // sample, and once with no closing bracket at all. Skipped members matter here because their
    // contents still have to be walked through to find their end.
    const std::string texts[] = {
        arrays,
        objects,
        std::string(levels, '['), // never closed
        R"({"version":2,"series":{},"x":)" + arrays + "}",
        R"({"version":2,"series":{},"x":)" + objects + "}",
        file_with(series_json("", "", R"("more":)" + arrays)),
        with_sample(R"({"date":1,"usedPercent":2,"startsSegment":true,"x":)" + objects + "}"),
    };
    for (const std::string& text : texts) {
        // The message shows the first 80 characters, since printing a whole text would put
        // megabytes into the test's output.
        EXPECT_FALSE(parse_archive(text)) << text.substr(0, 80);
        EXPECT_FALSE(parse_archive_generally(text)) << text.substr(0, 80);
    }
    // deserialize_series takes the bare series object, so the nesting goes in as the value of a
    // series key.
    EXPECT_FALSE(deserialize_series(R"({"a":)" + objects + "}"));
}

// The members stand in reverse of the writer's order at every level, with the version after the
// series. A reader therefore cannot depend on having seen the version, or a sample's date, before
// the rest.
TEST(ParseArchive, ReadsEveryMemberInAnyOrder) {
    const auto archive = parse_archive(
        R"({"series":{"Kimi|kimi-week":{"timeZone":"Asia/Kolkata","hours":[{"seconds":60,"used":0.5,"start":3600}],)"
        R"("samples":[{"transition":"reset","startsSegment":true,"usedPercent":12.5,"date":100},)"
        R"({"date":200.25,"usedPercent":13,"startsSegment":false}],"resetsAt":5000,"durationMinutes":-5,)"
        R"("accountDigest":"ab","windowId":"kimi-week","provider":"Kimi"}},"version":2})");
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->series.size(), 1u);
    const Series& s = archive->series.at("Kimi|kimi-week");
    EXPECT_EQ(s.provider, "Kimi");
    EXPECT_EQ(s.windowId, "kimi-week");
    EXPECT_EQ(s.accountDigest, "ab");
    EXPECT_EQ(s.durationMinutes, -5);
    // The file gives 5000 without a fraction, and the member still arrives as a double.
    EXPECT_EQ(s.resetsAt, 5000.0);
    EXPECT_EQ(s.timeZone, "Asia/Kolkata");
    ASSERT_EQ(s.samples.size(), 2u);
    EXPECT_EQ(s.samples[0].date, 100.0);
    EXPECT_EQ(s.samples[0].usedPercent, 12.5);
    EXPECT_TRUE(s.samples[0].startsSegment);
    EXPECT_EQ(s.samples[0].transition, "reset");
    EXPECT_EQ(s.samples[1].date, 200.25);
    EXPECT_FALSE(s.samples[1].startsSegment);
    // The second sample has no transition member at all, and reads the same as one whose
    // transition is null.
    EXPECT_EQ(s.samples[1].transition, std::nullopt);
    ASSERT_EQ(s.hours.size(), 1u);
    EXPECT_EQ(s.hours[0].start, 3600.0);
    EXPECT_EQ(s.hours[0].used, 0.5);
    EXPECT_EQ(s.hours[0].seconds, 60.0);
}

// Series keys are data, unlike the record's member names, which refuse the file when repeated. A
// repeated key replaces the earlier entry. The key "k" also shows that a key need not be built
// from the provider and windowId.
TEST(ParseArchive, LaterSeriesOfTheSameKeyWins) {
    const std::string first = series_json("windowId", R"("windowId":"first")");
    const std::string second = series_json("windowId", R"("windowId":"second")");
    const auto archive =
        parse_archive(R"({"version":2,"series":{"k":)" + first + R"(,"k":)" + second + "}}");
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->series.size(), 1u);
    EXPECT_EQ(archive->series.at("k").windowId, "second");
}

// The argument is what stands under "series" in a file, without the version around it. White space
// on both sides is accepted, and a repeated key again leaves the later entry.
TEST(DeserializeSeries, ReadsTheSeriesObjectAlone) {
    const auto series = deserialize_series(" {\"a\":" + series_json() + ",\"a\":" +
                                           series_json("windowId", R"("windowId":"b")") + "} ");
    ASSERT_TRUE(series);
    ASSERT_EQ(series->size(), 1u);
    EXPECT_EQ(series->at("a").windowId, "b");
    EXPECT_EQ(deserialize_series("{}")->size(), 0u);
    // A whole archive is refused here because "version" would be a series key whose value 2 is no
    // object. The two-element array that parse_archive takes as a root is refused too, as is a
    // second value after the first.
    const std::vector<std::string> refused = {"",
                                              "[]",
                                              "[2,{}]",
                                              R"({"version":2,"series":{}})",
                                              "{\"a\":" + series_json("timeZone") + "}",
                                              "{} {}"};
    for (const std::string& text : refused)
        EXPECT_FALSE(deserialize_series(text)) << text;
}

// Compares whole texts, so that a change in member order, spacing or number form shows at once.
// Whole numbers of double type keep a fraction, 10.0 and not 10, while the version and
// durationMinutes are written as integers.
TEST(SerializeArchive, WritesEveryMemberCompactInFixedOrder) {
    EXPECT_EQ(write(Archive{}), R"({"version":2,"series":{}})");

    Archive archive;
    Series series;
    series.provider = "Codex";
    series.windowId = "codex-5h";
    series.accountDigest = "ab";
    series.samples = {{10.0, 1.5, true, std::nullopt}, {20.0, 2.0, false, "periodChange"}};
    series.hours = {{3600.0, 0.5, 600.0}};
    series.timeZone = "local";
    archive.series["b|x"] = series;
    // The same object is reused for the second entry, so the windowId, accountDigest and timeZone
    // carry over unchanged into the expected text. This entry is stored later but written first,
    // because the entries come out in key order.
    series.provider = "A";
    series.durationMinutes = 300;
    series.resetsAt = 99.5;
    // Clears the working copy alone. The entry stored before must keep its two samples and its
    // hour, as the expected text shows.
    series.samples.clear();
    series.hours.clear();
    archive.series["a|x"] = series;
    EXPECT_EQ(
        write(archive),
        R"({"version":2,"series":{"a|x":{"provider":"A","windowId":"codex-5h","accountDigest":"ab",)"
        R"("durationMinutes":300,"resetsAt":99.5,"samples":[],"hours":[],"timeZone":"local"},)"
        R"("b|x":{"provider":"Codex","windowId":"codex-5h","accountDigest":"ab","durationMinutes":null,)"
        R"("resetsAt":null,"samples":[{"date":10.0,"usedPercent":1.5,"startsSegment":true,"transition":null},)"
        R"({"date":20.0,"usedPercent":2.0,"startsSegment":false,"transition":"periodChange"}],)"
        R"("hours":[{"start":3600.0,"used":0.5,"seconds":600.0}],"timeZone":"local"}}})");
}

// Each member writer adds its own name and value to whatever object the caller has open. Nothing
// checks for a name already written: durationMinutes appears twice here, so keeping names unique
// is up to the caller.
TEST(SerializeArchive, MemberWritersFitIntoAnotherObject) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("id").string(std::string_view("x"));
    serialize_duration_minutes(writer, std::nullopt);
    serialize_samples(writer, {});
    serialize_duration_minutes(writer, -5);
    writer.end_object();
    EXPECT_EQ(out, R"({"id":"x","durationMinutes":null,"samples":[],"durationMinutes":-5})");
    EXPECT_EQ(series_key("Kimi", "kimi-week"), "Kimi|kimi-week");
}

TEST(SerializeArchive, WriteReadWriteIsByteIdentical) {
    // Values whose text is easy to get wrong: the smallest and largest doubles, negative zero, and
    // fractions that need many digits to read back exactly. 9007199254740993 is 2^53 + 1, which no
    // double can hold, so the literal already stands for 9007199254740992.
    const double extremes[] = {5e-324,
                               -0.0,
                               0.1,
                               DBL_MAX,
                               -DBL_MAX,
                               DBL_MIN,
                               1e21,
                               1e-7,
                               9007199254740993.0,
                               1766361234.5678,
                               100.0,
                               1.0 / 3.0};
    Archive archive;
    Series series;
    // The texts hold quotes, a backslash, control characters and non-ASCII letters, so both the
    // escaping and the unescaping take part in the round trip.
    series.provider = "Kimi \"code\"\\";
    series.windowId = "w\n\t\x01 ключ ✓";
    series.accountDigest = std::string(64, 'f');
    series.durationMinutes = std::numeric_limits<std::int64_t>::min();
    series.resetsAt = -0.0;
    series.timeZone = "America/Havana";
    for (double x : extremes) {
        // The dates are neither ordered nor realistic, which the format does not mind. Storing x
        // and -x covers both signs of each value.
        series.samples.push_back({x, -x, x > 1, std::nullopt});
        series.hours.push_back({x, x, -x});
    }
    // An empty transition text is not the same as no transition. It must come back as "" and never
    // as null, which is checked further down.
    test::edit_sample(series.samples, 0, [](Sample& s) { s.transition = ""; });
    test::edit_sample(series.samples, series.samples.size() - 1,
                      [](Sample& s) { s.transition = "someday"; });
    archive.series[series_key(series.provider, series.windowId)] = series;
    // The copy stored above keeps the lowest 64-bit value; this one takes the highest, so both
    // ends of the range make the round trip.
    series.durationMinutes = std::numeric_limits<std::int64_t>::max();
    archive.series["Claude|"] = series;

    const std::string first = write(archive);
    const auto read = parse_archive(first);
    ASSERT_TRUE(read);
    EXPECT_EQ(write(*read), first);
    const Series& back = read->series.at(series_key(series.provider, series.windowId));
    // signbit is needed because -0.0 == 0.0 holds, so an ordinary comparison would not notice a
    // lost sign.
    EXPECT_TRUE(std::signbit(*back.resetsAt));
    EXPECT_EQ(back.samples.front().transition, "");
    EXPECT_EQ(back.samples.back().transition, "someday");
    EXPECT_EQ(back.samples[0].date, 5e-324);
    // Index 3 follows the order of `extremes`, where DBL_MAX is the fourth value.
    EXPECT_EQ(back.hours[3].start, DBL_MAX);
}

// Handed over in parts, the file is the same byte for byte; a part the sink refuses ends the
// writing.
TEST(SerializeArchive, PartsJoinToTheWholeText) {
    Archive archive;
    for (const std::string window : {"a", "b", "c", "d"}) {
        Series series;
        series.provider = "Codex";
        series.windowId = window;
        series.timeZone = "UTC";
        // Most of a megabyte: parts end within a series.
        for (int i = 0; i < 9000; ++i)
            series.samples.push_back({1766361234.5678 + i * 60.123, i % 101 * 0.99, i % 7 == 0,
                                      i % 500 == 3 ? Transition("reset") : Transition()});
        for (int h = 0; h < 2000; ++h)
            series.hours.push_back({1766361600.0 + h * 3600.0, h * 0.0137, 3599.5});
        archive.series[series_key(series.provider, window)] = std::move(series);
    }
    archive.series["Kimi|empty"] = Series{};
    const std::string whole = write(archive);

    std::string written;
    std::size_t parts = 0;
    ArchiveSink sink;
    // The sink takes the text out of the buffer and clears it, and returning true lets the writing
    // go on. Without the clear, the same bytes would be collected again with the next part.
    sink.flush = [&](std::string& out) {
        written += out;
        out.clear();
        ++parts;
        return true;
    };
    std::string out;
    ASSERT_TRUE(serialize_archive(out, archive, sink));
    // Text that no flush has taken is still in `out`, so it has to be added to make the whole.
    EXPECT_EQ(written + out, whole);
    // Guards the comparison above: had the sink never been called, `out` alone would hold the
    // whole text and the test would prove nothing about parts.
    EXPECT_GT(parts, 3u);

    std::size_t calls = 0;
    // The first call returns true (1 < 2) and the second false. The count must then stay at 2,
    // which shows that the writer stops at the refusal and does not offer another part.
    sink.flush = [&](std::string&) { return ++calls < 2; };
    out.clear();
    EXPECT_FALSE(serialize_archive(out, archive, sink));
    EXPECT_EQ(calls, 2u);
}

// Texts other than the recorder's own are held once for the process; each stays itself while
// any sample holds it, whatever else comes and goes, and goes through the file byte for byte.
TEST(Transition, KeepsEveryTextWhileItIsHeld) {
    // Contains near twins of "reset" that differ in case, by a space at the end or by a NUL, and
    // "reset" itself twice, at both ends. The explicit length 6 is needed, since without it the
    // string would end before the NUL.
    const std::vector<std::string> texts = {
        "reset",
        "correction",
        "periodChange",
        "",
        "Reset",
        "reset ",
        std::string("reset\0", 6),
        "сброс",
        "someday",
        "\x01\"\\",
        "reset",
    };
    std::vector<Transition> held(texts.begin(), texts.end());
    // Compares each pair of entries both as transitions and as texts. The two must agree in both
    // directions: equal for the first and last entry, unequal for the near twins.
    const auto expect_held = [&] {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_TRUE(held[i].has_value()) << i;
            EXPECT_EQ(*held[i], texts[i]) << i;
            for (std::size_t j = 0; j < texts.size(); ++j)
                EXPECT_EQ(held[i] == held[j], texts[i] == texts[j]) << i << " " << j;
        }
    };
    expect_held();

    {
        // Entry 7 is a text of its own, not one of the recorder's. It is copied, moved out, put
        // back and assigned to itself, and a self-assignment must not let go of the text it is
        // about to keep. When the block ends the other holders go away, and the check after it
        // shows that the text outlives them.
        const std::vector<Transition> copies = held;
        Transition moved = std::move(held[7]);
        held[7] = moved;
        held[7] = held[7];
        EXPECT_EQ(copies[7], held[7]);
    }
    expect_held();

    // A text no one holds any more gives its place to another.
    Transition dropped = "однажды";
    // The last holder lets go, after which the value must compare as having no transition.
    dropped.reset();
    EXPECT_FALSE(dropped);
    EXPECT_EQ(dropped, std::nullopt);
    const Transition other = "другой";
    EXPECT_EQ(*other, "другой");
    // Makes the dropped text anew while another one is held. Both must read correctly, even if the
    // second took over the place of the first.
    EXPECT_EQ(*Transition("однажды"), "однажды");
    expect_held();

    Archive archive;
    Series series;
    for (std::size_t i = 0; i < texts.size(); ++i)
        series.samples.push_back({static_cast<double>(i), 1.0, false, held[i]});
    // One sample without a transition stands beside the one with the empty text, so the two have
    // to stay distinct through the file.
    series.samples.push_back({99.0, 1.0, false, std::nullopt});
    archive.series["Codex|w"] = series;
    const std::string first = write(archive);
    // The NUL has to be written as an escape. A writer that treated the text as NUL-terminated
    // would give "reset" here, and that would read back as a different transition.
    EXPECT_NE(first.find(R"("transition":"reset\u0000")"), std::string::npos);
    const auto read = parse_archive(first);
    ASSERT_TRUE(read);
    EXPECT_EQ(write(*read), first);
    const auto& back = read->series.at("Codex|w").samples;
    ASSERT_EQ(back.size(), texts.size() + 1);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(back[i].transition, held[i]) << i;
    EXPECT_FALSE(back.back().transition);
}

// Reading and writing an archive is not a copy of its file: a member unknown to the format is
// lost, and an absent optional one reappears as null in its fixed place.
TEST(SerializeArchive, OtherMembersAreDroppedAndMissingOptionalsWrittenAsNull) {
    const auto read =
        parse_archive(file_with(series_json("durationMinutes", "", R"("x":{"y":1})")));
    ASSERT_TRUE(read);
    const std::string out = write(*read);
    EXPECT_EQ(out.find("\"x\""), std::string::npos);
    EXPECT_NE(out.find(R"("durationMinutes":null,"resetsAt":1000.5)"), std::string::npos);
}

TEST(ParseArchive, ReadsATextOfTheFullFileLimit) {
    // A small valid file is filled up with spaces to 67,108,864 bytes, which is 64 x 1024 x 1024.
    // White space after the root value is allowed, so the size is all that this tests.
    std::string text = R"({"version":2,"series":{}})";
    text.resize(67'108'864, ' ');
    EXPECT_TRUE(parse_archive(text));
}

// The refused file is moved and not copied: its content ends up under the ".bad" name in place of
// an older one, and nothing is left under the original name.
TEST(PreserveRefusedHistory, KeepsTheRefusedFileBesideIt) {
    test::TempDir dir;
    const std::string path = dir.file("usage-history-v2.json");
    test::write_file(path, "{corrupt");
    test::write_file(path + ".bad", "older");
    ASSERT_TRUE(preserve_refused_history(path));
    EXPECT_EQ(test::read_file(path + ".bad"), "{corrupt");
    EXPECT_FALSE(std::filesystem::exists(path));

    // Nothing left to keep is no failure.
    EXPECT_TRUE(preserve_refused_history(path));
    // The second call found no file to move and must not have touched the content kept by the
    // first.
    EXPECT_EQ(test::read_file(path + ".bad"), "{corrupt");

    // A ".bad" that cannot be replaced leaves the file where it is.
    test::write_file(path, "{again");
    // Puts a directory with something inside it where the kept file should go, so that it cannot
    // be replaced by a file. The call must then report an error with a text and leave the original
    // readable.
    std::filesystem::remove(path + ".bad");
    test::make_dirs(path + ".bad/inside");
    const auto kept = preserve_refused_history(path);
    ASSERT_FALSE(kept);
    EXPECT_FALSE(kept.error().empty());
    EXPECT_EQ(test::read_file(path), "{again");
}

// --- the samples' runs ---------------------------------------------------------------------

bool identical(const Sample& a, const Sample& b) {
    // Numbers are compared by their bits because == would call a NaN different from itself and
    // -0.0 the same as 0.0. The samples used below contain both.
    return std::bit_cast<std::uint64_t>(a.date) == std::bit_cast<std::uint64_t>(b.date) &&
           std::bit_cast<std::uint64_t>(a.usedPercent) ==
               std::bit_cast<std::uint64_t>(b.usedPercent) &&
           a.startsSegment == b.startsSegment && a.transition == b.transition;
}

// The size check has to come first: std::equal with three iterators walks as far as `a` goes and
// would read past the end of a shorter `b`.
template <class Samples> bool same_list(const Samples& a, const std::vector<Sample>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), identical);
}

// The plain rule: consecutive samples of one clock hour of their dates make a run.
std::vector<std::vector<Sample>> cut_by_hour(const std::vector<Sample>& samples) {
    // A sample is compared with its direct predecessor alone, so an hour that comes back later
    // starts a second run. A new run receives its sample at once, which means back() never meets
    // an empty one.
    std::vector<std::vector<Sample>> runs;
    for (const Sample& sample : samples) {
        if (runs.empty() || hour_of(runs.back().back().date) != hour_of(sample.date))
            runs.emplace_back();
        runs.back().push_back(sample);
    }
    return runs;
}

// Checks `runs` holds `expected`, cut by the plain rule, through every way of reading it.
void expect_runs(const SampleRuns& runs, const std::vector<Sample>& expected) {
    // A failed ASSERT leaves this helper but not the calling test. The two count checks still need
    // to be ASSERTs, because the indexing further down relies on them.
    ASSERT_EQ(runs.size(), expected.size());
    EXPECT_EQ(runs.empty(), expected.empty());
    const auto cut = cut_by_hour(expected);
    ASSERT_EQ(runs.run_count(), cut.size());
    for (std::size_t r = 0; r < cut.size(); ++r)
        EXPECT_TRUE(same_list(runs.run(r), cut[r])) << "run " << r;
    EXPECT_TRUE(same_list(runs.to_vector(), expected));
    std::vector<Sample> walked(runs.begin(), runs.end());
    EXPECT_TRUE(same_list(walked, expected));
    std::vector<Sample> backwards;
    // Walks from end() to begin() by decrementing, which has to step from the first sample of one
    // run to the last sample of the run before it.
    for (auto at = runs.end(); at != runs.begin();)
        backwards.push_back(*--at);
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_TRUE(same_list(backwards, expected));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(identical(runs[i], expected[i])) << "sample " << i;
    if (!expected.empty()) {
        EXPECT_TRUE(identical(runs.front(), expected.front()));
        EXPECT_TRUE(identical(runs.back(), expected.back()));
    }
}

// 1766361600 is 490656 x 3600, so offsets from 0 up to but not including 3600 stay within one
// clock hour.
constexpr double h0 = 1766361600.0; // a whole hour

// Three runs of hours h0 to h0 + 2, the non-finite dates as one more, and h0 again out of
// order; values that only bits tell apart.
std::vector<Sample> awkward_runs() {
    // The eleven samples make five runs of 3, 2, 1, 3 and 2 samples; the cases below count on
    // these sizes and indices. The NaN at index 2 is a percent, so that sample still belongs to
    // its hour, while indices 6 to 8 have non-finite dates and share a run.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    return {{h0 + 10, 1.0, true, "reset"},
            {h0 + 20, -0.0, false, {}},
            {h0 + 3599.5, nan, false, {}},
            {h0 + 3600, 2.0, true, {}},
            {h0 + 3700, 0.0, false, "вручную"},
            {h0 + 7300, 3.0, false, {}},
            {nan, 4.0, true, {}},
            {inf, 5.0, false, {}},
            {-inf, 6.0, false, {}},
            {h0 + 100, 7.0, true, "correction"},
            {h0 + 110, 8.0, false, {}}};
}

// Each change is made to the runs and to a plain list of the same samples, with or without
// other holders of the runs (the pieces of a snapshot, a copy of the series): the runs then
// hold what the list holds, cut as the plain rule cuts it, and every holder still reads what
// it was handed.
TEST(SampleRuns, ChangesKeepTheCutAndLeaveHoldersAlone) {
    using Change = std::function<void(SampleRuns&, std::vector<Sample>&)>;
    // Each factory returns a function that captures its arguments by value, because it is called
    // after the factory has returned and runs twice, once unshared and once shared.
    const auto append = [](Sample sample) -> Change {
        return [=](SampleRuns& runs, std::vector<Sample>& list) {
            runs.push_back(sample);
            list.push_back(sample);
        };
    };
    const auto drop = [](std::size_t count) -> Change {
        return [=](SampleRuns& runs, std::vector<Sample>& list) {
            runs.drop_front(count);
            // drop_front accepts a count beyond the size and then empties the runs. The plain list
            // needs the limit, since an iterator past its end would be undefined.
            list.erase(list.begin(),
                       list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
        };
    };
    const auto replace = [](std::size_t index, Sample sample) -> Change {
        return [=](SampleRuns& runs, std::vector<Sample>& list) {
            runs.replace(index, sample);
            list[index] = sample;
        };
    };
    // The kept counts are lower bounds, checked by the address of the runs. A count of 0 does not
    // demand that runs are rebuilt; it just leaves it open which ones stay.
    struct Case {
        const char* name;
        std::vector<Sample> start;
        Change change;
        // How many of the runs the change leaves as they were, from the oldest and the newest.
        std::size_t older_runs_kept;
        std::size_t newer_runs_kept = 0;
    };
    const auto replace_front = [](std::size_t count, std::vector<Sample> samples) -> Change {
        return [=](SampleRuns& runs, std::vector<Sample>& list) {
            runs.replace_front(count, samples);
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
            list.insert(list.begin(), samples.begin(), samples.end());
        };
    };
    const std::vector<Sample> one_run = {{h0 + 1, 1.0, true, {}}, {h0 + 2, 2.0, false, {}}};
    // Two traces: replacing index 2 by h0 + 3600 moves the first run's last sample into the next
    // hour, so sizes 3 and 2 become 2 and 3. Replacing index 7 by a finite date splits the
    // non-finite run into three, as its neighbours on both sides stay non-finite, and gives seven
    // runs in place of five.
    const std::vector<Case> cases = {
        {"append into the newest run", awkward_runs(), append({h0 + 120, 9.0, false, {}}), 4},
        {"append a new hour", awkward_runs(), append({h0 + 3600 * 5, 9.0, false, "reset"}), 5},
        {"append a non-finite date", awkward_runs(), append({std::nan(""), 9.0, false, {}}), 5},
        {"append to nothing", {}, append({h0, 1.0, true, {}}), 0},
        {"append into the only run", one_run, append({h0 + 3, 3.0, false, {}}), 0},
        {"drop inside the oldest run", awkward_runs(), drop(2), 0},
        {"drop the oldest run whole", awkward_runs(), drop(3), 0},
        {"drop across a run border", awkward_runs(), drop(4), 0},
        {"drop all but one", awkward_runs(), drop(10), 0},
        {"drop everything", awkward_runs(), drop(11), 0},
        {"drop more than everything", awkward_runs(), drop(40), 0},
        {"drop nothing", awkward_runs(), drop(0), 5},
        {"clear", awkward_runs(),
         [](SampleRuns& runs, std::vector<Sample>& list) {
             runs.clear();
             list.clear();
         },
         0},
        {"replace within its hour", awkward_runs(), replace(4, {h0 + 3601, 2.5, true, {}}), 1},
        {"replace into the next hour, joining two runs", awkward_runs(),
         replace(2, {h0 + 3600, 1.5, false, {}}), 0},
        {"replace a non-finite date by a finite one", awkward_runs(),
         replace(7, {h0 + 7400, 1.5, false, {}}), 0},
        {"oldest replaced, cutting into a run", awkward_runs(),
         replace_front(4, {{h0 + 5, 1.0, true, {}}, {h0 + 6, 2.0, false, {}}}), 0, 3},
        {"oldest replaced up to a run of another hour", awkward_runs(),
         replace_front(3, {{h0 + 3000, 1.0, true, {}}}), 0, 4},
        {"oldest replaced by samples of the next run's hour", awkward_runs(),
         replace_front(3, {{h0 + 3650, 1.0, true, {}}}), 0, 3},
        {"oldest replaced by nothing", awkward_runs(), replace_front(2, {}), 0, 4},
        {"all replaced", awkward_runs(), replace_front(11, {{h0 + 120, 9.0, false, {}}}), 0},
        {"nothing replaced", awkward_runs(), replace_front(0, {}), 5, 5},
        {"rebuilt thinned, as the history thins", awkward_runs(),
         [](SampleRuns& runs, std::vector<Sample>& list) {
             std::vector<Sample> thinned;
             for (std::size_t i = 0; i < list.size(); i += 2)
                 thinned.push_back(list[i]);
             list = thinned;
             runs.assign(std::move(thinned));
         },
         0},
        {"finite dates dropped", awkward_runs(),
         [](SampleRuns& runs, std::vector<Sample>& list) {
             const auto finite = [](const Sample& s) { return std::isfinite(s.date); };
             // Eight of the eleven dates are finite. What remains is the single run of NaN and the
             // two infinities.
             EXPECT_EQ(runs.erase_if(finite), 8u);
             std::erase_if(list, finite);
         },
         0},
        {"nothing to erase", awkward_runs(),
         [](SampleRuns& runs, std::vector<Sample>&) {
             // No sample has the date 1.0, though one has that percent. With nothing erased, all
             // five runs must stay where they are in memory.
             EXPECT_EQ(runs.erase_if([](const Sample& s) { return s.date == 1.0; }), 0u);
         },
         5},
    };
    for (const auto& c : cases) {
        for (const bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? ", shared" : ", not shared"));
            SampleRuns runs = c.start;
            expect_runs(runs, c.start);
            // `handed` holds the runs themselves, while `seen` holds independent copies of their
            // samples from before the change. Comparing the two afterwards shows whether the
            // change wrote into storage that someone else was reading.
            std::vector<SampleRuns::Run> handed;
            std::vector<std::vector<Sample>> seen;
            std::optional<SampleRuns> copy;
            if (shared) {
                for (std::size_t r = 0; r < runs.run_count(); ++r) {
                    handed.push_back(runs.share(r));
                    seen.push_back(handed.back()->to_vector());
                }
                copy = runs;
            }
            // The addresses are noted before the change, to tell a run that was left alone from
            // one rebuilt with equal samples.
            std::vector<const SampleRun*> before;
            for (std::size_t r = 0; r < runs.run_count(); ++r)
                before.push_back(&runs.run(r));

            std::vector<Sample> list = c.start;
            c.change(runs, list);
            expect_runs(runs, list);
            for (std::size_t r = 0; r < c.older_runs_kept; ++r)
                EXPECT_EQ(&runs.run(r), before[r]) << "older run " << r << " made anew";
            for (std::size_t r = 1; r <= c.newer_runs_kept; ++r)
                EXPECT_EQ(&runs.run(runs.run_count() - r), before[before.size() - r])
                    << "newer run " << r << " made anew";
            for (std::size_t r = 0; r < handed.size(); ++r)
                EXPECT_TRUE(same_list(*handed[r], seen[r])) << "handed run " << r;
            if (copy) expect_runs(*copy, c.start);
        }
    }
}

// The newest run grows where it lies while nobody else holds it, and is copied first (it alone)
// once somebody does; copies of the runs hold the same storage.
TEST(SampleRuns, OnlyAHeldNewestRunIsCopiedToGrow) {
    // The newest run starts with 2 samples and grows to 3 in place. After share() the next append
    // must go to a copy, so the holder stays at 3 while the runs have 4. The following append
    // makes 5 in that copy without moving it, since nobody else holds it.
    SampleRuns runs = awkward_runs();
    const SampleRun* newest = &runs.run(runs.run_count() - 1);
    runs.push_back({h0 + 120, 9.0, false, {}});
    EXPECT_EQ(&runs.run(runs.run_count() - 1), newest);

    const SampleRuns::Run held = runs.share(runs.run_count() - 1);
    EXPECT_EQ(held.get(), newest);
    runs.push_back({h0 + 130, 9.5, false, {}});
    EXPECT_NE(&runs.run(runs.run_count() - 1), newest);
    EXPECT_EQ(held->size(), 3u);
    newest = &runs.run(runs.run_count() - 1);
    runs.push_back({h0 + 140, 9.75, false, {}});
    EXPECT_EQ(&runs.run(runs.run_count() - 1), newest) << "the copy is nobody else's";

    // Copying the runs copies no samples: both sides have the same run addresses. The next append
    // then gives this side a newest run of 6, and the copy keeps its 5.
    const SampleRuns copy = runs;
    for (std::size_t r = 0; r < runs.run_count(); ++r)
        EXPECT_EQ(&copy.run(r), &runs.run(r));
    runs.push_back({h0 + 150, 10.0, false, {}});
    EXPECT_EQ(copy.run(copy.run_count() - 1).size(), 5u);
    EXPECT_EQ(runs.run(runs.run_count() - 1).size(), 6u);

    SampleRuns moved = std::move(runs);
    // The moved-from runs are expected to be empty, which is more than the language promises for a
    // moved-from object in general. The total is the 11 samples at the start plus the 4 appended.
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(moved.size(), awkward_runs().size() + 4);
}

// An archive of one series holding `samples`.
Archive one_series(const std::vector<Sample>& samples) {
    Archive archive;
    Series& series = archive.series["Codex|w"];
    series.provider = "Codex";
    series.windowId = "w";
    series.accountDigest = std::string(64, 'a');
    series.timeZone = "UTC";
    series.samples = samples;
    return archive;
}

// A series read from its file holds the cut the runs make of its samples (those a file can
// hold: no date or value that is not finite).
TEST(SampleRuns, ReadFromTheFileInRuns) {
    std::vector<Sample> samples = awkward_runs();
    std::erase_if(samples, [](const Sample& s) {
        return !std::isfinite(s.date) || !std::isfinite(s.usedPercent);
    });
    // Three samples have a non-finite date and one more has a NaN percent, so 7 of the 11 remain.
    // JSON has no number for any of these values.
    ASSERT_EQ(samples.size(), 7u);
    const std::string text = write(one_series(samples));
    for (const auto& read : {parse_archive(text), parse_archive_generally(text)}) {
        ASSERT_TRUE(read);
        expect_runs(read->series.at("Codex|w").samples, samples);
        EXPECT_EQ(write(*read), text);
    }
}

// Runs no longer growing are packed only where every sample reads back bit for bit: whichever
// way a run was made, it reads back exactly the samples it was given, hostile ones included, and
// samples as a real clock and a service give them take the packed form.
TEST(SampleRuns, PackedOnlyWhereEverySampleReadsBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Ten minutes into the hour, so that the cases can go up to a minute back or some fifteen
    // minutes ahead and stay in one run.
    const double t = h0 + 600.0;
    // A minute apart, as the wall clock gives them: seconds plus nanoseconds; percents as a
    // service's text reads, in hundredths.
    const auto clocked = [](double hour, int count, int hundredths, int step) {
        // With 60 samples the last falls in minute 59, less than a second after it, so the list
        // stays within its hour. The percents are whole hundredths divided by 100: 300 with a step
        // of 10 gives 3.0, 3.1, 3.2 and so on.
        std::vector<Sample> list;
        for (int i = 0; i < count; ++i) {
            const auto ns = static_cast<double>((i * 7'919'993 + 123'456'789) % 1'000'000'000);
            list.push_back(
                {hour + 60.0 * i + ns / 1e9, (hundredths + step * i) / 100.0, i == 0, {}});
        }
        return list;
    };
    // A plain first sample followed by the one under test, so that the name of a case points at
    // the second date or percent.
    const auto one = [&](double date, double percent) {
        return std::vector<Sample>{{t, 5.0, true, {}}, {date, percent, false, {}}};
    };
    // A minute apart, scattered within a second after it as a user's clock gives them, with a
    // pause in the middle: the pace is off the clock's by more than the scatter.
    const auto paused = [](double hour, int hundredths, int step) {
        // From index 20 on the minutes are shifted by 9, so ten minutes lie between samples 19 and
        // 20, and the last sample falls in minute 58 of the same hour.
        std::vector<Sample> list;
        for (int i = 0; i < 50; ++i) {
            const double minute = 60.0 * (i < 20 ? i : i + 9);
            // The LL suffix makes the product 64 bits wide; in 32 bits it would overflow from i =
            // 5 on (2,400,000,085). The remainder keeps the scatter below 0.9 seconds.
            const auto ns = static_cast<double>((i * 480'000'017LL + 37) % 900'000'000);
            list.push_back({hour + minute + ns / 1e9, (hundredths + step * i) / 100.0, i == 20,
                            i == 20 ? Transition("correction") : Transition()});
        }
        return list;
    };
    // Samples of 57 bits and more: only past the dates' range of hours can a run's dates lie far
    // enough from its pace. Every other sample's date 2^23 s (2^45 steps) on, against a pace of
    // 2^44 steps: every odd one 2^44 below it, zigzagged in 45 bits; the percents in 9 from 1.0
    // up to 6.11 and in 10 beyond; a segment's start and a transition in 3 more. Nine of them,
    // so that one ends on a byte's last bit.
    const auto at_widest = [](double highest) {
        // At 2^75 neighbouring doubles lie 2^23 apart, so the integer division i / 2 walks along
        // neighbours and uses nearly all of them twice. In hundredths the percents start at 100:
        // up to 611 the span is 511, which fits 9 bits, and 612 makes it 512, which needs 10.
        std::vector<Sample> list;
        for (int i = 0; i < 9; ++i)
            list.push_back({0x1p75 + 0x1p23 * (i / 2), i == 1 ? highest : 1.0 + i / 4.0, i == 0,
                            i == 5 ? Transition("periodChange") : Transition()});
        return list;
    };
    const double y2003 = 1'050'000'000.0; // below 2^30: there a date has a bit of 2^-23 s
    // Above 2^31 (2,147,483,648), so seconds no longer fit a signed 32-bit number. The case using
    // it rounds down to a whole hour to keep its 30 samples in one run.
    const double y2040 = 2'210'000'000.0;
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        // An empty value leaves the choice of form open. The samples are still compared bit for
        // bit, so such a case fails if a value changes, whichever form was taken.
        std::optional<bool> packed; // none: the check decides
    };
    // The refusals mark what the packed form cannot give back exactly: percents off the hundredths
    // or outside -327.68 to 327.67, -0.0, non-finite values, a transition text of its own, and a
    // date before the run's first one. Later dates may go back as long as they stay after the
    // first. A step is 2^-22 seconds, so a date 2^-23 off falls between two steps, while
    // 0.123456789 may or may not after rounding, hence its open verdict.
    const std::vector<Case> cases = {
        {"a clock's dates, percents in tenths", clocked(h0, 60, 300, 10), true},
        {"a clock's dates, percents in hundredths", clocked(h0, 60, 9750, 1), true},
        {"the same date again", one(t, 5.0), true},
        {"a date a nanosecond on", one(t + 0.123456789, 6.0), true},
        {"dates of 2040", clocked(std::floor(y2040 / 3600) * 3600, 30, 100, 50), true},
        {"whole seconds of 2003", {{y2003, 1.0, true, {}}, {y2003 + 60, 1.5, false, {}}}, true},
        {"a bit finer than a step, in 2003",
         {{y2003, 1.0, false, {}}, {y2003 + 0x1p-23, 1.0, false, {}}},
         false},
        {"a nanosecond fraction in 2003",
         {{y2003, 1.0, false, {}}, {y2003 + 0.123456789, 1.0, false, {}}},
         std::nullopt},
        {"dates out of order", one(t - 1.0, 5.0), false},
        {"a date NaN", {{nan, 1.0, false, {}}, {nan, 2.0, false, {}}}, false},
        {"dates infinite", {{inf, 1.0, false, {}}}, false},
        {"dates minus infinity", {{-inf, 1.0, false, {}}}, false},
        {"a date -0", {{-0.0, 1.0, false, {}}}, false},
        {"the smallest date", {{5e-324, 1.0, false, {}}, {1.0, 1.0, false, {}}}, std::nullopt},
        {"dates too far apart for a run",
         {{1e300, 1.0, false, {}}, {2e300, 1.0, false, {}}},
         false},
        {"a percent -0", one(t + 1, -0.0), false},
        {"a percent NaN", one(t + 1, nan), false},
        {"a percent infinite", one(t + 1, inf), false},
        {"a percent minus infinity", one(t + 1, -inf), false},
        {"a third", one(t + 1, 33.333333333333336), false},
        {"the smallest percent", one(t + 1, 5e-324), false},
        {"the highest hundredths", one(t + 1, 327.67), std::nullopt},
        {"past the highest hundredths", one(t + 1, 327.68), false},
        {"the lowest hundredths", one(t + 1, -327.68), std::nullopt},
        {"past the lowest hundredths", one(t + 1, -327.69), false},
        {"a thousandth", one(t + 1, 12.345), false},
        {"the recorder's own transitions, with and without a segment's start",
         {{t, 1.0, true, "reset"},
          {t + 60, 2.0, false, {}},
          {t + 120, 0.0, false, "reset"},
          {t + 180, 3.0, true, "correction"},
          {t + 240, 100.0, false, "periodChange"},
          {t + 300, 100.0, true, {}}},
         true},
        {"a text of its own", {{t, 1.0, true, {}}, {t + 60, 2.0, false, "вручную"}}, false},
        // The narrow form's own edges: dates off their run's pace either way, and each field as
        // wide as its run needs, none at all included.
        {"a clock's dates with a pause, percents falling", paused(h0, 9000, -7), true},
        {"an uneven pace",
         {{t, 1.0, true, {}},
          {t + 1.5, 1.0, false, {}},
          {t + 70.25, 1.0, false, {}},
          {t + 75, 1.0, false, {}},
          {t + 900.123, 1.0, false, {}}},
         true},
        {"a clock set back, still after the first date",
         {{t, 1.0, false, {}}, {t + 120, 2.0, false, {}}, {t + 60, 3.0, false, {}}},
         true},
        {"a date before the first one, after others",
         {{t, 1.0, false, {}}, {t + 60, 2.0, false, {}}, {t - 1, 3.0, false, {}}},
         false},
        {"the last date before the first one",
         {{t, 1.0, false, {}},
          {t + 60, 2.0, false, {}},
          {t + 120, 3.0, false, {}},
          {t - 60, 4.0, false, {}}},
         false},
        {"a pace of zero",
         {{t, 1.0, true, "reset"}, {t, 0.5, false, {}}, {t, 0.75, false, {}}},
         true},
        {"the same sample over and over, in no bit at all",
         {{t, 2.5, false, {}}, {t, 2.5, false, {}}, {t, 2.5, false, {}}},
         true},
        {"one sample", {{t + 0.123456789, 42.0, false, {}}}, true},
        {"one sample starting a segment, with a transition",
         {{t, 0.0, true, "periodChange"}},
         true},
        {"one sample -0", {{t, -0.0, false, {}}}, false},
        {"the lowest and the highest hundredths in one run",
         {{t, -327.68, false, {}}, {t + 60, 327.67, false, {}}, {t + 120, 0.0, false, {}}},
         true},
        {"widths at the 57-bit edge", at_widest(6.11), true},
        {"widths a bit past the 57-bit edge", at_widest(6.12), false},
    };
    // Lies in an hour that none of the cases uses, so appending it ends the run under test and
    // starts a new one.
    const Sample next_hour{h0 + 3600 * 5, 1.0, false, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below look at run(0) alone, which stands for the whole case provided its
        // samples make exactly one run.
        ASSERT_EQ(cut_by_hour(c.samples).size(), 1u);
        const auto expect_form = [&](const SampleRun& run) {
            if (c.packed) {
                EXPECT_EQ(run.packed(), *c.packed);
            }
        };
        {
            // Samples handed over as a list are packed straight away where they can be, even
            // though their run is also the newest.
            SCOPED_TRACE("made at once");
            const SampleRuns runs = c.samples;
            expect_runs(runs, c.samples);
            expect_form(runs.run(0));
        }
        // Growing sample by sample is a separate way to the packed form: the run stays open while
        // it is the newest and is packed when a newer hour arrives.
        for (const bool held : {false, true}) {
            SCOPED_TRACE(held ? "grown while held, then a newer hour" : "grown, then a newer hour");
            SampleRuns runs;
            for (const Sample& sample : c.samples)
                runs.push_back(sample);
            // Still open, whatever the case expects later. Packing at each append would mean
            // unpacking again for the next one.
            EXPECT_FALSE(runs.run(0).packed());
            const SampleRuns::Run holder = held ? runs.share(0) : nullptr;
            runs.push_back(next_hour);
            std::vector<Sample> list = c.samples;
            list.push_back(next_hour);
            expect_runs(runs, list);
            expect_form(runs.run(0));
            // Packing must not alter a run that someone holds. The holder keeps the open form with
            // its samples, and the packed run takes its place in the list as a new object; where
            // the samples cannot be packed, both still point to the same run.
            if (holder) {
                EXPECT_TRUE(same_list(*holder, c.samples));
                EXPECT_FALSE(holder->packed());
                EXPECT_EQ(holder.get() == &runs.run(0), !runs.run(0).packed());
            }
        }
        {
            // Here the run may already be packed when another sample of its hour arrives. It has
            // to take the sample without losing any bit of the earlier ones; the resulting form is
            // left unchecked. Repeating the last sample guarantees the same hour for any case.
            SCOPED_TRACE("made at once, then grown in its hour");
            SampleRuns runs = c.samples;
            const Sample later = c.samples.back();
            runs.push_back(later);
            std::vector<Sample> list = c.samples;
            list.push_back(later);
            expect_runs(runs, list);
        }
        const bool finite = std::ranges::all_of(c.samples, [](const Sample& s) {
            return std::isfinite(s.date) && std::isfinite(s.usedPercent);
        });
        // Cases with a NaN or an infinity stop here, since the file cannot hold them. The others
        // must come out of both readers with the same samples, the same form as when made at once,
        // and the same text when written again.
        if (finite) {
            SCOPED_TRACE("read from the file");
            const std::string text = write(one_series(c.samples));
            for (const auto& read : {parse_archive(text), parse_archive_generally(text)}) {
                ASSERT_TRUE(read);
                expect_runs(read->series.at("Codex|w").samples, c.samples);
                expect_form(read->series.at("Codex|w").samples.run(0));
                EXPECT_EQ(write(*read), text);
            }
        }
    }
}

} // namespace
} // namespace vornatil
