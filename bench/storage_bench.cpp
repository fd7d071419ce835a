// Saving the history file of a week (five services, twenty windows) through the atomic write,
// beside the bare steps without the writers' lock and the folder sync, and with its
// serialization the ways a refresh can make it; and reading a service reply through the
// depth-bounded parser, beside nlohmann's own.
#include "core/history/archive.hpp"
#include "core/json/strict.hpp"
#include "core/json/writer.hpp"
#include "core/platform/files.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vornatil {
namespace {

constexpr double now = 1766361600.0;

// One sample per five minutes for a week, and the week's hours, in each of twenty windows;
// more samples make the file of a week with the popup shown for part of it.
Archive week_archive(int samples = 2016, double step = 300.123456789) {
    Archive archive;
    for (const std::string provider : {"Antigravity", "Claude", "Codex", "Cursor", "Kimi"}) {
        for (int w = 0; w < 4; ++w) {
            Series series;
            series.provider = provider;
            series.windowId = provider + "-window-" + std::to_string(w);
            series.accountDigest = std::string(64, 'a');
            series.durationMinutes = 300;
            series.resetsAt = now + 3600.25;
            series.timeZone = "Europe/Berlin";
            for (int i = 0; i < samples; ++i)
                series.samples.push_back({now - (samples - i) * step, (i % 997) * 0.1003713,
                                          i % 100 == 0, std::nullopt});
            for (int h = 0; h < 168; ++h)
                series.hours.push_back({now - (168 - h) * 3600.0, h * 0.0137812345, 3599.5});
            archive.series[series_key(series.provider, series.windowId)] = std::move(series);
        }
    }
    return archive;
}

std::string week_of_history() {
    std::string text;
    serialize_archive(text, week_archive());
    return text;
}

std::string bench_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornatil-storage-bench";
    std::filesystem::create_directories(folder);
    return folder;
}

void BM_SaveHistory(benchmark::State& state) {
    const std::string text = week_of_history();
    const std::string target = bench_folder() + "/usage-history-v2.json";
    for (auto _ : state)
        if (!platform::write_file_atomically(target, std::string_view(text)))
            state.SkipWithError("save failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SaveHistory)->Unit(benchmark::kMillisecond);

// What a refresh saves: the history serialized whole, then written (as it was); and written a
// series at a time as it is serialized.
void BM_SaveHistorySerialized(benchmark::State& state) {
    const Archive archive = week_archive();
    const std::string target = bench_folder() + "/usage-history-v2.json";
    const auto mode = state.range(0);
    std::size_t bytes = 0;
    for (auto _ : state) {
        Result<void> saved;
        if (mode == 0) {
            saved = platform::write_file_atomically(target, [&](std::string& out) -> Result<void> {
                serialize_archive(out, archive);
                bytes = out.size();
                return {};
            });
        } else {
            saved = platform::write_file_streamed(target, [&](const platform::ContentSink& sink) {
                ArchiveSink archive_sink;
                bytes = 0;
                archive_sink.flush = [&](std::string& out) {
                    bytes += out.size();
                    const bool written = sink(out);
                    out.clear();
                    return written;
                };
                std::string out;
                if (serialize_archive(out, archive, archive_sink)) (void)sink(out);
                bytes += out.size();
                return Result<void>{};
            });
        }
        if (!saved) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(mode == 0 ? "whole text" : "streamed");
}
BENCHMARK(BM_SaveHistorySerialized)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor: open with truncation, write, fsync, rename; no lock, no folder sync.
void BM_SaveHistoryFloor(benchmark::State& state) {
    const std::string text = week_of_history();
    const std::string folder = bench_folder();
    const std::string temp = folder + "/floor.tmp", target = folder + "/floor.json";
    for (auto _ : state) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0 || std::rename(temp.c_str(), target.c_str()) != 0)
            state.SkipWithError("floor save failed");
        if (fd >= 0) ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SaveHistoryFloor)->Unit(benchmark::kMillisecond);

// The save while the popup shows, at the size of a user's file: a week with the popup open
// for most of it (one-minute samples), handed over in the serializer's parts; beside the floor
// writing the same parts through the page cache, fsync and rename.
void BM_SaveShownWeek(benchmark::State& state) {
    std::string text;
    serialize_archive(text, week_archive(7200, 60.0));
    constexpr std::size_t part = 512 * 1024;
    const std::string folder = bench_folder();
    const bool floor = state.range(0) == 1;
    const std::string target = folder + (floor ? "/floor.json" : "/usage-history-v2.json");
    const std::string temp = folder + "/floor.tmp";
    for (auto _ : state) {
        if (floor) {
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool written = fd >= 0;
            for (std::size_t at = 0; written && at < text.size(); at += part) {
                const std::size_t size = std::min(part, text.size() - at);
                written = ::write(fd, text.data() + at, size) == static_cast<ssize_t>(size);
            }
            if (!written || ::fsync(fd) != 0 || std::rename(temp.c_str(), target.c_str()) != 0)
                state.SkipWithError("floor save failed");
            if (fd >= 0) ::close(fd);
        } else if (!platform::write_file_streamed(
                       target, [&](const platform::ContentSink& sink) -> Result<void> {
                           for (std::size_t at = 0; at < text.size(); at += part)
                               if (!sink(std::string_view(text).substr(at, part))) break;
                           return {};
                       })) {
            state.SkipWithError("save failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
    state.SetLabel(floor ? "floor: buffered parts, fsync, rename" : "streamed save");
}
BENCHMARK(BM_SaveShownWeek)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A reply of 64 recent threads, as the Codex thread list gives them, grown to about 1 MiB.
std::string large_reply() {
    nlohmann::json threads = nlohmann::json::array();
    for (int i = 0; i < 4000; ++i)
        threads.push_back({{"id", "thread-" + std::to_string(i)},
                           {"model", i % 3 ? "gpt-5-codex" : "gpt-5"},
                           {"updatedAt", now - i * 61.5},
                           {"preview", std::string(160, 'x')},
                           {"cwd", "/home/dev/projects/p" + std::to_string(i % 17)},
                           {"tags", {1, 2, {{"nested", {true, nullptr}}}}}});
    return nlohmann::json{{"id", 4}, {"result", {{"data", threads}}}}.dump();
}

void BM_ParseReply(benchmark::State& state) {
    const std::string text = large_reply();
    for (auto _ : state) {
        auto value = json::parse_json(text);
        if (!value) state.SkipWithError("refused");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReply)->Unit(benchmark::kMillisecond);

void BM_ParseReplyFloor(benchmark::State& state) {
    const std::string text = large_reply();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded()) state.SkipWithError("refused");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReplyFloor)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vornatil
