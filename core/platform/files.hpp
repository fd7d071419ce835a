// Whole-file reads, atomic writes and the data directory. Any thread.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vornatil::platform {

inline constexpr std::size_t data_file_limit = 67'108'864; // 64 MiB, accepted exactly

enum class ReadError { cannot_read, too_large };

// Reads a regular file whole; reads at most limit + 1 bytes, so a larger file is refused
// without being read to its end. FIFOs, devices and directories are refused as unreadable.
std::expected<std::string, ReadError> read_regular_file(const std::string& path,
                                                        std::size_t limit = data_file_limit);

// The per-user data directory ending in "Vornatil"; worked out afresh from the environment.
std::string data_dir();
// data_dir() joined with a file name.
std::string data_file(std::string_view name);

// Reads a data file with the three fixed texts; `parse` returns false (or an empty optional)
// when the content does not fit the wanted record kind.
Result<std::string> read_data_file(const std::string& path);
inline constexpr const char* corrupt_data_text =
    "Локальные данные повреждены или имеют неизвестный формат.";

template <class T, class Parse> Result<T> load_json_file(const std::string& path, Parse&& parse) {
    auto text = read_data_file(path);
    if (!text) return fail(text.error());
    auto value = parse(*text);
    if (!value) return fail(corrupt_data_text);
    return std::move(*value);
}

// The JSON writer of a record: appends compact JSON to the buffer.
using RecordWriter = std::function<Result<void>(std::string&)>;

// Atomic replace through "<name>.tmp" in the same folder: mkdir -p (0777 before the umask),
// open O_NOFOLLOW 0600, write all, fsync, rename, fsync the folder. One of the six fixed texts on
// failure. Writers of one file, in this process or another, take turns: the temporary file is
// locked from its truncation to the rename.
Result<void> write_file_atomically(const std::string& path, const RecordWriter& writer);
Result<void> write_file_atomically(const std::string& path, std::string_view content);

// Takes the content a part at a time and writes it on; false once a write has failed.
using ContentSink = std::function<bool(std::string_view part)>;
// A writer that hands its content over as it makes it, so that a file of many megabytes is
// never held whole in memory.
using StreamedWriter = std::function<Result<void>(const ContentSink& sink)>;
// The same replace, the parts written as they come, under the lock. A writer that fails, or a
// part that cannot be written, leaves the file as it was.
Result<void> write_file_streamed(const std::string& path, const StreamedWriter& writer);

// "Данные доступны в памяти, но не сохраняются на диск."
std::string not_saved_message();

} // namespace vornatil::platform
