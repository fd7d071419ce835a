// The usage history records and the file usage-history-v2.json. Callers hold the Engine lock;
// the functions themselves keep no state. Any thread.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil {

namespace json {
class Writer;
}

struct Sample {
    double date = 0.0;
    double usedPercent = 0.0;
    bool startsSegment = false;
    std::optional<std::string> transition; // "reset", "correction", "periodChange", or kept as read
};

struct Hour {
    double start = 0.0;
    double used = 0.0;
    double seconds = 0.0;
};

struct Series {
    std::string provider;
    std::string windowId;
    std::string accountDigest;
    std::optional<std::int64_t> durationMinutes;
    std::optional<double> resetsAt;
    std::vector<Sample> samples;
    std::vector<Hour> hours;
    std::string timeZone;
};

struct Archive {
    std::uint32_t version = 2;
    std::map<std::string, Series> series; // ordered by key, byte by byte
};

// provider + "|" + window id.
std::string series_key(std::string_view provider, std::string_view window_id);

// Member writers shared with the state snapshot.
void serialize_samples(json::Writer& writer, const std::vector<Sample>& samples);
void serialize_duration_minutes(json::Writer& writer, const std::optional<std::int64_t>& minutes);

// Ways for a large archive to be written without its whole text at once.
struct ArchiveSink {
    // Takes what `out` holds after each series and empties it; false ends the writing.
    std::function<bool(std::string& out)> flush;
    // Appends the elements of a series' samples array when its text is at hand already (the
    // same text the samples would give); false when it is not.
    std::function<bool(const std::string& key, const Series& series, std::string& out)> samples;
};

// The whole file text: compact, every member always written, fixed order. False when the
// sink's flush refused.
bool serialize_archive(std::string& out, const Archive& archive, const ArchiveSink& sink = {});
// The strict reader; an empty optional when any reading rule fails (or version != 2).
// A number beyond the double range is refused too: it could only be written back as null, and
// so is nesting deeper than 128 levels.
std::optional<Archive> parse_archive(std::string_view text);
// The same reader over the general JSON parser alone; parse_archive takes a faster road of its
// own and must agree with this one on every input.
std::optional<Archive> parse_archive_generally(std::string_view text);
// Reads the text of the `series` object alone by the same rules.
std::optional<std::map<std::string, Series>> deserialize_series(std::string_view text);

// Keeps a history file that the loader refused as path + ".bad" (an older copy is replaced),
// so that a corrupt byte or a file of a newer version never loses its history silently. The
// loader notes the refusal; the first save after it calls this once, before it writes the
// file, and calls it again at the next save when it failed. A file that is already gone counts
// as kept. On failure the save must not overwrite the file.
Result<void> preserve_refused_history(const std::string& path);

} // namespace vornatil
