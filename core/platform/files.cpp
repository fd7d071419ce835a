#include "core/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vornatil::platform {

namespace {

constexpr const char* read_failed_text = "Не удалось прочитать локальные данные.";
constexpr const char* too_large_text = "Локальный файл данных слишком большой.";
constexpr const char* unknown_folder_text = "Неизвестная папка данных.";
constexpr const char* folder_failed_text = "Не удалось создать папку данных.";
constexpr const char* prepare_failed_text = "Не удалось подготовить данные.";
constexpr const char* open_failed_text = "Не удалось записать локальные данные.";
constexpr const char* save_failed_text = "Не удалось сохранить локальные данные.";

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out = dir;
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

const char* env(const char* name) {
    return std::getenv(name);
}

std::optional<std::string> home_dir() {
    if (const char* home = env("HOME"); home && *home) return std::string(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

struct DataDir {
    std::string path;
    // True when the folder sits in the shared temporary directory, where other users could
    // have created it first.
    bool shared = false;
};

DataDir locate_data_dir() {
    if (const char* xdg = env("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return {join(xdg, "Vornatil"), false};
    if (auto home = home_dir()) return {join(join(*home, ".local/share"), "Vornatil"), false};
    if (const char* tmp = env("TMPDIR")) return {join(tmp, "Vornatil"), true};
    return {"/tmp/Vornatil", true};
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto normal = [](const std::filesystem::path& p) {
        auto n = p.lexically_normal();
        if (n.empty()) n = ".";
        // "dir/" and "dir" name the same folder.
        if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
        return n;
    };
    return normal(a) == normal(b);
}

// The shared fallback folder is only used when it is a real folder of ours that nobody else
// can write into; otherwise another user could read or replace the data.
bool folder_is_private(int dir_fd) {
    struct stat info {};
    if (fstat(dir_fd, &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the folder for *at() calls, readable where it can be so that it can be synced. The
// shared fallback folder is not followed through a link.
Fd open_folder(const std::string& dir, bool shared) {
    const char* path = dir.empty() ? "." : dir.c_str();
    const int flags = O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
    Fd fd(::open(path, O_RDONLY | flags));
    if (!fd && errno == EACCES) return Fd(::open(path, O_PATH | flags));
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Two copies of the program can share one data folder (two sessions, or no session bus), so
// the temporary file doubles as the lock of its target: only its holder truncates, writes and
// renames it. A holder that is killed drops the lock with its descriptor, and the next writer
// reuses what it left. Gives the locked, emptied file, or nothing.
std::optional<Fd> lock_temporary(int dir, const std::string& name) {
    using Clock = std::chrono::steady_clock;
    // A writer that stopped (SIGSTOP, a hung disk) must not hold up a save for ever.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        // O_NOFOLLOW: a link planted at the temporary name must not redirect the write
        // elsewhere; O_NONBLOCK: a FIFO there must not block the open. No O_TRUNC: another
        // writer may be filling the file right now.
        Fd file(::openat(dir, name.c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                         0600));
        if (!file) return std::nullopt;
        struct stat opened {};
        if (fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
            if (Clock::now() >= give_up) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The holder before us may have renamed this file into place meanwhile: then it is the
        // target now, and the temporary name is to be opened afresh.
        struct stat named {};
        if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(opened, named)) {
            if (Clock::now() >= give_up) return std::nullopt;
            continue;
        }
        if (::ftruncate(file.get(), 0) != 0) return std::nullopt;
        return file;
    }
}

bool in_shared_folder(const std::filesystem::path& folder) {
    const DataDir data = locate_data_dir();
    return data.shared && same_path(folder, data.path);
}

} // namespace

std::expected<std::string, ReadError> read_regular_file(const std::string& path,
                                                        std::size_t limit) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting forever; the fstat below
    // then refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(ReadError::cannot_read);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(ReadError::cannot_read);

    const std::size_t cap = limit + 1;
    std::string content;
    const auto size_hint = static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);
    content.resize(std::min(cap, size_hint + 1 > 4096 ? size_hint + 1 : std::size_t{4096}));
    std::size_t used = 0;
    while (used < cap) {
        if (used == content.size()) content.resize(std::min(cap, content.size() * 2));
        const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError::cannot_read);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    if (used > limit) return std::unexpected(ReadError::too_large);
    return content;
}

std::string data_dir() {
    return locate_data_dir().path;
}

std::string data_file(std::string_view name) {
    return join(data_dir(), name);
}

Result<std::string> read_data_file(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (in_shared_folder(folder)) {
        Fd dir = open_folder(folder.string(), true);
        if (!dir || !folder_is_private(dir.get())) return fail(read_failed_text);
    }
    auto content = read_regular_file(path);
    if (content) return std::move(*content);
    return fail(content.error() == ReadError::too_large ? too_large_text : read_failed_text);
}

namespace {

bool write_all(int fd, std::string_view part) {
    while (!part.empty()) {
        const ssize_t n = ::write(fd, part.data(), part.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        part.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The history is rewritten every minute and read only at start, so a page-cache copy of it only
// costs: pages charged as they are written, written back at the sync, freed at the rename.
// Direct writes skip that; they take whole aligned blocks only, so the parts are gathered and
// the tail is padded, then cut back. Where the file system refuses them, it is written as usual.
class StreamedFile {
  public:
    explicit StreamedFile(int fd) : fd_(fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return;
        buffer_.reset(static_cast<char*>(std::aligned_alloc(block, buffer_size)));
        if (buffer_ && ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) buffer_.reset();
    }

    bool write(std::string_view part) {
        while (buffer_ && !part.empty()) {
            const std::size_t taken = std::min(part.size(), buffer_size - used_);
            std::memcpy(buffer_.get() + used_, part.data(), taken);
            used_ += taken;
            part.remove_prefix(taken);
            if (used_ == buffer_size && !flush(used_)) return false;
        }
        return write_all(fd_, part);
    }

    bool finish() {
        if (!buffer_ || used_ == 0) return true;
        const auto length = static_cast<off_t>(written_ + used_);
        const std::size_t padded = (used_ + block - 1) / block * block;
        std::memset(buffer_.get() + used_, 0, padded - used_);
        return flush(padded) && ::ftruncate(fd_, length) == 0;
    }

  private:
    static constexpr std::size_t block = 4096;
    static constexpr std::size_t buffer_size = std::size_t{1} << 20;

    // Writes the gathered bytes, padded to `length`. Some file systems take the flag and then
    // refuse the write: the rest goes on from the same offset without it.
    bool flush(std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(fd_, buffer_.get() + done, length - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EINVAL) {
                const int flags = ::fcntl(fd_, F_GETFL);
                if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
                const bool rest =
                    done >= used_ ||
                    write_all(fd_, std::string_view(buffer_.get() + done, used_ - done));
                written_ += used_;
                used_ = 0;
                buffer_.reset();
                return rest;
            } else {
                return false;
            }
        }
        written_ += used_;
        used_ = 0;
        return true;
    }

    int fd_;
    std::unique_ptr<char, decltype(&std::free)> buffer_{nullptr, &std::free};
    std::size_t used_ = 0;
    std::size_t written_ = 0;
};

// The folder, the lock, the sync and the rename around `fill`, which writes the content into
// the locked, emptied temporary file and names the failure it met. `prepare` runs once the
// folder is there, before the lock.
Result<void> replace_file(const std::string& path, const std::function<Result<void>()>& prepare,
                          const std::function<Result<void>(int)>& fill) {
    const std::filesystem::path target(path);
    if (path.empty() || !target.has_filename() || target.filename() == "." ||
        target.filename() == "..")
        return fail(unknown_folder_text);
    const std::filesystem::path folder = target.parent_path();
    const bool shared = in_shared_folder(folder);

    std::error_code ec;
    if (!folder.empty()) {
        if (shared) {
            // Only the ancestors get the usual mode; the shared folder itself is made private.
            if (folder.has_parent_path())
                std::filesystem::create_directories(folder.parent_path(), ec);
            if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                return fail(folder_failed_text);
        } else {
            std::filesystem::create_directories(folder, ec);
        }
        if (ec) return fail(folder_failed_text);
    }
    Fd dir = open_folder(folder.string(), shared);
    if (!dir || (shared && !folder_is_private(dir.get()))) return fail(folder_failed_text);

    const std::string temp_name = std::filesystem::path(target.filename()).replace_extension("tmp");
    const std::string target_name = target.filename();
    if (auto prepared = prepare(); !prepared) return prepared;

    auto locked = lock_temporary(dir.get(), temp_name);
    if (!locked) return fail(open_failed_text);
    Fd& file = *locked;

    if (auto filled = fill(file.get()); !filled) return filled;
    while (::fsync(file.get()) != 0) {
        if (errno != EINTR) return fail(save_failed_text);
    }

    // Renamed while the lock is held; it goes with the descriptor after the folder is synced.
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), target_name.c_str()) != 0)
        return fail(not_saved_message());
    // Without this a power cut could bring back the old file after the save reported success.
    // A folder opened only as a path, or a file system that cannot sync folders, has no more
    // to give.
    while (::fsync(dir.get()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EBADF || errno == EINVAL || errno == EROFS) break;
        return fail(not_saved_message());
    }
    return {};
}

} // namespace

Result<void> write_file_atomically(const std::string& path, const RecordWriter& writer) {
    // Made whole before the lock is taken, so that a writer that fails touches no file.
    std::string buffer;
    const auto prepare = [&]() -> Result<void> {
        buffer.reserve(128);
        try {
            if (!writer(buffer)) return fail(prepare_failed_text);
        } catch (...) {
            return fail(prepare_failed_text);
        }
        return {};
    };
    return replace_file(path, prepare, [&](int fd) -> Result<void> {
        if (!write_all(fd, buffer)) return fail(save_failed_text);
        return {};
    });
}

Result<void> write_file_streamed(const std::string& path, const StreamedWriter& writer) {
    const auto nothing = []() -> Result<void> { return {}; };
    return replace_file(path, nothing, [&](int fd) -> Result<void> {
        StreamedFile file(fd);
        bool written = true;
        const ContentSink sink = [&](std::string_view part) {
            written = written && file.write(part);
            return written;
        };
        Result<void> made;
        try {
            made = writer(sink);
        } catch (...) {
            made = fail(prepare_failed_text);
        }
        if (!written) return fail(save_failed_text);
        if (!made) return fail(prepare_failed_text);
        if (!file.finish()) return fail(save_failed_text);
        return {};
    });
}

Result<void> write_file_atomically(const std::string& path, std::string_view content) {
    return write_file_atomically(path, [content](std::string& out) -> Result<void> {
        out.append(content);
        return {};
    });
}

std::string not_saved_message() {
    return "Данные доступны в памяти, но не сохраняются на диск.";
}

} // namespace vornatil::platform
