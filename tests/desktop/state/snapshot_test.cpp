/*
 * Checks the engine's state snapshot from three sides: the exact JSON text, the reuse of cached
 * sample pieces, and detection of the desktop from the environment. Most tests build an engine
 * with a fixed clock, fill its providers and history directly, call snapshot_state, and compare
 * the serialized text or the piece ids. The text is held against a literal, against a second
 * engine that has no cached pieces, or against a version whose window histories are built afresh.
 * Direct history edits made after a first snapshot are followed by an increment of history_changes
 * before the next one. The concurrent test also takes the engine's mutex for its edits.
 */
#include "core/history/record.hpp"
#include "desktop/state/snapshot.hpp"

#include "tests/support/sample_edit.hpp"
#include "tests/support/test_env.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace vornatil {
namespace {

using test::ScopedEnv;

// This lies 3200 s into a clock hour (1766300000 = 490638 * 3600 + 3200), and the chunk tests
// depend on that. Samples at now - 60 and now - 30 fall in one hour, while now + 3600 falls in the
// next. Moving the value can shift samples across hour borders and change the piece counts
// expected below.
constexpr double now = 1'766'300'000.0;

// Gives one window at 25 percent, 300 minutes long, resetting an hour after now. Email, plan,
// spend and currency stay unset, so a test that takes this as it is gets null for them in the
// text.
ProviderUsage usage(std::string provider, double updated_at) {
    ProviderUsage u;
    u.provider = std::move(provider);
    u.updatedAt = updated_at;
    u.windows = {{"w5h", "5 часов", 25.0, 300, now + 3600.0}};
    return u;
}

// The fixed clock has to be in place before the first snapshot, since staleness is an age measured
// against it. The map key is the service name the snapshot works with, and it may differ from the
// provider text inside the usage.
std::shared_ptr<Engine> engine_with(std::map<std::string, ProviderState> providers) {
    auto engine = std::make_shared<Engine>();
    engine->clock = [] { return now; };
    engine->state.preferences = default_preferences();
    engine->state.providers = std::move(providers);
    return engine;
}

// Usage and error are independent: a provider can have both, either or neither, and the staleness
// tests need these combinations.
ProviderState state(std::string name, bool enabled, std::optional<ProviderUsage> u,
                    std::optional<std::string> error = std::nullopt) {
    return {name, enabled, std::move(u), std::move(error), false};
}

std::string text_of(const StateSnapshot& snapshot) {
    std::string out;
    serialize_state(out, snapshot);
    return out;
}

// The text expected for default_preferences(), which engine_with puts into every engine. A changed
// default has to be changed here too, or the golden test fails in its first part.
const char* const prefs_json =
    R"({"enabled":{"Antigravity":false,"Claude":false,"Codex":true,"Cursor":true,"Kimi":false},)"
    R"("selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":true,)"
    R"("autostart":false,"miniPosition":null})";

TEST(Snapshot, GoldenTextWithStalenessNullsAndEscapes) {
    // With the variable unset no desktop is detected, so panelIntegration is null whatever machine
    // runs the test.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    ProviderUsage full = usage("Codex", now - 900.0); // exactly 900 s: fresh
    full.email = "a@b.c";
    full.plan = "Pro";
    // JSON has no NaN or infinity, so both are expected as null, the same as an unset optional.
    // The NaN in a window's usedPercent below follows this rule too, while the odd duration of -5
    // is written as it stands.
    full.spendUsed = std::numeric_limits<double>::quiet_NaN();
    full.spendLimit = std::numeric_limits<double>::infinity();
    full.currency = "кредиты";
    full.windows.push_back({"w", "Неделя", 0.1, std::nullopt, std::nullopt});
    full.windows.push_back({"nan", "x", std::numeric_limits<double>::quiet_NaN(), -5, 1.5});
    full.recentModels = {{"gpt-5", 3, now - 60.0}};
    // The map sorts by name, which would put Antigravity first, yet the expected text runs Codex,
    // Cursor, Claude, Antigravity. The snapshot therefore follows a service order of its own. The
    // error text covers a quote, a backslash, a newline, a tab and a control byte, plus a slash
    // that must stay unescaped.
    auto engine = engine_with({
        {"Codex", state("Codex", true, full)},
        {"Cursor", state("Cursor", true, usage("Cursor", now - 900.5))},
        {"Claude", state("Claude", false, std::nullopt, "Ошибка \"1\"\\\n\t\x01/")},
        {"Antigravity", state("Antigravity", false, std::nullopt)},
    });
    engine->state.persistence_error = "Не удалось создать папку данных.";
    engine->refreshing = true;

    // History is not asked for, so the text holds an empty "history" object even though there are
    // providers with windows.
    const StateSnapshot snapshot = snapshot_state(*engine, false);
    // Compared byte for byte, so field order and number format count as well: whole doubles keep
    // ".0" (25.0, 1766303600.0) and integers such as 300 have none. Cursor, updated at
    // 1766299099.5, is 900.5 s old and so stale, while Codex at exactly 900 s is not.
    const std::string expected =
        std::string(R"({"version":"1.4.0","platform":"linux","preferences":)") + prefs_json +
        R"(,"providers":[)"
        R"({"provider":"Codex","enabled":true,"usage":{"provider":"Codex","email":"a@b.c",)"
        R"("plan":"Pro","windows":[)"
        R"({"id":"w5h","name":"5 часов","usedPercent":25.0,"durationMinutes":300,"resetsAt":1766303600.0},)"
        R"({"id":"w","name":"Неделя","usedPercent":0.1,"durationMinutes":null,"resetsAt":null},)"
        R"({"id":"nan","name":"x","usedPercent":null,"durationMinutes":-5,"resetsAt":1.5}],)"
        R"("spendUsed":null,"spendLimit":null,"currency":"кредиты","updatedAt":1766299100.0,)"
        R"("recentModels":[{"model":"gpt-5","sessionCount":3,"lastSeenAt":1766299940.0}]},)"
        R"("error":null,"stale":false},)"
        R"({"provider":"Cursor","enabled":true,"usage":{"provider":"Cursor","email":null,)"
        R"("plan":null,"windows":[)"
        R"({"id":"w5h","name":"5 часов","usedPercent":25.0,"durationMinutes":300,"resetsAt":1766303600.0}],)"
        R"("spendUsed":null,"spendLimit":null,"currency":null,"updatedAt":1766299099.5,)"
        R"("recentModels":[]},"error":null,"stale":true},)"
        R"({"provider":"Claude","enabled":false,"usage":null,)"
        "\"error\":\"Ошибка \\\"1\\\"\\\\\\n\\t\\u0001/\",\"stale\":true},"
        R"({"provider":"Antigravity","enabled":false,"usage":null,"error":null,"stale":true}],)"
        R"("history":{},"refreshing":true,"persistenceError":"Не удалось создать папку данных.",)"
        R"("panelIntegration":null})";
    EXPECT_EQ(text_of(snapshot), expected);
}

TEST(Snapshot, StalenessRule) {
    struct Case {
        const char* name;
        std::optional<double> age; // none: no usage
        bool error;
        double clock;
        bool stale;
    };
    // An error or a lack of usage makes a provider stale at any age; otherwise only an age above
    // 900 s does. A clock of 0 gives a large negative age, and a NaN age fails the comparison, so
    // both rows count as fresh.
    const Case cases[] = {
        {"fresh", 10.0, false, now, false},
        {"exactly 900 s", 900.0, false, now, false},
        {"900.5 s", 900.5, false, now, true},
        {"fresh with an error", 10.0, true, now, true},
        {"no usage", std::nullopt, false, now, true},
        {"clock before 1970 reads 0", 10.0, false, 0.0, false},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), false, now, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderState s{"Codex", true, std::nullopt, std::nullopt, false};
        // The update time is set from now, not from the row's clock, so the row with clock 0 has
        // usage dated far in that clock's future.
        if (c.age) s.usage = usage("Codex", now - *c.age);
        if (c.error) s.error = "e";
        EXPECT_EQ(is_stale(s, c.clock), c.stale);
    }
}

TEST(Snapshot, HistoryOnlyWhenAskedAndForEveryRecord) {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    ProviderUsage twice = usage("Codex", now);
    twice.windows.push_back({"w5h", "again", 30.0, 300, now + 3600.0}); // same id, later wins
    // Each provider tests one rule of the history map. Codex has two windows with one id and no
    // stored series, yet gets one entry. Claude is disabled and in error, yet is still included.
    // Cursor has no usage, hence no windows and no entry.
    auto engine = engine_with({
        {"Codex", state("Codex", true, twice)},
        {"Claude", state("Claude", false, usage("claude-own-text", now), "e")}, // disabled
        {"Cursor", state("Cursor", true, std::nullopt)},
    });
    Series series;
    series.provider = "Claude";
    series.windowId = "w5h";
    series.durationMinutes = 300;
    series.resetsAt = now + 3600.0;
    series.samples = {{now - 60.0, 20.0, true, std::nullopt}};
    // Stored under "Claude", the name in the provider map, though the usage calls itself
    // "claude-own-text". Were the lookup made by the usage's own text, this series would not be
    // found and the samples checked below would be missing.
    engine->state.history.series[series_key("Claude", "w5h")] = series;

    const auto without = snapshot_state(*engine, false);
    EXPECT_TRUE(without.history.empty());
    EXPECT_NE(text_of(without).find(R"("history":{},)"), std::string::npos);
    EXPECT_EQ(without.panelIntegration, "GNOME");

    const auto with = snapshot_state(*engine, true);
    std::vector<std::string> keys;
    // The history map is walked in its own order, so the comparison below checks the order of the
    // keys as well as which ones exist.
    for (const auto& [key, entry] : with.history)
        keys.push_back(key);
    // Keyed by the view's service, not the record's own provider text; Claude before Codex.
    EXPECT_EQ(keys, (std::vector<std::string>{"Claude|w5h", "Codex|w5h"}));
    // The stale service keeps its samples but gets no recent figures and no forecast.
    EXPECT_NE(
        text_of(with).find(R"("Claude|w5h":{"samples":[{"date":1766299940.0,"usedPercent":20.0,)"
                           R"("startsSegment":true,"transition":null}],"recentRate":null,)"
                           R"("recentUsed":null,"recentSeconds":null,"forecast":null})"),
        std::string::npos)
        << text_of(with);
}

TEST(Snapshot, PassesOverServicesMissingFromTheMap) {
    // Only two services are present, given in the reverse of the expected order, so neither the
    // order of this list nor a gap for an absent service may show in the result.
    auto engine = engine_with({{"Kimi", state("Kimi", true, std::nullopt)},
                               {"Codex", state("Codex", true, std::nullopt)}});
    const auto snapshot = snapshot_state(*engine, true);
    ASSERT_EQ(snapshot.providers.size(), 2u);
    EXPECT_EQ(snapshot.providers[0].provider, "Codex");
    EXPECT_EQ(snapshot.providers[1].provider, "Kimi");
    // Each snapshot is later than the one before.
    EXPECT_GT(snapshot_state(*engine, false).generation, snapshot.generation);
}

// The samples of one window over `hours` hours, one every ten minutes, with resets, gaps and a
// use of 0.
std::vector<Sample> samples_over(int hours) {
    // The newest sample is at now - 60, which is 3140 s into its hour, and steps of 600 s put the
    // others at 140, 740 and so on. Each clock hour thus holds exactly six, and run r covers
    // indexes 6r to 6r + 5: samples_over(12) gives 72 samples in 12 runs. The edits by index below
    // rely on this layout.
    std::vector<Sample> list;
    // Index 40 is both the zero value and a segment start. With 72 samples, transitions sit at 7,
    // 32 and 57, and segments start at 0 and 40. The cases that flip, remove or add one of these
    // choose their indexes to match.
    for (int i = 0; i < hours * 6; ++i)
        list.push_back({now - 60.0 - 600.0 * (hours * 6 - 1 - i), i == 40 ? 0.0 : 10.0 + i * 0.25,
                        i % 40 == 0,
                        i % 25 == 7 ? std::optional<std::string>("reset") : std::nullopt});
    return list;
}

// Claude, fresh, with one 5-hour window whose series holds `samples`.
std::shared_ptr<Engine> claude_with(std::vector<Sample> samples) {
    auto engine = engine_with({{"Claude", state("Claude", true, usage("Claude", now - 60.0))}});
    Series series;
    series.provider = "Claude";
    series.windowId = "w5h";
    series.durationMinutes = 300;
    series.resetsAt = now + 3600.0;
    series.samples = std::move(samples);
    engine->state.history.series[series_key("Claude", "w5h")] = std::move(series);
    return engine;
}

// Ids come in the order of the pieces, oldest run first for samples in date order. The key must be
// in the snapshot, since at() throws when it is missing.
std::vector<std::uint64_t> ids_of(const StateSnapshot& snapshot, const std::string& key) {
    std::vector<std::uint64_t> ids;
    for (const auto& chunk : snapshot.history_samples.at(key))
        ids.push_back(chunk->id);
    return ids;
}

// A change of one sample, made as a fixture makes it: its run comes anew.
std::function<void(SampleRuns&)> edit(std::size_t index, std::function<void(Sample&)> change) {
    // Captures by value, so the returned function owns its index and change and can sit in a case
    // table after this call has ended.
    return [=](SampleRuns& s) { test::edit_sample(s, index, change); };
}

// A change of the whole list: every run comes anew, equal or not.
std::function<void(SampleRuns&)> rebuild(std::function<void(std::vector<Sample>&)> change) {
    return [=](SampleRuns& s) {
        // Goes through a plain vector and assign, so no run object survives. Reuse after this can
        // only come from comparing what the samples hold, not from finding the same run again.
        std::vector<Sample> all = s.to_vector();
        change(all);
        s.assign(std::move(all));
    };
}

// Kept pieces of sample text stand in for samples only while those are bit for bit the same:
// after every change the text is what an engine without any kept pieces writes, and only the
// clock hours that changed get new pieces.
TEST(SnapshotSampleChunks, AChangeIsNeverMissed) {
    struct Case {
        const char* name;
        std::function<void(SampleRuns&)> change;
        std::size_t changed_hours; // of the 12 hours
    };
    // A single-sample edit touches one run, so one new piece is expected. The values are picked to
    // slip past a loose comparison: one ulp is a tiny step, 0 and -0 compare equal with ==, and
    // NaN differs even from itself.
    const std::vector<Case> cases = {
        {"nothing", [](auto&) {}, 0},
        {"a value by one ulp",
         edit(30, [](Sample& s) { s.usedPercent = std::nextafter(s.usedPercent, 100.0); }), 1},
        {"0 to -0", edit(40, [](Sample& s) { s.usedPercent = -0.0; }), 1},
        {"a date by one ulp", edit(20, [](Sample& s) { s.date = std::nextafter(s.date, 0.0); }), 1},
        {"segment flag", edit(13, [](Sample& s) { s.startsSegment = !s.startsSegment; }), 1},
        {"transition text", edit(7, [](Sample& s) { s.transition = "correction"; }), 1},
        {"transition added", edit(8, [](Sample& s) { s.transition = "reset"; }), 1},
        {"transition removed", edit(32, [](Sample& s) { s.transition.reset(); }), 1},
        {"a NaN value", edit(50, [](Sample& s) { s.usedPercent = std::nan(""); }), 1},
        {"appended",
         [](auto& s) {
             // now - 30 is in the same hour as the newest sample, so the last run grows and no
             // thirteenth one begins.
             s.push_back({now - 30.0, 50.0, false, std::nullopt});
         },
         1},
        {"oldest dropped", [](auto& s) { s.drop_front(1); }, 1},
        {"one sample moved to the next hour",
         [](auto& s) {
             // Sample 6 opens the second hour, so one second before it is still in that hour and
             // the dates stay in order. Sample 5 leaves run 0 and joins run 1, which changes both:
             // two new pieces.
             const double date = s[6].date - 1.0;
             test::edit_sample(s, 5, [&](Sample& x) { x.date = date; });
         },
         2},
        // Dates out of order, as a hand-edited file can have them.
        {"the newest sample also among older ones",
         rebuild([](auto& v) { v.insert(v.begin() + 15, v.back()); }), 3},
        {"two hours swapped",
         rebuild([](auto& v) { std::rotate(v.begin() + 18, v.begin() + 24, v.begin() + 30); }), 0},
        {"every run made anew with the same samples", rebuild([](auto&) {}), 0},
        {"all gone", [](auto& s) { s.clear(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = claude_with(samples_over(12));
        const std::string key = series_key("Claude", "w5h");
        const auto before = snapshot_state(*engine, true);
        // Checks the layout of one run per hour that the counts in the table assume.
        ASSERT_EQ(before.history_samples.at(key).size(), 12u);

        c.change(engine->state.history.series[key].samples);
        ++engine->state.history_changes;
        const auto after = snapshot_state(*engine, true);
        // This engine has taken no snapshot, so it has no pieces to reuse. With the same history
        // copied in, it gives the text that a wrongly kept piece would differ from.
        auto fresh = claude_with({});
        fresh->state.history = engine->state.history;
        EXPECT_EQ(text_of(after), text_of(snapshot_state(*fresh, true)));
        EXPECT_EQ(serialize_state_text(after).joined(), text_of(after));

        const auto old_ids = ids_of(before, key);
        // Counts ids that are in the second snapshot but not in the first. Pieces that vanish are
        // not counted, which is why clearing the whole list expects 0.
        std::size_t renewed = 0;
        for (const auto id : ids_of(after, key))
            renewed += std::ranges::find(old_ids, id) == old_ids.end();
        EXPECT_EQ(renewed, c.changed_hours);
    }
}

// A transition text of its own (from a file of another version) is compared by its text: read
// again it keeps its piece, changed it gets a new one.
TEST(SnapshotSampleChunks, ATextOfItsOwnIsComparedByText) {
    auto samples = samples_over(3);
    samples[7].transition = std::string("вручную");
    auto engine = claude_with(samples);
    const std::string key = series_key("Claude", "w5h");
    const auto first = snapshot_state(*engine, true);

    // Built from two parts, so the new text has equal bytes but is a separate string object. A
    // comparison by address would take it for a change.
    std::string again = "вруч";
    again += "ную";
    test::edit_sample(engine->state.history.series[key].samples, 7,
                      [&](Sample& s) { s.transition = again; });
    ++engine->state.history_changes;
    const auto same = snapshot_state(*engine, true);
    EXPECT_EQ(ids_of(same, key), ids_of(first, key));

    // Only a trailing space is added. Sample 7 is in the second of the three hours, so one piece
    // of three is renewed.
    test::edit_sample(engine->state.history.series[key].samples, 7,
                      [](Sample& s) { s.transition = "вручную "; });
    ++engine->state.history_changes;
    const auto changed = snapshot_state(*engine, true);
    auto fresh = claude_with({});
    fresh->state.history = engine->state.history;
    EXPECT_EQ(text_of(changed), text_of(snapshot_state(*fresh, true)));
    EXPECT_NE(text_of(changed).find(R"("transition":"вручную ")"), std::string::npos);
    const auto old_ids = ids_of(first, key);
    EXPECT_EQ(std::ranges::count_if(
                  ids_of(changed, key),
                  [&](auto id) { return std::ranges::find(old_ids, id) == old_ids.end(); }),
              1);
}

// The pieces hold the history's own runs, so no sample is kept twice. A sample recorded later
// leaves every piece handed out as it was; only the newest hour gets a new piece.
TEST(SnapshotSampleChunks, PiecesHoldTheHistorysOwnRuns) {
    auto engine = claude_with(samples_over(12));
    const std::string key = series_key("Claude", "w5h");
    // A reference into the live history, not a copy, so the address checks below see the runs as
    // they are at that moment, after the new observation too.
    const SampleRuns& samples = engine->state.history.series.at(key).samples;
    const auto first = snapshot_state(*engine, true);
    const SampleChunks& pieces = first.history_samples.at(key);
    ASSERT_EQ(pieces.size(), samples.run_count());
    std::vector<std::string> texts;
    for (std::size_t r = 0; r < pieces.size(); ++r) {
        // The cast is checked here for each piece; the static_cast in the later loop over the same
        // pieces rests on it.
        const auto* piece = dynamic_cast<const SamplePiece*>(pieces[r].get());
        ASSERT_NE(piece, nullptr);
        EXPECT_EQ(&piece->samples(), &samples.run(r)) << r;
        pieces[r]->append_json(texts.emplace_back());
    }

    // Recorded through record_observation, the history's own way in, instead of a direct
    // push_back.
    ProviderUsage later = usage("Claude", now - 30.0); // the newest sample's hour
    {
        std::lock_guard lock(engine->mutex);
        record_observation(engine->state.history, later);
        ++engine->state.history_changes;
    }
    ASSERT_EQ(samples.run_count(), pieces.size());
    for (std::size_t r = 0; r < pieces.size(); ++r) {
        std::string text;
        pieces[r]->append_json(text);
        EXPECT_EQ(text, texts[r]) << r;
        const auto* piece = static_cast<const SamplePiece*>(pieces[r].get());
        // The addresses must match for all runs but the last. The history may not write into a run
        // that a piece holds, so its newest run has become a different object, while the older
        // ones are still shared.
        EXPECT_EQ(&piece->samples() == &samples.run(r), r + 1 < pieces.size()) << r;
    }

    const auto second = snapshot_state(*engine, true);
    const SampleChunks& now_pieces = second.history_samples.at(key);
    ASSERT_EQ(now_pieces.size(), pieces.size());
    // Compares the pointers themselves: the older hours are the same piece objects in both
    // snapshots, not merely equal ones.
    for (std::size_t r = 0; r + 1 < pieces.size(); ++r)
        EXPECT_EQ(now_pieces[r], pieces[r]) << r;
    EXPECT_NE(now_pieces.back()->id, pieces.back()->id);
    const auto* newest = static_cast<const SamplePiece*>(now_pieces.back().get());
    EXPECT_EQ(&newest->samples(), &samples.run(samples.run_count() - 1));
    EXPECT_EQ(newest->samples().back().date, now - 30.0);
}

// Published hidden, nothing keeps the samples; the next look writes them anew under new ids.
TEST(SnapshotSampleChunks, DroppedWhileTheHistoryIsNotAskedFor) {
    auto engine = claude_with(samples_over(3));
    const auto first = snapshot_state(*engine, true);
    EXPECT_EQ(ids_of(snapshot_state(*engine, true), "Claude|w5h"), ids_of(first, "Claude|w5h"));
    (void)snapshot_state(*engine, false);
    // The hidden look empties the engine's cache at once. The snapshot in `first` still holds its
    // own pieces, so its ids can be compared afterwards.
    EXPECT_TRUE(engine->sample_chunks.series.empty());
    const auto again = snapshot_state(*engine, true);
    EXPECT_EQ(text_of(again), text_of(first));
    // The lowest new id is above the last old one, so ids are not handed out again after the cache
    // is dropped. An id that came back could stand for other text.
    EXPECT_GT(ids_of(again, "Claude|w5h").front(), ids_of(first, "Claude|w5h").back());
}

// The state text with every window's samples written whole by the history's own writer, as
// the pages would get it without any kept pieces.
std::string plain_text(const Engine& engine, StateSnapshot snapshot) {
    snapshot.history.clear();
    snapshot.history_samples.clear();
    for (const auto& view : snapshot.providers) {
        if (!view.usage) continue;
        // Staleness comes from the snapshot's view and the time from the constant the engine's
        // clock returns, so rates and forecasts get the same inputs. For windows that share an id,
        // the later one replaces the earlier.
        for (const auto& window : view.usage->windows)
            snapshot.history.insert_or_assign(
                series_key(view.provider, window.id),
                build_window_history(engine.state.history, view.provider, window, view.stale, now));
    }
    return text_of(snapshot);
}

// Once a newer hour starts, the history packs the hour before anew while a snapshot's piece
// holds it as it grew: the next snapshot keeps that piece's id, so no page is handed its text
// again, and the piece then holds the history's packed run.
TEST(SnapshotSampleChunks, ARunPackedWhileHeldKeepsItsPiece) {
    auto engine = claude_with(samples_over(12));
    const std::string key = series_key("Claude", "w5h");
    SampleRuns& samples = engine->state.history.series.at(key).samples;
    // Growing the newest run by one sample leaves it unpacked, as asserted below; without that
    // there would be no later packing to observe.
    samples.push_back({now - 30.0, 50.0, false, std::nullopt});
    ++engine->state.history_changes;
    const auto first = snapshot_state(*engine, true);
    const std::size_t grown = samples.run_count() - 1;
    const auto* held = static_cast<const SamplePiece*>(first.history_samples.at(key)[grown].get());
    ASSERT_EQ(&held->samples(), &samples.run(grown));
    ASSERT_FALSE(held->samples().packed());
    std::string held_text;
    held->append_json(held_text);

    // An hour past now starts run 12, and at that moment the history replaces run 11 by a packed
    // one. The held piece goes on reading the older object, so its text must not change.
    samples.push_back({now + 3600.0, 51.0, false, std::nullopt});
    ++engine->state.history_changes;
    ASSERT_TRUE(samples.run(grown).packed());
    EXPECT_NE(&held->samples(), &samples.run(grown));
    std::string text;
    held->append_json(text);
    EXPECT_EQ(text, held_text);

    const auto second = snapshot_state(*engine, true);
    auto old_ids = ids_of(first, key);
    auto new_ids = ids_of(second, key);
    // Thirteen pieces against twelve: with the new hour's id removed, the rest must be equal, the
    // repacked run's included. Packing changes how samples are stored, not what they say, so it
    // must not renew the id.
    ASSERT_EQ(new_ids.size(), old_ids.size() + 1);
    new_ids.pop_back();
    EXPECT_EQ(new_ids, old_ids);
    const auto* kept = static_cast<const SamplePiece*>(second.history_samples.at(key)[grown].get());
    EXPECT_EQ(&kept->samples(), &samples.run(grown));
    text.clear();
    kept->append_json(text);
    EXPECT_EQ(text, held_text);
    EXPECT_EQ(text_of(second), plain_text(*engine, second));
}

// Samples that the writer must take as they are: values and dates that are not finite, -0,
// the extremes of a double, dates out of order and repeated, and transition texts that need
// escapes (a NUL among them) or are not ASCII.
std::vector<Sample> awkward_samples(std::size_t count, int seed) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {std::nan(""),
                                        -0.0,
                                        0.0,
                                        inf,
                                        -inf,
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::max(),
                                        -1e-300,
                                        100.0,
                                        33.333333333333336};
    const std::vector<Transition> texts = {"reset",
                                           "correction",
                                           "periodChange",
                                           std::string("\"\\/\b\f\n\r\t\x01\x1f"),
                                           std::string("\u2028\u2029 ёжик 🙂"),
                                           std::string("nul\0inside", 10),
                                           std::string(300, 'x')};
    std::vector<Sample> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The seed shifts every pattern below, so series of equal length still differ. With seed
        // 0, sample 0 meets most of the rules at once: a NaN value, a NaN date and the "reset"
        // transition.
        const auto k = i + static_cast<std::size_t>(seed);
        Sample sample{now - 60.0 * static_cast<double>(count - i), 10.0 + 0.01 * (k % 997),
                      k % 13 == 0, std::nullopt};
        if (k % 17 == 0) sample.usedPercent = values[k % values.size()];
        if (k % 23 == 0) sample.transition = texts[k % texts.size()];
        if (k % 101 == 0) sample.date = values[(k / 101) % values.size()];
        // Later rules override earlier ones on the date. The test for i > 0 is needed because
        // sample 0 has nothing before it to copy. With seed 0, sample 211 takes the date of sample
        // 105.
        if (k % 211 == 0 && i > 0) sample.date = list[i / 2].date; // back in time
        if (k % 307 == 0 && i > 0) sample.date = list.back().date; // the same date again
        list.push_back(std::move(sample));
    }
    return list;
}

// Claude, fresh, with one 5-hour window per series of samples.
std::shared_ptr<Engine> claude_with_series(const std::vector<std::vector<Sample>>& all) {
    auto engine = engine_with({{"Claude", state("Claude", true, usage("Claude", now - 60.0))}});
    auto& windows = engine->state.providers.at("Claude").usage->windows;
    // The default "w5h" window goes, so the snapshot has one window per series, w0, w1 and so on.
    // A window is listed even for an empty series, which covers windows without samples.
    windows.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string id = "w" + std::to_string(i);
        windows.push_back({id, "5 часов", 25.0, 300, now + 3600.0});
        Series series;
        series.provider = "Claude";
        series.windowId = id;
        series.durationMinutes = 300;
        series.resetsAt = now + 3600.0;
        series.samples = all[i];
        engine->state.history.series[series_key("Claude", id)] = std::move(series);
    }
    return engine;
}

// Whatever the samples hold, the text the pieces write is what the history's own writer gives,
// cold, kept, after a change, and once more after the cache was dropped; no two pieces share an
// id, and each stays within the size it gives for its buffers.
TEST(SnapshotSampleChunks, WrittenAnewAsTheHistoryWriterWritesThem) {
    struct Case {
        const char* name;
        std::vector<std::vector<Sample>> series;
    };
    std::vector<std::vector<Sample>> many;
    // Eight series of 9000 samples, a minute apart apart from the odd dates, with an empty and a
    // single one added: 72001 samples in all.
    for (int i = 0; i < 8; ++i)
        many.push_back(awkward_samples(9000, i * 7));
    many.push_back({});
    many.push_back(awkward_samples(1, 0));
    const std::vector<Case> cases = {
        {"one awkward series", {awkward_samples(2000, 0)}},
        {"empty and single", {{}, awkward_samples(1, 5), {}}},
        {"many samples, their memory warmed on several threads", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = claude_with_series(c.series);
        // Both writers, the single string and the joined event text, are held against the same
        // plain text. The ids are gathered over all windows, so a piece of one series may not
        // share an id with a piece of another either.
        const auto check = [&](const char* step) {
            SCOPED_TRACE(step);
            const auto snapshot = snapshot_state(*engine, true);
            EXPECT_EQ(text_of(snapshot), plain_text(*engine, snapshot));
            EXPECT_EQ(serialize_state_text(snapshot).joined(), plain_text(*engine, snapshot));
            std::vector<std::uint64_t> ids;
            for (const auto& [key, chunks] : snapshot.history_samples) {
                for (const auto& chunk : chunks) {
                    ids.push_back(chunk->id);
                    std::string text;
                    chunk->append_json(text);
                    EXPECT_LE(text.size(), chunk->size_bound());
                }
            }
            std::ranges::sort(ids);
            EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
            return snapshot;
        };
        check("cold");
        check("kept");
        // Each series gets a -0 with a quoted, non-ASCII transition at its end. Series longer than
        // three also have an earlier date moved by half a second, so a run well before the end
        // changes as well; for 9001 samples that is index 3000.
        for (auto& [key, series] : engine->state.history.series) {
            series.samples.push_back({now - 1.0, -0.0, true, std::string("\"новый\"")});
            if (series.samples.size() > 3)
                test::edit_sample(series.samples, series.samples.size() / 3,
                                  [](Sample& s) { s.date += 0.5; });
        }
        ++engine->state.history_changes;
        check("changed");
        (void)snapshot_state(*engine, false);
        check("after a hidden look");
    }
}

// Snapshots, hidden looks that drop the cache and new samples all at once, while the text of
// pieces already handed out is written meanwhile, as the main thread writes a page's: each
// gives the same text every time, and the pieces kept in the end still give the text the
// history's own writer gives.
TEST(SnapshotSampleChunks, KeptRightAcrossConcurrentLooksAndChanges) {
    std::vector<std::vector<Sample>> all;
    for (int i = 0; i < 4; ++i)
        all.push_back(awkward_samples(9000, i));
    auto engine = claude_with_series(all);
    std::atomic<bool> done{false};
    // Declared after the engine and the flag, so the threads are joined before either of them is
    // destroyed.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        while (!done)
            (void)snapshot_state(*engine, true);
    });
    threads.emplace_back([&] {
        // Every third look, the first included, is hidden and drops the cache while the other
        // threads may be using or refilling it.
        for (int i = 0; !done; ++i)
            (void)snapshot_state(*engine, i % 3 != 0);
    });
    threads.emplace_back([&] {
        while (!done) {
            // The snapshot is a temporary that is gone after this statement, so the event text
            // itself must keep the pieces it needs alive for the second joined() call.
            const EventText text = serialize_state_text(snapshot_state(*engine, true));
            const std::string first = text.joined();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            EXPECT_EQ(text.joined(), first);
        }
    });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(engine->mutex);
            auto& series =
                engine->state.history.series.at(series_key("Claude", "w" + std::to_string(i % 4)));
            // One sample is added and one dropped, so each series stays at 9000 while both its
            // ends change. Each of the four gets 50 of the 200 rounds, with dates from now - 1 up
            // to now - 0.801.
            series.samples.push_back({now - 1.0 + i * 1e-3, i * 0.5, i % 2 == 0, std::nullopt});
            series.samples.drop_front(1);
            ++engine->state.history_changes;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // The loops watch only this flag, not the stop token of the jthread. It must be set before
    // clear(), which joins them and would otherwise wait forever.
    done = true;
    threads.clear();
    const auto last = snapshot_state(*engine, true);
    EXPECT_EQ(text_of(last), plain_text(*engine, last));
    // A second look at the unchanged history must give the same text, now that the look before it
    // has filled the cache.
    EXPECT_EQ(text_of(snapshot_state(*engine, true)), plain_text(*engine, last));
}

TEST(DetectDesktop, ReadsTheDesktopVariable) {
    // The match ignores case and finds a name inside a longer one, as in "gnome-classic". GNOME
    // wins over KDE even when it is listed second, and an empty variable counts the same as an
    // unset one.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},         {"GNOME", "GNOME"},
        {"ubuntu:GNOME", "GNOME"},    {"gnome-classic", "GNOME"}, {"KDE", "KDE Plasma"},
        {"plasma:kde", "KDE Plasma"}, {"KDE:GNOME", "GNOME"},     {"XFCE", std::nullopt},
        {"GNOME\xff", std::nullopt}, // not UTF-8: counts as empty
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv desktop("XDG_CURRENT_DESKTOP", value);
        EXPECT_EQ(detect_desktop(), expected) << value.value_or("(unset)");
    }
}

} // namespace
} // namespace vornatil
