#include "desktop/state/snapshot.hpp"

#include "core/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <latch>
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
    if (chunk.samples.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const Sample& kept = chunk.samples[i];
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

SampleChunkCache::Chunk make_chunk(std::atomic<std::uint64_t>& next_id, std::int64_t hour,
                                   const Sample* run, std::size_t count) {
    SampleChunkCache::Chunk chunk;
    chunk.hour = hour;
    chunk.samples.assign(run, run + count);
    auto piece = std::make_shared<EventPiece>();
    piece->id = next_id.fetch_add(1, std::memory_order_relaxed);
    // The history file's own sample writer, so that both forms stay one.
    piece->json.reserve(count * 90);
    append_samples(piece->json, chunk.samples);
    // One or two a publish, cut to size: a week of them would keep some 5 % over.
    piece->json.shrink_to_fit();
    chunk.piece = std::move(piece);
    return chunk;
}

// Past the run of samples from `a` on that lie in `hour`.
std::size_t run_end(const std::vector<Sample>& samples, std::size_t a, std::int64_t hour) {
    std::size_t b = a + 1;
    while (b < samples.size() && hour_of(samples[b].date) == hour)
        ++b;
    return b;
}

// The runs of one clock hour, their pieces not written yet.
std::vector<SampleChunkCache::Chunk> cut_runs(const std::vector<Sample>& samples) {
    std::vector<SampleChunkCache::Chunk> runs;
    for (std::size_t a = 0; a < samples.size();) {
        const std::int64_t hour = hour_of(samples[a].date);
        const std::size_t b = run_end(samples, a, hour);
        runs.push_back({hour,
                        std::vector<Sample>(samples.begin() + static_cast<std::ptrdiff_t>(a),
                                            samples.begin() + static_cast<std::ptrdiff_t>(b)),
                        nullptr});
        a = b;
    }
    return runs;
}

// Cuts `samples` into runs of one clock hour, taking each run's piece from `before` when it is
// bit for bit the same there and writing it anew otherwise.
std::pair<std::vector<SampleChunkCache::Chunk>, SampleChunks>
chunks_of(std::atomic<std::uint64_t>& next_id, std::vector<SampleChunkCache::Chunk> before,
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
            const std::size_t count = chunk.samples.size();
            if (chunk.piece && count <= samples.size() - a && same_run(chunk, &samples[a], count) &&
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

// A series the cache holds nothing for, cut into its runs under the lock; their pieces are
// written after it is let go, since a week of them takes longer than anything else there.
struct Fill {
    std::string key;
    std::vector<SampleChunkCache::Chunk> runs;
    const std::vector<Sample>* checked = nullptr;
    std::size_t size = 0;
    std::uint64_t changes = 0;
};

// Below this many samples to write, other threads would cost more than they spare.
constexpr std::size_t samples_per_thread = 16384;
// Past six to eight threads, page faults and the writing gain little more.
constexpr std::size_t most_threads = 8;

std::size_t threads_for(std::size_t samples) {
    return std::min({most_threads, std::max<std::size_t>(1, samples / samples_per_thread),
                     std::max<std::size_t>(1, std::thread::hardware_concurrency())});
}

// Runs `work`, which takes its share from a queue of its own, on this thread and up to n - 1
// more; one that cannot start leaves its share to the others. Rethrows the first failure.
template <class Work> void on_threads(std::size_t n, const Work& work) {
    std::vector<std::exception_ptr> failures(n);
    const auto turn = [&](std::size_t t) {
        try {
            work();
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < n; ++t) {
            try {
                helpers.emplace_back(turn, t);
            } catch (const std::system_error&) {
                break;
            }
        }
        turn(0);
    }
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// A fresh page faults on the thread that first touches it, at a microsecond or more a page; a
// week's copies and pieces, allocated on one thread, would take some 4000 of those in a row.
// The heap is grown here by blocks that several threads fault in, then freed below one block
// kept in use until the end, so that the allocations after it reuse those pages instead of the
// heap's top (which a free would give straight back to the system). The copies' blocks come
// first and are ready when the constructor returns; the pieces' blocks go on warming meanwhile
// and are ready after pieces(). Blocks stay under the mmap threshold the application sets; the
// unused rest goes back once the last block is freed.
class WarmHeap {
  public:
    explicit WarmHeap(std::size_t samples) {
        const std::size_t n = threads_for(samples);
        if (samples < samples_per_thread || n < 2) return;
        copies_ = allocate(samples * (sizeof(Sample) + 4));
        // A piece's room, with a little for its allocations.
        pieces_ = allocate(samples * 92);
        keep_ = std::malloc(block_size);
        copies_warm_.emplace(static_cast<std::ptrdiff_t>(n));
        helpers_.reserve(n - 1);
        for (std::size_t t = 1; t < n; ++t) {
            try {
                helpers_.emplace_back([this, t, n] {
                    touch(copies_, t, n);
                    copies_warm_->count_down();
                    touch(pieces_, t - 1, n - 1);
                });
            } catch (const std::system_error&) {
                // No thread: this one warms that share too.
                touch(copies_, t, n);
                copies_warm_->count_down();
                left_.push_back(t - 1);
            }
        }
        touch(copies_, 0, n);
        copies_warm_->arrive_and_wait();
        release(copies_);
        turns_ = n - 1;
    }
    bool warmed() const { return keep_ != nullptr; }
    // Waits for the pieces' blocks and hands them over.
    void pieces() {
        for (const std::size_t t : left_)
            touch(pieces_, t, turns_);
        left_.clear();
        helpers_.clear();
        release(pieces_);
    }
    ~WarmHeap() {
        helpers_.clear();
        release(pieces_);
        std::free(keep_);
    }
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
    static void release(std::vector<void*>& blocks) {
        for (void* block : blocks)
            std::free(block);
        blocks.clear();
    }

    std::vector<void*> copies_;
    std::vector<void*> pieces_;
    void* keep_ = nullptr;
    std::size_t turns_ = 0;
    std::vector<std::size_t> left_; // turns of the pieces' blocks no thread started for
    std::optional<std::latch> copies_warm_;
    std::vector<std::jthread> helpers_; // last: joined before the rest goes
};

void write_fills(std::atomic<std::uint64_t>& next_id, std::vector<Fill>& fills) {
    struct Task {
        SampleChunkCache::Chunk* run;
        std::shared_ptr<EventPiece> piece;
    };
    std::vector<Task> tasks;
    std::size_t total = 0;
    for (auto& fill : fills) {
        total += fill.size;
        for (auto& run : fill.runs)
            tasks.push_back({&run, nullptr});
    }
    // The pieces are allocated here, at about their size: helpers that allocated them would
    // take turns at the allocator's locks and grow its heaps a page at a time.
    for (Task& task : tasks) {
        task.piece = std::make_shared<EventPiece>();
        task.piece->id = next_id.fetch_add(1, std::memory_order_relaxed);
        task.piece->json.reserve(task.run->samples.size() * 90);
    }
    // Taken a few runs at a time, so that a thread that is held up leaves its share to the rest.
    constexpr std::size_t batch = 8;
    std::atomic<std::size_t> next{0};
    on_threads(threads_for(total), [&] {
        for (std::size_t a; (a = next.fetch_add(batch, std::memory_order_relaxed)) < tasks.size();)
            for (std::size_t i = a; i < std::min(a + batch, tasks.size()); ++i)
                // The history file's own sample writer, so that both forms stay one.
                append_samples(tasks[i].piece->json, tasks[i].run->samples);
    });
    for (Task& task : tasks)
        task.run->piece = std::move(task.piece);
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

SampleChunks sample_chunks(SampleChunkCache& cache, const std::string& key,
                           const std::vector<Sample>& samples, std::uint64_t changes,
                           bool compare) {
    std::vector<SampleChunkCache::Chunk> before;
    if (auto it = cache.series.find(key); it != cache.series.end()) {
        SampleChunkCache::Runs& runs = it->second;
        if (!compare && runs.checked == &samples && runs.checked_size == samples.size() &&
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

bool is_stale(const ProviderState& state, double now) {
    if (state.error || !state.usage) return true;
    return now - state.usage->updatedAt > stale_after_seconds; // NaN compares false: fresh
}

namespace {

StateSnapshot take_snapshot(Engine& engine, bool include_history, bool& trim) {
    StateSnapshot snapshot;
    SampleChunkCache& cache = engine.sample_chunks;
    // With no pieces kept, a look writes the series of every window shown; their memory is made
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
    WarmHeap warm(expected);
    std::vector<Fill> fills;
    std::uint64_t drops = 0;
    bool dropped = false;
    {
        std::lock_guard lock(engine.mutex);
        EngineData& data = engine.state;
        const double now = engine.now();
        snapshot.generation = ++data.snapshot_generation;
        std::size_t position = 0;
        SamplesByKey samples;
        while (auto view = next_provider_view(position, data, now, include_history,
                                              snapshot.history, samples))
            snapshot.providers.push_back(std::move(*view));
        if (include_history) {
            std::erase_if(cache.series,
                          [&](const auto& kept) { return !snapshot.history.contains(kept.first); });
            for (const auto& [key, entry] : snapshot.history) {
                const std::vector<Sample>& series = *samples.at(key);
                if (cache.series.contains(key) || series.empty()) {
                    snapshot.history_samples.emplace(
                        key, sample_chunks(cache, key, series, data.history_changes));
                } else {
                    snapshot.history_samples.emplace(key, SampleChunks{});
                    fills.push_back(
                        {key, cut_runs(series), &series, series.size(), data.history_changes});
                }
            }
            drops = cache.drops;
        } else {
            // Nothing shows the samples while the popup is hidden; the next look writes them anew.
            dropped = !cache.series.empty();
            cache.series.clear();
            ++cache.drops;
        }
        trim = std::exchange(cache.trim_due,
                             !fills.empty() || dropped || !cache.started || warm.warmed());
        cache.started = true;
        snapshot.version = app_version;
        snapshot.platform = "linux";
        snapshot.preferences = data.preferences;
        snapshot.refreshing = engine.refreshing.load();
        snapshot.persistenceError = data.persistence_error;
    }
    snapshot.panelIntegration = detect_desktop();
    if (fills.empty()) return snapshot;

    warm.pieces();
    write_fills(cache.next_id, fills);
    for (const auto& fill : fills) {
        SampleChunks& chunks = snapshot.history_samples[fill.key];
        chunks.reserve(fill.runs.size());
        for (const auto& run : fill.runs)
            chunks.push_back(run.piece);
    }
    std::lock_guard lock(engine.mutex);
    // Kept as checked against the samples and the count of changes of the copy; a snapshot in
    // between may have kept its own already, as good as these.
    if (cache.drops != drops) return snapshot;
    for (auto& fill : fills)
        cache.series.try_emplace(
            fill.key,
            SampleChunkCache::Runs{std::move(fill.runs), fill.checked, fill.size, fill.changes});
    return snapshot;
}

} // namespace

StateSnapshot snapshot_state(Engine& engine, bool include_history) {
    bool trim = false;
    StateSnapshot snapshot = take_snapshot(engine, include_history, trim);
    // Not while the lock is held: it walks every free block. After the pieces are written, so
    // that it hands back what their writing freed, not the pages warmed for them.
    if (trim) malloc_trim(0);
    return snapshot;
}

void serialize_state(std::string& out, const StateSnapshot& snapshot) {
    // Written as pieces first, so that the buffer of megabytes is allocated once at its final
    // size, with a little room over for a reply's wrapper, instead of doubling its way up.
    const EventText text = serialize_state_text(snapshot);
    const auto text_of = [](const auto& part) -> const std::string& {
        const auto* literal = std::get_if<std::string>(&part);
        return literal ? *literal : std::get<std::shared_ptr<const EventPiece>>(part)->json;
    };
    std::size_t size = out.size() + 64;
    for (const auto& part : text.parts)
        size += text_of(part).size();
    out.reserve(size);
    for (const auto& part : text.parts)
        out += text_of(part);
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
