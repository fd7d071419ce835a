#include "desktop/state/snapshot.hpp"

#include "core/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace vornatil {

namespace {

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

// The clock hour a sample's date falls in; dates that are not finite share one.
std::int64_t hour_of(double date) {
    if (!std::isfinite(date)) return std::numeric_limits<std::int64_t>::min();
    const double hour = std::floor(date / 3600.0);
    if (hour >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (hour <= -9.2e18) return std::numeric_limits<std::int64_t>::min() + 1;
    return static_cast<std::int64_t>(hour);
}

bool same_run(const SampleChunkCache::Chunk& chunk, const Sample* run, std::size_t count) {
    const std::vector<Sample>& samples = chunk.piece->samples;
    if (samples.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const Sample& kept = samples[i];
        const Sample& s = run[i];
        // Bits, not values: -0 and a NaN's payload are written as they are.
        if (std::bit_cast<std::uint64_t>(kept.date) != std::bit_cast<std::uint64_t>(s.date) ||
            std::bit_cast<std::uint64_t>(kept.usedPercent) !=
                std::bit_cast<std::uint64_t>(s.usedPercent) ||
            kept.startsSegment != s.startsSegment || kept.transition != s.transition)
            return false;
    }
    return true;
}

SampleChunkCache::Chunk make_chunk(std::uint64_t& next_id, std::int64_t hour, const Sample* run,
                                   std::size_t count) {
    return {hour,
            std::make_shared<const SamplePiece>(next_id++, std::vector<Sample>(run, run + count))};
}

// Past the run of samples from `a` on that lie in `hour`.
std::size_t run_end(const std::vector<Sample>& samples, std::size_t a, std::int64_t hour) {
    std::size_t b = a + 1;
    while (b < samples.size() && hour_of(samples[b].date) == hour)
        ++b;
    return b;
}

// Cuts `samples` into runs of one clock hour, taking each run's piece from `before` when it is
// bit for bit the same there and making it anew otherwise.
std::pair<std::vector<SampleChunkCache::Chunk>, SampleChunks>
chunks_of(std::uint64_t& next_id, std::vector<SampleChunkCache::Chunk> before,
          const std::vector<Sample>& samples) {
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
    after.reserve(before.size() + 1);
    SampleChunks chunks;
    chunks.reserve(before.size() + 1);
    for (std::size_t a = 0; a < samples.size();) {
        const std::int64_t hour = hour_of(samples[a].date);
        std::size_t b = a;
        const auto kept = kept_for(hour);
        if (kept) {
            next = *kept + 1;
            // The same samples lie in one hour, so only the sample after them can lengthen the run.
            Chunk& chunk = before[*kept];
            const std::size_t count = chunk.piece->samples.size();
            if (count <= samples.size() - a && same_run(chunk, &samples[a], count) &&
                (a + count == samples.size() || hour_of(samples[a + count].date) != hour)) {
                after.push_back(std::move(chunk));
                b = a + count;
            }
        }
        if (b == a) {
            b = run_end(samples, a, hour);
            after.push_back(make_chunk(next_id, hour, &samples[a], b - a));
        }
        chunks.push_back(after.back().piece);
        a = b;
    }
    return {std::move(after), std::move(chunks)};
}

// Below this many samples to copy, other threads would cost more than they spare.
constexpr std::size_t samples_per_thread = 16384;
// Past six to eight threads, page faults gain little more.
constexpr std::size_t most_threads = 8;

std::size_t threads_for(std::size_t samples) {
    return std::min({most_threads, std::max<std::size_t>(1, samples / samples_per_thread),
                     std::max<std::size_t>(1, std::thread::hardware_concurrency())});
}

// A fresh page faults on the thread that first touches it, at a microsecond or more a page; a
// week's copies, allocated under the lock on one thread, would take some 1000 of those in a row.
// The heap is grown here, before the lock, by blocks that several threads fault in, then freed
// below one block kept in use until the end, so that the allocations after it reuse those pages
// instead of the heap's top (which a free would give straight back to the system). Blocks stay
// under the mmap threshold the application sets; the unused rest goes back once the last block
// is freed.
class WarmHeap {
  public:
    explicit WarmHeap(std::size_t samples) {
        const std::size_t n = threads_for(samples);
        if (samples < samples_per_thread || n < 2) return;
        // The copies' room, with a little for each piece's own allocations.
        std::vector<void*> blocks = allocate(samples * (sizeof(Sample) + 4));
        keep_ = std::malloc(block_size);
        {
            std::vector<std::jthread> helpers;
            std::size_t t = 1;
            for (; t < n; ++t) {
                try {
                    helpers.emplace_back([&blocks, t, n] { touch(blocks, t, n); });
                } catch (const std::system_error&) {
                    break;
                }
            }
            touch(blocks, 0, n);
            // Shares no thread started for are warmed here.
            for (; t < n; ++t)
                touch(blocks, t, n);
        }
        for (void* block : blocks)
            std::free(block);
    }
    bool warmed() const { return keep_ != nullptr; }
    ~WarmHeap() { std::free(keep_); }
    WarmHeap(const WarmHeap&) = delete;
    WarmHeap& operator=(const WarmHeap&) = delete;

  private:
    // Large, since each block's first page faults on this thread, one after another.
    static constexpr std::size_t block_size = malloc_mmap_threshold / 4;

    static std::vector<void*> allocate(std::size_t bytes) {
        std::vector<void*> blocks(bytes / block_size + 1);
        for (void*& block : blocks)
            block = std::malloc(block_size);
        return blocks;
    }
    static void touch(const std::vector<void*>& blocks, std::size_t t, std::size_t n) {
        for (std::size_t i = t; i < blocks.size(); i += n)
            if (blocks[i]) std::memset(blocks[i], 0, block_size);
    }

    void* keep_ = nullptr;
};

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
        pieces.parts.emplace_back(std::exchange(out, std::string()));
        pieces.parts.emplace_back((*chunks)[i]);
    }
    w.end_array();
    write_window_history_rest(w, entry);
    w.end_object();
}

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
using SamplesByKey = std::map<std::string, const std::vector<Sample>*>;

// One step over the fixed service list from `position` on: skips names missing from the map,
// returns the next view (stale worked out afresh) and, with include_history, adds its windows'
// histories, whose samples go to `samples` instead.
std::optional<ProviderState> next_provider_view(std::size_t& position, const EngineData& data,
                                                double now, bool include_history,
                                                std::map<std::string, WindowHistory>& history,
                                                SamplesByKey& samples) {
    static const std::vector<Sample> none;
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

SamplePiece::SamplePiece(std::uint64_t piece_id, std::vector<Sample> run)
    : EventPiece(piece_id), samples(std::move(run)) {
    // A double takes at most 24 characters and ".0"; a text at most six for a byte, and quotes.
    constexpr std::size_t fixed = sizeof(R"({"date":,"usedPercent":,"startsSegment":false,)"
                                         R"("transition":},)") -
                                  1 + 2 * 26;
    bound_ = fixed * samples.size();
    for (const Sample& sample : samples)
        bound_ += sample.transition ? 6 * (*sample.transition).size() + 2 : 4;
}

void SamplePiece::append_json(std::string& out) const {
    // The history file's own sample writer, so that both forms stay one.
    append_samples(out, samples);
}

bool is_stale(const ProviderState& state, double now) {
    if (state.error || !state.usage) return true;
    return now - state.usage->updatedAt > stale_after_seconds; // NaN compares false: fresh
}

namespace {

// Splits `samples` into runs of one clock hour of their dates and gives each run's piece, the
// one kept in `cache` under `key` when its run is bit for bit the same. `changes` is the
// history's count of changes: pieces already checked against the same samples at the same count
// are given as they are. The caller holds the lock that guards the cache.
SampleChunks sample_chunks(SampleChunkCache& cache, const std::string& key,
                           const std::vector<Sample>& samples, std::uint64_t changes) {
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
    // With no pieces kept, a look copies the series of every window shown; their memory is made
    // ready before the lock. Only those: memory warmed for nothing would stay until a trim.
    std::size_t expected = 0;
    if (include_history) {
        std::lock_guard lock(engine.mutex);
        const EngineData& data = engine.state;
        if (cache.series.empty())
            for (const auto& [name, state] : data.providers)
                if (state.usage)
                    for (const auto& window : state.usage->windows)
                        if (const Series* series =
                                window_series(data.history, state.provider, window))
                            expected += series->samples.size();
    }
    const WarmHeap warm(expected);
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
            const std::vector<Sample>& series = *samples.at(key);
            filled = filled || (!series.empty() && !cache.series.contains(key));
            snapshot.history_samples.emplace(
                key, sample_chunks(cache, key, series, data.history_changes));
        }
    } else {
        // Nothing shows the samples while the popup is hidden; the next look makes them anew.
        dropped = !cache.series.empty();
        cache.series.clear();
    }
    trim = std::exchange(cache.trim_due, filled || dropped || !cache.started || warm.warmed());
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
    // Not while the lock is held: it walks every free block. After the copies are made, so that
    // it hands back what lies free, not the pages warmed for them.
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
    text.parts.reserve(2 * pieces + 1);
    std::string rest;
    rest.reserve(128);
    write_state(rest, snapshot, text);
    text.parts.emplace_back(std::move(rest));
    return text;
}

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
