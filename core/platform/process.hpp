// Child processes: posix_spawn, O_CLOEXEC pipes (and every other descriptor closed in the
// child), both outputs drained together with poll, the child in its own process group, SIGKILL
// to the group and waitpid on that pid on every way out (never waitpid(-1)). Any thread (one
// child is used by one thread at a time).
//
// The program ignores SIGPIPE at start (pipes have no MSG_NOSIGNAL); with it ignored, a write
// to a child that closed its input fails with io_failed instead of ending the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vornatil::platform {

using Deadline = std::chrono::steady_clock::time_point;

struct SpawnOptions {
    // argv[0] must be an absolute path, or a bare name looked up in PATH (absolute entries only).
    std::vector<std::string> argv;
    // The whole environment of the child ("NAME=value"); the parent's when not set.
    std::optional<std::vector<std::string>> environment;
    // Standard input from a pipe the caller writes (ChildProcess only); otherwise /dev/null.
    bool pipe_stdin = false;
    // The child's working directory; the parent's when not set.
    std::optional<std::string> working_directory;
};

enum class ChildError {
    start_failed, // the program could not be started (missing, not executable, spawn failed)
    timed_out,    // the deadline passed
    cancelled,    // the stop token was triggered
    io_failed,    // a pipe failed or the child closed it early
    too_long,     // an output or line exceeded its limit
    not_utf8,     // a line asked to be UTF-8 was not (whatever its length)
    closed,       // end of output reached and no line left
};

struct CommandResult {
    int exit_status = -1; // exit code when the child exited, else -1
    int term_signal = 0;  // the signal that ended it, else 0
    std::string standard_output;
    std::string standard_error;
};

// Runs a command to its end, draining both outputs; kills the group on deadline or stop.
// `output_limit` bounds each captured output (over it: too_long, child killed). When the child
// has exited, what is left of its group is killed and the outputs already written are kept.
std::expected<CommandResult, ChildError> run_command(const SpawnOptions& options, Deadline deadline,
                                                     std::stop_token stop = {},
                                                     std::size_t output_limit = 16 << 20);

// Without a deadline: waits until the child ends (the widget installer).
std::expected<CommandResult, ChildError> run_command_to_end(const SpawnOptions& options,
                                                            std::size_t output_limit = 16 << 20);

// A child spoken to line by line (the Codex app server). Standard error goes to /dev/null.
class ChildProcess {
  public:
    static std::expected<ChildProcess, ChildError> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess(); // SIGKILL to the group, then waitpid on the pid

    // Writes all of `data`; io_failed when the child closed its input or there is no pipe.
    std::expected<void, ChildError> write_all(std::string_view data, Deadline deadline,
                                              std::stop_token stop = {});
    // One line without its "\n" (and a "\r" right before it); lines longer than max_length fail.
    // A last line without "\n" is returned at end of output; after it comes `closed`. Bytes that
    // are already available win over a passed deadline. With `utf8`, a line that is no valid
    // UTF-8 fails with not_utf8 before its length is judged, so an over-long line is read (and
    // dropped) to its end.
    std::expected<std::string, ChildError> read_line(Deadline deadline, std::stop_token stop = {},
                                                     std::size_t max_length = 8 << 20,
                                                     bool utf8 = false);
    pid_t pid() const { return pid_; }
    // Idempotent; afterwards pid() is -1 and every pipe is closed.
    void kill_and_reap() noexcept;

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffer_; // bytes of standard output read but not yet returned as a line
};

// Looks a bare program name up in PATH ("/bin:/usr/bin" when unset); only absolute directories
// are tried, and only regular files this process may execute count.
std::optional<std::string> find_in_path(std::string_view name);

} // namespace vornatil::platform
