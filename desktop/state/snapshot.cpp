#include "desktop/state/snapshot.hpp"

#include "core/json/writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <optional>
#include <unordered_map>

namespace vornatil {

namespace {

// The lead byte gives the length and narrows the second byte's range where 80..BF would admit
// overlong forms (after E0 and F0), surrogates (ED) or code points above U+10FFFF (F4). ED A0 80
// fails, for example, as A0 exceeds 9F.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = at(i);
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
        i += length;
    }
    return true;
}

void write_view(json::Writer& w, const ProviderState& view) {
    w.begin_object();
    w.key("provider").string(std::string_view(view.provider));
    w.key("enabled").boolean(view.enabled);
    w.key("usage");
    if (view.usage)
        write_provider_usage(w, *view.usage);
    else
        w.null();
    w.key("error").string(view.error);
    w.key("stale").boolean(view.stale);
    w.end_object();
}

bool same_run(const SampleRun& samples, const SampleRun& run) {
    if (samples.size() != run.size()) return false;
    for (std::size_t i = 0; i < run.size(); ++i)
        if (!same_bits(samples[i], run[i])) return false;
    return true;
}

// Gives each of the series' runs a piece, the one from `before` when it holds that very run or
// one bit for bit the same, and a new one otherwise.
std::pair<std::vector<SampleChunkCache::Chunk>, SampleChunks>
chunks_of(std::uint64_t& next_id, std::vector<SampleChunkCache::Chunk> before,
          const SampleRuns& samples) {
    using Chunk = SampleChunkCache::Chunk;
    // The kept runs nearly always come back in their order, the oldest perhaps pruned: they are
    // looked for at a cursor first, and by hour only when that misses.
    std::size_t next = 0;
    std::unordered_map<std::int64_t, std::size_t> by_hour;
    const auto kept_for = [&](std::int64_t hour) -> std::optional<std::size_t> {
        for (std::size_t i = next; i < std::min(next + 2, before.size()); ++i)
            if (before[i].hour == hour) return i;
        if (by_hour.empty())
            for (std::size_t i = before.size(); i-- > 0;)
                by_hour[before[i].hour] = i;
        const auto found = by_hour.find(hour);
        if (found == by_hour.end()) return std::nullopt;
        return found->second;
    };
    std::vector<Chunk> after;
    after.reserve(samples.run_count());
    SampleChunks chunks;
    chunks.reserve(samples.run_count());
    for (std::size_t r = 0; r < samples.run_count(); ++r) {
        const SampleRun& run = samples.run(r);
        const std::int64_t hour = hour_of(run.front().date);
        std::shared_ptr<const SamplePiece> piece;
        if (const auto kept = kept_for(hour)) {
            next = *kept + 1;
            // Empty when an earlier run of the same hour took it.
            std::shared_ptr<const SamplePiece>& held = before[*kept].piece;
            if (held && &held->samples() == &run) {
                piece = std::move(held);
            } else if (held && same_run(held->samples(), run)) {
                // The history's run in place of the equal one, so that the samples are kept once.
                piece = std::make_shared<const SamplePiece>(held->id, samples.share(r));
                held.reset();
            }
        }
        if (!piece) piece = std::make_shared<const SamplePiece>(next_id++, samples.share(r));
        chunks.push_back(piece);
        after.push_back({hour, std::move(piece)});
    }
    return {std::move(after), std::move(chunks)};
}

void write_history_entry(json::Writer& w, const WindowHistory& entry, const SampleChunks* chunks,
                         EventText& pieces) {
    if (!chunks) {
        write_window_history(w, entry);
        return;
    }
    w.begin_object();
    w.key("samples").begin_array();
    std::string& out = w.raw("").out();
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        if (i > 0) out += ',';
        // Moves the text so far into a literal part and leaves the writer's buffer empty for what
        // follows. Two chunks give the parts `...[`, piece 0, `,`, piece 1; the closing bracket
        // begins the next literal.
        pieces.parts.emplace_back(std::exchange(out, std::string()));
        pieces.parts.emplace_back((*chunks)[i]);
    }
    w.end_array();
    write_window_history_rest(w, entry);
    w.end_object();
}

// On return `out` holds just the text after the last piece, or all of it when there were no
// pieces; the caller has to append it to `pieces`.
void write_state(std::string& out, const StateSnapshot& snapshot, EventText& pieces) {
    json::Writer w(out);
    w.begin_object();
    w.key("version").string(std::string_view(snapshot.version));
    w.key("platform").string(std::string_view(snapshot.platform));
    w.key("preferences");
    {
        std::string preferences;
        serialize_preferences(preferences, snapshot.preferences);
        w.raw(preferences);
    }
    w.key("providers").begin_array();
    for (const auto& view : snapshot.providers)
        write_view(w, view);
    w.end_array();
    w.key("history").begin_object();
    for (const auto& [key, entry] : snapshot.history) {
        w.key(key);
        const auto chunks = snapshot.history_samples.find(key);
        write_history_entry(
            w, entry, chunks == snapshot.history_samples.end() ? nullptr : &chunks->second, pieces);
    }
    w.end_object();
    w.key("refreshing").boolean(snapshot.refreshing);
    w.key("persistenceError").string(snapshot.persistenceError);
    w.key("panelIntegration").string(snapshot.panelIntegration);
    w.end_object();
}

// Samples by series key: those of the Engine's history, read under its lock.
using SamplesByKey = std::map<std::string, const SampleRuns*>;

// One step over the fixed service list from `position` on: skips names missing from the map,
// returns the next view (stale worked out afresh) and, with include_history, adds its windows'
// histories, whose samples go to `samples` instead.
std::optional<ProviderState> next_provider_view(std::size_t& position, const EngineData& data,
                                                double now, bool include_history,
                                                std::map<std::string, WindowHistory>& history,
                                                SamplesByKey& samples) {
    static const SampleRuns none;
    const auto& names = all_providers();
    while (position < names.size()) {
        auto it = data.providers.find(names[position++]);
        if (it == data.providers.end()) continue;
        ProviderState view = it->second;
        view.stale = is_stale(view, now);
        if (include_history && view.usage) {
            for (const auto& window : view.usage->windows) {
                std::string key = series_key(view.provider, window.id);
                const Series* series = window_series(data.history, view.provider, window);
                history.insert_or_assign(key,
                                         series ? summarize_window(*series, window, view.stale, now)
                                                : WindowHistory{});
                samples.insert_or_assign(std::move(key), series ? &series->samples : &none);
            }
        }
        return view;
    }
    return std::nullopt;
}

} // namespace

SamplePiece::SamplePiece(std::uint64_t piece_id, SampleRuns::Run run)
    : EventPiece(piece_id), run_(std::move(run)) {
    // A double takes at most 24 characters and ".0"; a text at most six for a byte, and quotes.
    constexpr std::size_t fixed = sizeof(R"({"date":,"usedPercent":,"startsSegment":false,)"
                                         R"("transition":},)") -
                                  1 + 2 * 26;
    bound_ = fixed * run_->size();
    if (run_->packed_without_transitions()) {
        bound_ += 4 * run_->size(); // "null"
        return;
    }
    for (const Sample& sample : *run_)
        bound_ += sample.transition ? 6 * (*sample.transition).size() + 2 : 4;
}

void SamplePiece::append_json(std::string& out) const {
    // The history file's own sample writer, so that both forms stay one.
    append_samples(out, *run_);
}

bool is_stale(const ProviderState& state, double now) {
    if (state.error || !state.usage) return true;
    return now - state.usage->updatedAt > stale_after_seconds; // NaN compares false: fresh
}

namespace {

// Gives each of the runs of `samples` its piece, the one kept in `cache` under `key` when it
// holds that very run or one bit for bit the same. `changes` is the history's count of changes:
// pieces already checked against the same samples at the same count are given as they are. The
// caller holds the lock that guards the cache.
SampleChunks sample_chunks(SampleChunkCache& cache, const std::string& key,
                           const SampleRuns& samples, std::uint64_t changes) {
    std::vector<SampleChunkCache::Chunk> before;
    if (auto it = cache.series.find(key); it != cache.series.end()) {
        SampleChunkCache::Runs& runs = it->second;
        if (runs.checked == &samples && runs.checked_size == samples.size() &&
            runs.checked_changes == changes) {
            SampleChunks chunks;
            chunks.reserve(runs.chunks.size());
            for (const auto& chunk : runs.chunks)
                chunks.push_back(chunk.piece);
            return chunks;
        }
        before = std::move(runs.chunks);
    }
    auto [after, chunks] = chunks_of(cache.next_id, std::move(before), samples);
    cache.series[key] = {std::move(after), &samples, samples.size(), changes};
    return chunks;
}

StateSnapshot take_snapshot(Engine& engine, bool include_history, bool& trim) {
    StateSnapshot snapshot;
    SampleChunkCache& cache = engine.sample_chunks;
    std::lock_guard lock(engine.mutex);
    EngineData& data = engine.state;
    const double now = engine.now();
    snapshot.generation = ++data.snapshot_generation;
    std::size_t position = 0;
    SamplesByKey samples;
    while (auto view =
               next_provider_view(position, data, now, include_history, snapshot.history, samples))
        snapshot.providers.push_back(std::move(*view));
    bool filled = false, dropped = false;
    if (include_history) {
        std::erase_if(cache.series,
                      [&](const auto& kept) { return !snapshot.history.contains(kept.first); });
        for (const auto& [key, entry] : snapshot.history) {
            const SampleRuns& series = *samples.at(key);
            filled = filled || (!series.empty() && !cache.series.contains(key));
            snapshot.history_samples.emplace(
                key, sample_chunks(cache, key, series, data.history_changes));
        }
    } else {
        // Nothing shows the samples while the popup is hidden; the next look makes them anew.
        dropped = !cache.series.empty();
        cache.series.clear();
    }
    trim = std::exchange(cache.trim_due, filled || dropped || !cache.started);
    cache.started = true;
    snapshot.version = app_version;
    snapshot.platform = "linux";
    snapshot.preferences = data.preferences;
    snapshot.refreshing = engine.refreshing.load();
    snapshot.persistenceError = data.persistence_error;
    return snapshot;
}

} // namespace

StateSnapshot snapshot_state(Engine& engine, bool include_history) {
    bool trim = false;
    StateSnapshot snapshot = take_snapshot(engine, include_history, trim);
    snapshot.panelIntegration = detect_desktop();
    // Not while the lock is held: it walks every free block.
    if (trim) malloc_trim(0);
    return snapshot;
}

void serialize_state(std::string& out, const StateSnapshot& snapshot) {
    serialize_state_text(snapshot).append_joined(out);
}

EventText serialize_state_text(const StateSnapshot& snapshot) {
    EventText text;
    // Two parts a piece: the text before it and the piece.
    std::size_t pieces = 0;
    for (const auto& [key, chunks] : snapshot.history_samples)
        pieces += chunks.size();
    // The one extra part is the text after the last piece: 3 pieces make 7 parts.
    text.parts.reserve(2 * pieces + 1);
    std::string rest;
    rest.reserve(128);
    write_state(rest, snapshot, text);
    text.parts.emplace_back(std::move(rest));
    return text;
}

// Looks for the names anywhere in the value, so a list such as ubuntu:GNOME matches; GNOME is
// tested first and wins if both occur. An unset or badly encoded variable gives none.
std::optional<std::string> detect_desktop() {
    const char* raw = std::getenv("XDG_CURRENT_DESKTOP");
    std::string value = raw && valid_utf8(raw) ? raw : "";
    // ASCII upper-casing suffices: no non-ASCII letter upper-cases into G, N, O, M, E, K or D.
    for (char& c : value)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (value.find("GNOME") != std::string::npos) return "GNOME";
    if (value.find("KDE") != std::string::npos) return "KDE Plasma";
    return std::nullopt;
}

} // namespace vornatil
