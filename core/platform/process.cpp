#include "core/platform/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vornatil::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Longest single poll, so that a stop request is seen well within a second.
constexpr milliseconds poll_slice{100};
constexpr std::size_t read_chunk = 64 << 10;

// UTF-8 validity of a byte stream fed in pieces (sequences may span two pieces).
class Utf8Check {
  public:
    Utf8Check& feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size() && !failed_; ++i)
            take(static_cast<unsigned char>(bytes[i]));
        return *this;
    }
    bool failed() const { return failed_; }
    // Valid and not inside a sequence.
    bool complete() const { return !failed_ && need_ == 0; }

  private:
    void take(unsigned char c) {
        if (need_ > 0) {
            if (c < low_ || c > high_) {
                failed_ = true;
                return;
            }
            --need_;
            low_ = 0x80, high_ = 0xBF;
            return;
        }
        if (c < 0x80) return;
        low_ = 0x80, high_ = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need_ = 2;
            if (c == 0xE0) low_ = 0xA0;  // no overlong forms
            if (c == 0xED) high_ = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need_ = 3;
            if (c == 0xF0) low_ = 0x90;
            if (c == 0xF4) high_ = 0x8F; // nothing above U+10FFFF
        } else {
            failed_ = true;
        }
    }

    unsigned need_ = 0;
    unsigned char low_ = 0x80, high_ = 0xBF;
    bool failed_ = false;
};

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, ChildError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ChildError::start_failed);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The time the next poll may wait, or why waiting must end now.
std::expected<int, ChildError> wait_slice(Deadline deadline, const std::stop_token& stop) {
    if (stop.stop_requested()) return std::unexpected(ChildError::cancelled);
    const auto now = steady_clock::now();
    if (now >= deadline) return std::unexpected(ChildError::timed_out);
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    return static_cast<int>(std::min(left, poll_slice).count());
}

void kill_group_and_reap(pid_t pid, int* status = nullptr) noexcept {
    if (pid <= 0) return;
    // The group takes grandchildren with it; the pid itself in case it left the group. The pid
    // is not reaped yet, so neither number can belong to someone else.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int local = 0;
    while (::waitpid(pid, status ? status : &local, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> resolve_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A relative path would depend on the working directory, so only absolute paths run.
    if (name.find('/') != std::string::npos) {
        if (name.front() == '/') return name;
        return std::nullopt;
    }
    return find_in_path(name);
}

struct Started {
    pid_t pid = -1;
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
};

class SpawnAttributes {
  public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

std::expected<Started, ChildError> start(const SpawnOptions& options, bool capture_stderr) {
    if (options.argv.empty()) return std::unexpected(ChildError::start_failed);
    const auto program = resolve_program(options.argv.front());
    if (!program) return std::unexpected(ChildError::start_failed);

    std::optional<Pipe> in_pipe;
    if (options.pipe_stdin) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in_pipe = std::move(*p);
    }
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    std::optional<Pipe> err_pipe;
    if (capture_stderr) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        err_pipe = std::move(*p);
    }

    SpawnAttributes sa;
    // Own process group, so the whole tree can be killed; a clean signal mask; SIGPIPE back to
    // its default, since the ignored disposition of this program would survive exec.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    ::posix_spawnattr_setflags(&sa.attr, flags);
    ::posix_spawnattr_setpgroup(&sa.attr, 0);
    sigset_t signals;
    ::sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&sa.attr, &signals);
    ::sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&sa.attr, &signals);

    if (in_pipe)
        ::posix_spawn_file_actions_adddup2(&sa.actions, in_pipe->read.get(), 0);
    else
        ::posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&sa.actions, out_pipe->write.get(), 1);
    if (err_pipe)
        ::posix_spawn_file_actions_adddup2(&sa.actions, err_pipe->write.get(), 2);
    else
        ::posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors other threads opened without O_CLOEXEC must not reach the child either.
    ::posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
    if (options.working_directory)
        ::posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_directory->c_str());

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const auto& arg : options.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char** env = environ;
    if (options.environment) {
        envp.reserve(options.environment->size() + 1);
        for (const auto& item : *options.environment)
            envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission) as the result here.
    if (::posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv.data(), env) != 0)
        return std::unexpected(ChildError::start_failed);

    Started started;
    started.pid = pid;
    if (in_pipe) {
        set_nonblocking(in_pipe->write.get());
        started.in = std::move(in_pipe->write);
    }
    set_nonblocking(out_pipe->read.get());
    started.out = std::move(out_pipe->read);
    if (err_pipe) {
        set_nonblocking(err_pipe->read.get());
        started.err = std::move(err_pipe->read);
    }
    return started;
}

// Reads what a non-blocking pipe has now. False at end of output or on an error (the pipe is
// then closed); `over_limit` is set when the sink would grow past the limit.
bool drain(UniqueFd& fd, std::string& sink, std::size_t limit, bool& over_limit) {
    char buffer[read_chunk];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (sink.size() + static_cast<std::size_t>(n) > limit) {
                over_limit = true;
                return true;
            }
            sink.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

// True once the child has ended; it is left waitable, so its pid stays ours until reaped.
bool child_ended(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true; // not our child any more: nothing left to wait for
    }
}

std::expected<CommandResult, ChildError> run(const SpawnOptions& options, Deadline deadline,
                                             const std::stop_token& stop,
                                             std::size_t output_limit) {
    SpawnOptions plain = options;
    plain.pipe_stdin = false;
    auto started = start(plain, true);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = started->pid;
    // pidfd lets poll see the exit; without it (old kernel, filtered syscall) poll in slices.
    // (The syscall directly: the glibc 2.36 header lacks C linkage for C++.)
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    CommandResult result;
    std::array<UniqueFd*, 2> fds{&started->out, &started->err};
    std::array<std::string*, 2> sinks{&result.standard_output, &result.standard_error};
    auto fail = [&](ChildError error) -> std::expected<CommandResult, ChildError> {
        kill_group_and_reap(pid);
        return std::unexpected(error);
    };

    bool ended = false;
    while (!ended) {
        auto slice = wait_slice(deadline, stop);
        if (!slice) return fail(slice.error());
        std::array<pollfd, 3> polls{};
        nfds_t count = 0;
        for (auto* fd : fds)
            if (fd->get() >= 0) polls[count++] = {fd->get(), POLLIN, 0};
        if (pidfd.get() >= 0) polls[count++] = {pidfd.get(), POLLIN, 0};
        int timeout = *slice;
        if (pidfd.get() < 0 && fds[0]->get() < 0 && fds[1]->get() < 0)
            timeout = std::min(timeout, 10);
        if (::poll(polls.data(), count, timeout) < 0 && errno != EINTR)
            return fail(ChildError::io_failed);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i]->get() < 0) continue;
            bool over = false;
            drain(*fds[i], *sinks[i], output_limit, over);
            if (over) return fail(ChildError::too_long);
        }
        ended = child_ended(pid);
    }

    // What the child wrote before it ended is in the pipes already; leftovers of its group
    // (which may hold the pipes open) go now.
    ::kill(-pid, SIGKILL);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i]->get() < 0) continue;
        bool over = false;
        drain(*fds[i], *sinks[i], output_limit, over);
        if (over) return fail(ChildError::too_long);
    }
    int status = 0;
    kill_group_and_reap(pid, &status);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

} // namespace

std::optional<std::string> find_in_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* value = std::getenv("PATH");
    const std::string_view path = value ? value : "/bin:/usr/bin";
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find(':', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view dir = path.substr(begin, end - begin);
        begin = end + 1;
        // An empty or relative entry means the working directory: never run from there.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::expected<CommandResult, ChildError> run_command(const SpawnOptions& options, Deadline deadline,
                                                     std::stop_token stop,
                                                     std::size_t output_limit) {
    return run(options, deadline, stop, output_limit);
}

std::expected<CommandResult, ChildError> run_command_to_end(const SpawnOptions& options,
                                                            std::size_t output_limit) {
    return run(options, Deadline::max(), {}, output_limit);
}

std::expected<ChildProcess, ChildError> ChildProcess::spawn(const SpawnOptions& options) {
    auto started = start(options, false);
    if (!started) return std::unexpected(started.error());
    ChildProcess child;
    child.pid_ = started->pid;
    child.stdin_fd_ = started->in.release();
    child.stdout_fd_ = started->out.release();
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)), buffer_(std::move(other.buffer_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    kill_and_reap();
}

void ChildProcess::kill_and_reap() noexcept {
    kill_group_and_reap(std::exchange(pid_, -1));
    if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
    if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
    buffer_.clear();
}

std::expected<void, ChildError> ChildProcess::write_all(std::string_view data, Deadline deadline,
                                                        std::stop_token stop) {
    if (stdin_fd_ < 0) return std::unexpected(ChildError::io_failed);
    while (!data.empty()) {
        const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return std::unexpected(ChildError::io_failed); // EPIPE with SIGPIPE ignored
        auto slice = wait_slice(deadline, stop);
        if (!slice) return std::unexpected(slice.error());
        pollfd p{stdin_fd_, POLLOUT, 0};
        if (::poll(&p, 1, *slice) < 0 && errno != EINTR)
            return std::unexpected(ChildError::io_failed);
    }
    return {};
}

std::expected<std::string, ChildError> ChildProcess::read_line(Deadline deadline,
                                                               std::stop_token stop,
                                                               std::size_t max_length, bool utf8) {
    std::size_t scanned = 0;
    // Bytes of an over-long line that were checked and dropped, not kept.
    Utf8Check dropped;
    bool dropping = false;
    const auto judge = [&](std::string_view line) -> std::expected<std::string, ChildError> {
        if (utf8 && !(dropping ? dropped.feed(line).complete() : Utf8Check().feed(line).complete()))
            return std::unexpected(ChildError::not_utf8);
        if (dropping || line.size() > max_length) return std::unexpected(ChildError::too_long);
        return std::string(line);
    };
    for (;;) {
        const std::size_t newline = buffer_.find('\n', scanned);
        if (newline != std::string::npos) {
            std::size_t length = newline;
            if (length > 0 && buffer_[length - 1] == '\r') --length;
            auto line = judge(std::string_view(buffer_).substr(0, length));
            buffer_.erase(0, newline + 1);
            return line;
        }
        scanned = buffer_.size();
        // One byte of slack for a "\r" whose "\n" has not arrived yet.
        if (dropping || buffer_.size() > max_length + 1) {
            if (!utf8) return std::unexpected(ChildError::too_long);
            // Too long already, but a bad byte in the rest of the line would still make it no
            // text; so the rest is checked as it comes and dropped.
            if (dropped.feed(buffer_).failed()) return std::unexpected(ChildError::not_utf8);
            dropping = true;
            buffer_.clear();
            scanned = 0;
        }
        if (stdout_fd_ < 0) {
            if (buffer_.empty() && !dropping) return std::unexpected(ChildError::closed);
            return judge(std::exchange(buffer_, {}));
        }

        char chunk[read_chunk];
        const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            ::close(std::exchange(stdout_fd_, -1));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ChildError::io_failed);
        auto slice = wait_slice(deadline, stop);
        if (!slice) return std::unexpected(slice.error());
        pollfd p{stdout_fd_, POLLIN, 0};
        if (::poll(&p, 1, *slice) < 0 && errno != EINTR)
            return std::unexpected(ChildError::io_failed);
    }
}

} // namespace vornatil::platform
