// The history file at its largest (20 windows of 12,000 samples and 2,160 hours each): writing
// it, reading it in each form its texts can take, and recording one fetch into it; and reading
// a hostile file of nothing but unknown member names.
#include "core/history/archive.hpp"
#include "core/history/record.hpp"

#include <benchmark/benchmark.h>
#include <bit>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vornatil {
namespace {

const char* const providers[] = {"Antigravity", "Claude", "Codex", "Cursor", "Kimi"};
constexpr int windows_per_provider = 4; // 20 windows in all
constexpr int samples_per_series = 12000;
constexpr int hours_per_series = 2160;
constexpr double now = 1766361600.0;

std::string window_id(const std::string& provider, int w) {
    return provider + "-window-" + std::to_string(w);
}

// Values with full-length decimal forms, as fetch times with fractions produce them.
// `id_prefix` goes before every window id (a window named in Russian, say).
Archive worst_case_archive(int samples, const std::string& id_prefix = "",
                           int windows = windows_per_provider) {
    Archive archive;
    for (const std::string provider : providers) {
        for (int w = 0; w < windows; ++w) {
            Series series;
            series.provider = provider;
            series.windowId = id_prefix + window_id(provider, w);
            series.accountDigest = std::string(64, 'a');
            series.durationMinutes = 300;
            series.resetsAt = now + 3600.25;
            series.timeZone = "Europe/Berlin";
            for (int i = 0; i < samples; ++i) {
                const double date = now - (samples - i) * 50.39871234567 - w * 0.001234;
                series.samples.push_back(
                    {date, (i % 997) * 0.1003713, i % 500 == 0,
                     i % 1500 == 0 ? std::optional<std::string>("reset") : std::nullopt});
            }
            for (int h = 0; h < hours_per_series; ++h)
                series.hours.push_back(
                    {now - (hours_per_series - h) * 3600.0, h * 0.0137812345, 3599.123456789});
            archive.series[series_key(series.provider, series.windowId)] = std::move(series);
        }
    }
    return archive;
}

// A copy as the loader leaves it: runs nothing else holds, and hours grown by doubling, so a new
// sample needs no new list.
Archive loaded_copy(const Archive& original) {
    Archive archive = original;
    for (auto& [key, series] : archive.series) {
        series.samples.assign(series.samples.to_vector());
        series.hours.reserve(std::bit_ceil(series.hours.size()));
    }
    return archive;
}

ProviderUsage fetch_of(const std::string& provider, int windows) {
    ProviderUsage usage;
    usage.provider = provider;
    usage.updatedAt = now + 30.5;
    for (int w = 0; w < windows; ++w)
        usage.windows.push_back({window_id(provider, w), "W", 55.5, 300, now + 3600.25});
    return usage;
}

void pin_zone() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

void BM_SerializeArchive(benchmark::State& state) {
    const Archive archive = worst_case_archive(samples_per_series);
    std::string out;
    for (auto _ : state) {
        out.clear();
        serialize_archive(out, archive);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["file_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SerializeArchive)->Unit(benchmark::kMillisecond);

void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto archive = parse_archive(text);
        if (!archive) state.SkipWithError("refused");
        benchmark::DoNotOptimize(archive);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}

// The file as the program writes it, with ASCII window ids.
void BM_ParseArchive(benchmark::State& state) {
    std::string text;
    serialize_archive(text, worst_case_archive(samples_per_series));
    parse(state, text);
}
BENCHMARK(BM_ParseArchive)->Unit(benchmark::kMillisecond);

// The same with Russian window ids, written as UTF-8 ...
void BM_ParseArchiveUtf8Ids(benchmark::State& state) {
    std::string text;
    serialize_archive(text, worst_case_archive(samples_per_series, "Лимит «5 ч» "));
    parse(state, text);
}
BENCHMARK(BM_ParseArchiveUtf8Ids)->Unit(benchmark::kMillisecond);

// ... and as \u escapes, as another JSON tool may write them.
void BM_ParseArchiveEscapedIds(benchmark::State& state) {
    std::string utf8;
    serialize_archive(utf8, worst_case_archive(samples_per_series, "Лимит «5 ч» "));
    const std::string text = nlohmann::json::parse(utf8).dump(-1, ' ', true);
    parse(state, text);
}
BENCHMARK(BM_ParseArchiveEscapedIds)->Unit(benchmark::kMillisecond);

// An ordinary file near the 64 MiB limit (50 full windows), the floor for the next one.
void BM_ParseArchive64MiB(benchmark::State& state) {
    std::string text;
    serialize_archive(text, worst_case_archive(samples_per_series, "", 10));
    parse(state, text);
}
BENCHMARK(BM_ParseArchive64MiB)->Unit(benchmark::kMillisecond);

// A file of state.range(0) MiB holding nothing but distinct unknown member names at the root
// (the file limit is 64 MiB): every name must be checked against the earlier ones.
void BM_ParseUnknownNames(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    std::string text = R"({"version":2,"series":{})";
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (std::uint64_t n = 0; text.size() < size - 16; ++n) {
        text += ",\"";
        for (std::uint64_t rest = n;; rest /= 36) {
            text += digits[rest % 36];
            if (rest < 36) break;
        }
        text += "\":0";
    }
    text += '}';
    parse(state, text);
}
BENCHMARK(BM_ParseUnknownNames)->Arg(2)->Arg(64)->Unit(benchmark::kMillisecond);

// state.range(0): windows in the fetch; range(1): samples per series before it (12,000 makes
// every recorded series reach the thinning threshold in this call).
void BM_RecordObservation(benchmark::State& state) {
    pin_zone();
    const Archive original = worst_case_archive(static_cast<int>(state.range(1)));
    const ProviderUsage usage = fetch_of("Codex", static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        Archive archive = loaded_copy(original);
        state.ResumeTiming();
        record_observation(archive, usage);
        benchmark::DoNotOptimize(archive);
        state.PauseTiming();
        { Archive gone = std::move(archive); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordObservation)
    ->ArgNames({"windows", "samples"})
    ->Args({4, samples_per_series - 1000})
    ->Args({4, samples_per_series})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

} // namespace
} // namespace vornatil
