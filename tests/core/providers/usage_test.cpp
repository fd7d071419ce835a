/*
 * Checks how loosely typed provider answers become usage data and how that data is written out.
 * The JSON readers take pointers, and a null pointer, as member() gives for a missing key, reads
 * as no value, so the calls can be chained. make_usage() then accepts or refuses a set of windows,
 * sort_windows_by_remaining() orders them in place, and two functions print them with different
 * key orders. The locale test changes state of the whole process and puts it back before it ends.
 */
#include "core/providers/usage.hpp"

#include "core/json/writer.hpp"
#include "tests/support/test_env.hpp"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vornatil {
namespace {

using json = nlohmann::json;

std::optional<double> number_of(const json& value) {
    return json_number(&value);
}
std::optional<double> timestamp_of(const json& value) {
    return json_timestamp(&value);
}

TEST(AllProviders, ListsTheFiveInOrder) {
    EXPECT_EQ(all_providers(),
              (std::vector<std::string>{"Codex", "Cursor", "Claude", "Kimi", "Antigravity"}));
}

TEST(JsonNumber, ReadsNumbersAndWholeNumericTexts) {
    // A text counts only if all of it is a number, so a space on either side refuses it. The
    // exponent alone does not decide overflow: 0.01e311 is 1e309 and too large, while 0.001e311 is
    // 1e308 and fits. Likewise 0.0001e-320 is 1e-324, less than half of the smallest double, and
    // rounds to zero, while 5e-324 is kept.
    const struct {
        json value;
        std::optional<double> expected;
    } cases[] = {
        {42, 42.0},
        {-7, -7.0},
        {18446744073709551615u, 18446744073709551615.0},
        {12.5, 12.5},
        {"42", 42.0},
        {"12.5", 12.5},
        {"-0.25", -0.25},
        {"+3", 3.0},
        {"1e3", 1000.0},
        {"2.5E-1", 0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"", std::nullopt},
        {"12,5", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"0x10", std::nullopt},
        {"1e", std::nullopt},
        {"1e400", std::nullopt},
        {"0.01e311", std::nullopt},
        {"1e99999999999999999999999", std::nullopt},
        // Too small for a double reads as zero; only overflow gives nothing.
        {"1e-400", 0.0},
        {"-1e-400", 0.0},
        {"0.0001e-320", 0.0},
        {"123456e-500", 0.0},
        {"1e-99999999999999999999999", 0.0},
        {"0.001e311", 1e308},
        {"5e-324", 5e-324},
        {"--1", std::nullopt},
        {".", std::nullopt},
        {"4 2", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object({{"a", 1}}), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    // dump() writes NaN and infinity as null, so a failure in those rows shows null as the value.
    for (const auto& c : cases)
        EXPECT_EQ(number_of(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(json_number(nullptr), std::nullopt);
}

TEST(JsonNumber, IgnoresTheDecimalCommaOfTheLocale) {
    // The Russian locale writes "12,5"; build it locally, since few machines ship it.
    test::TempDir dir;
    const auto built = test::run_process(
        {"/usr/bin/localedef", "-i", "ru_RU", "-f", "UTF-8", dir.file("ru_RU.UTF-8")});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    // LOCPATH has to be set before setlocale(), which looks there for the locale just built.
    test::ScopedEnv locpath("LOCPATH", dir.path());
    ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr);
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    const json text = "12.5";
    // A reader that follows the locale, as strtod() does, would stop at the dot and give 12, and
    // would take "12,5" as 12.5. Both readings are stored and checked only after the C locale is
    // back, since setlocale() affects the whole process.
    const auto read = json_number(&text);
    const json comma = "12,5";
    const auto read_comma = json_number(&comma);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(read, 12.5);
    EXPECT_EQ(read_comma, std::nullopt);
}

TEST(JsonText, TrimsUnicodeWhiteSpace) {
    // A text with nothing left after trimming gives no value and not an empty one, and numbers or
    // booleans are not turned into text.
    const struct {
        json value;
        std::optional<std::string> expected;
    } cases[] = {
        {"  Pro  ", "Pro"},
        {"\t\nmax\r\n", "max"},
        {"\u00a0\u3000Все запросы\u2003", "Все запросы"},
        {"a b", "a b"},
        {"   ", std::nullopt},
        {"\u2028\u00a0", std::nullopt},
        {"", std::nullopt},
        {"\u200bzero", "\u200bzero"}, // zero width space is no white space
        {5, std::nullopt},
        {nullptr, std::nullopt},
        {false, std::nullopt},
        {json::array({"a"}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_text(&c.value), c.expected) << c.value.dump();
    EXPECT_EQ(json_text(nullptr), std::nullopt);
}

TEST(JsonTimestamp, ReadsSecondsMillisecondsAndDateTimes) {
    // Numbers up to 1e10 are seconds and larger ones milliseconds: 1e10 stays as it is, while
    // 10000000001 is divided by 1000 to 10000000.001. Numeric texts follow the same rule. A date
    // and time needs seconds and a zone, either Z or an offset with a colon, and the offset is
    // subtracted: 14:30 at +02:30 is 12:00 UTC. The fraction is kept to milliseconds and counts
    // forward even before 1970, so 23:59:59.250 on the last day of 1969 is -1 + 0.25 = -0.75.
    const struct {
        json value;
        std::optional<double> expected;
    } cases[] = {
        {1700000000, 1700000000.0},
        {1700000000.5, 1700000000.5},
        {1e10, 1e10},
        {1700000000123.0, 1700000000.123},
        {10000000001, 10000000.001},
        {"1700000000", 1700000000.0},
        {"1700000000123", 1700000000.123},
        {0, 0.0},
        {"2024-05-01T12:00:00Z", 1714564800.0},
        {"2024-05-01t12:00:00z", 1714564800.0},
        {"2024-05-01 14:30:00+02:30", 1714564800.0},
        {"2024-05-01T07:00:00-05:00", 1714564800.0},
        {"2024-05-01T12:00:00.123456789Z", 1714564800.123},
        {"2024-05-01T12:00:00.5Z", 1714564800.5},
        {"1969-12-31T23:59:59.250Z", -0.75},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01T12:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00.Z", std::nullopt},
        {"2024-05-01T12:00:00+0200", std::nullopt},
        {"2024-05-01T12:00:00Z ", std::nullopt},
        {"tomorrow", std::nullopt},
        {"NaN", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {json::object(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = timestamp_of(c.value);
        // Both sides must agree on having a value before either is read; a mismatch ends the test,
        // so later rows are not run.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.dump();
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.value.dump();
        }
    }
}

TEST(Member, YieldsNullForMissingMembersAndNonObjects) {
    const json object = {{"a", 1}, {"b", nullptr}};
    ASSERT_NE(member(object, "a"), nullptr);
    EXPECT_EQ(*member(object, "a"), 1);
    EXPECT_EQ(member(object, "missing"), nullptr);
    // A member holding null and a missing member both end as no number.
    EXPECT_EQ(json_number(member(object, "b")), std::nullopt);
    EXPECT_EQ(member(json::array({1}), "a"), nullptr);
    EXPECT_EQ(member(json("a"), "a"), nullptr);
}

UsageWindow window(double used, std::optional<double> resets = std::nullopt, std::string id = "w") {
    return UsageWindow{.id = std::move(id),
                       .name = "n",
                       .usedPercent = used,
                       .durationMinutes = std::nullopt,
                       .resetsAt = resets};
}

TEST(MakeUsage, RefusesWhatNoQuotaCanBe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Both 0 and 100 are allowed, and a reset time must be finite if there is one. NaN needs its
    // own rows because it is neither below 0 nor above 100, so two plain range comparisons would
    // let it pass. One bad window refuses the whole set, as 101 beside 10 shows.
    const struct {
        std::vector<UsageWindow> windows;
        bool accepted;
    } cases[] = {
        {{}, false},
        {{window(0)}, true},
        {{window(100)}, true},
        {{window(42.5, 1700000000.0)}, true},
        {{window(100.0001)}, false},
        {{window(-0.5)}, false},
        {{window(nan)}, false},
        {{window(inf)}, false},
        {{window(50, inf)}, false},
        {{window(50, nan)}, false},
        {{window(10), window(101)}, false},
    };
    for (const auto& c : cases) {
        const auto result = make_usage("Kimi", c.windows);
        EXPECT_EQ(result.has_value(), c.accepted) << c.windows.size();
        if (!result) {
            // The text does not tell which rule was broken; it is the same for each refused row.
            EXPECT_EQ(result.error(), "Kimi не вернул корректные лимиты.");
        }
    }
}

TEST(MakeUsage, KeepsTheWindowsAndStampsTheTime) {
    // The exact time cannot be known, so two clock readings enclose the call; this holds as long
    // as the clock is not set back in between.
    const double before = now_seconds();
    const auto result = make_usage("Claude", {window(80, std::nullopt, "b"), window(20, 5.0, "a")});
    const double after = now_seconds();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->provider, "Claude");
    ASSERT_EQ(result->windows.size(), 2u);
    EXPECT_EQ(result->windows[0].id, "b");
    EXPECT_EQ(result->windows[1].resetsAt, 5.0);
    EXPECT_GE(result->updatedAt, before);
    EXPECT_LE(result->updatedAt, after);
    // Each optional is tested for presence, so even a spend of 0 would fail here.
    EXPECT_FALSE(result->email || result->plan || result->spendUsed || result->spendLimit ||
                 result->currency);
    EXPECT_TRUE(result->recentModels.empty());
}

std::vector<std::string> sorted_ids(std::vector<UsageWindow> windows) {
    sort_windows_by_remaining(windows);
    std::vector<std::string> ids;
    for (const auto& w : windows)
        ids.push_back(w.id);
    return ids;
}

// The least remaining comes first and ties keep their input order. Without the clamp, over would
// have -20 left and come before full, and under would have 120 left and come after none.
TEST(SortWindowsByRemaining, IsStableAndClamped) {
    using Ids = std::vector<std::string>;
    // Remaining 40, 10, 40, 10.
    EXPECT_EQ(sorted_ids({window(60, {}, "1"), window(90, {}, "2"), window(60, {}, "3"),
                          window(90, {}, "4")}),
              (Ids{"2", "4", "1", "3"}));
    // 120 % used counts as nothing left, like 100 %; -20 % like 0 %.
    EXPECT_EQ(sorted_ids({window(100, {}, "full"), window(120, {}, "over"), window(50, {}, "half"),
                          window(-20, {}, "under"), window(0, {}, "none")}),
              (Ids{"full", "over", "half", "under", "none"}));
    // NaN compares false with everything, so a plain < gives a sort no valid order. Here the sign
    // decides: negative NaN goes before the numbers and positive NaN after them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(sorted_ids({window(nan, {}, "nan"), window(30, {}, "a"), window(-nan, {}, "-nan")}),
              (Ids{"-nan", "a", "nan"}));
    EXPECT_EQ(sorted_ids({}), Ids{});
}

TEST(WindowsToJson, PrintsWithSortedKeysAndFloatForms) {
    std::vector<UsageWindow> windows = {
        {.id = "kimi-week",
         .name = "Все запросы",
         .usedPercent = 25,
         .durationMinutes = 10080,
         .resetsAt = std::nullopt},
        {.id = "x",
         .name = "\"q\"",
         .usedPercent = 0,
         .durationMinutes = std::nullopt,
         .resetsAt = 1700000000.5},
        {.id = "n",
         .name = "",
         .usedPercent = std::numeric_limits<double>::quiet_NaN(),
         .durationMinutes = -1,
         .resetsAt = 100.0},
    };
    // The keys are in alphabetical order, unlike in write_provider_usage(), which keeps the
    // declared one. The percentage is a double, so 25 prints as 25.0, while the duration is whole
    // and -1 passes unchanged. JSON has no form for NaN, so it becomes null.
    EXPECT_EQ(windows_to_json(windows).dump(),
              R"([{"durationMinutes":10080,"id":"kimi-week","name":"Все запросы","resetsAt":null,)"
              R"("usedPercent":25.0},{"durationMinutes":null,"id":"x","name":"\"q\"",)"
              R"("resetsAt":1700000000.5,"usedPercent":0.0},{"durationMinutes":-1,"id":"n",)"
              R"("name":"","resetsAt":100.0,"usedPercent":null}])");
    EXPECT_EQ(windows_to_json({}).dump(), "[]");
}

TEST(SaturatingInt64, SaturatesAndTruncates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Casting a double outside the target range is undefined in C++, so such values must be caught
    // before the cast. The largest int64 is 2^63 - 1, which no double can hold; the nearest one is
    // 2^63, already too large, and has its own row. -2^63 is exactly min and fits.
    const struct {
        double value;
        std::int64_t expected;
    } cases[] = {
        {0.0, 0},
        {2.9, 2},
        {-2.9, -2},
        {1e300, max},
        {9223372036854775808.0, max},
        {-9223372036854775808.0, min},
        {-1e300, min},
        {std::numeric_limits<double>::infinity(), max},
        {-std::numeric_limits<double>::infinity(), min},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saturating_int64(c.value), c.expected) << c.value;
}

TEST(WriteProviderUsage, WritesDeclaredOrderWithNulls) {
    ProviderUsage usage;
    usage.provider = "Codex";
    usage.windows = {{.id = "codex-5h",
                      .name = "5 часов",
                      .usedPercent = 12.5,
                      .durationMinutes = 300,
                      .resetsAt = 1700000000.5},
                     {.id = "w",
                      .name = "w",
                      .usedPercent = 100,
                      .durationMinutes = std::nullopt,
                      .resetsAt = std::nullopt}};
    // Infinity is written as null, the same as a limit that is absent.
    usage.spendLimit = std::numeric_limits<double>::infinity();
    usage.currency = "кредиты";
    usage.updatedAt = 1700000001.25;
    usage.recentModels = {{.model = "gpt", .sessionCount = 3, .lastSeenAt = 1700000000.75}};
    std::string out;
    // The full name is needed, because json alone means the alias for nlohmann::json here.
    vornatil::json::Writer writer(out);
    write_provider_usage(writer, usage);
    EXPECT_EQ(out, R"({"provider":"Codex","email":null,"plan":null,"windows":[)"
                   R"({"id":"codex-5h","name":"5 часов","usedPercent":12.5,"durationMinutes":300,)"
                   R"("resetsAt":1700000000.5},{"id":"w","name":"w","usedPercent":100.0,)"
                   R"("durationMinutes":null,"resetsAt":null}],"spendUsed":null,"spendLimit":null,)"
                   R"("currency":"кредиты","updatedAt":1700000001.25,"recentModels":[)"
                   R"({"model":"gpt","sessionCount":3,"lastSeenAt":1700000000.75}]})");

    // Fields left alone show the defaults: empty lists print as [] and not as null, and updatedAt
    // as 0.0.
    ProviderUsage bare;
    bare.provider = "Kimi";
    bare.email = "a@b.c";
    bare.plan = "Pro";
    bare.spendUsed = 1.0;
    out.clear();
    vornatil::json::Writer second(out);
    write_provider_usage(second, bare);
    EXPECT_EQ(out, R"({"provider":"Kimi","email":"a@b.c","plan":"Pro","windows":[],)"
                   R"("spendUsed":1.0,"spendLimit":null,"currency":null,"updatedAt":0.0,)"
                   R"("recentModels":[]})");
}

} // namespace
} // namespace vornatil
