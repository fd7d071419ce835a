/*
 * Runs real child processes through the two interfaces of the platform layer: run_command, which
 * collects the whole output of a command, and ChildProcess, which exchanges lines with a running
 * one. Helpers build the spawn options and deadlines; scripts for /bin/sh produce the exit codes,
 * output, background jobs and delays under test. Several scripts hand process ids back through
 * files or output, so that a test can check that children and grandchildren are gone afterwards.
 * Waits are bounded by a deadline, and failures are compared with specific ChildError values.
 */
#include "core/platform/process.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/test_env.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace vornatil::platform {
namespace {

using namespace std::chrono_literals;
using test::process_dead;
using test::process_gone;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The program ignores SIGPIPE at start; the tests run under the same condition.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Deadlines are absolute points on the steady clock, fixed when this is called, so in(0ms) has
// already passed by the time it is used.
Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

SpawnOptions command(std::vector<std::string> argv, bool pipe_stdin = false) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.pipe_stdin = pipe_stdin;
    return options;
}

// The script travels as one argument to an absolute path, so no PATH lookup takes part and the
// shell does all the word splitting.
SpawnOptions shell(std::string script) {
    return command({"/bin/sh", "-c", std::move(script)});
}

// Waits for a file that a child completes with a line feed.
std::string wait_for_line(const std::string& path) {
    // At most 3000 rounds of 10 ms, about 30 seconds. The redirection creates the file before echo
    // fills it, so text counts as complete once the line feed is there; an empty result means that
    // it never came.
    for (int i = 0; i < 3000; ++i) {
        const std::string text = read_file(path);
        if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

TEST(RunCommand, ReportsExitCodesAndSignals) {
    struct Case {
        std::string script;
        int exit_status;
        int term_signal;
    };
    // The two results exclude each other: a normal exit leaves the signal at 0, and death by a
    // signal leaves the exit status at -1.
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 7", 7, 0},
        {"kill -TERM $$", -1, SIGTERM},
        {"kill -KILL $$", -1, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = run_command(shell(c.script), in(60s));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->exit_status, c.exit_status);
        EXPECT_EQ(result->term_signal, c.term_signal);
    }
}

TEST(RunCommand, FindsBareNamesInPath) {
    auto result = run_command(command({"sh", "-c", "echo out; echo err >&2"}), in(60s));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->standard_output, "out\n");
    EXPECT_EQ(result->standard_error, "err\n");
}

TEST(RunCommand, DrainsBothLargeOutputsAtOnce) {
    // Either order would block the child on a full pipe if only one output were read.
    for (const char* script : {"head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2",
                               "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"}) {
        SCOPED_TRACE(script);
        auto result = run_command(shell(script), in(60s));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->exit_status, 0);
        EXPECT_EQ(result->standard_output.size(), 3000000u);
        EXPECT_EQ(result->standard_error.size(), 3000000u);
    }
}

TEST(RunCommand, KeepsOutputOfAChildWhoseBackgroundJobHoldsThePipe) {
    TempDir dir;
    // The background sleep inherits standard output and keeps the pipe open after the shell exits.
    // Waiting for end of file alone would run into the 60 second deadline, so the exit of the
    // shell has to end the command, with its output kept and the job killed.
    auto result =
        run_command(shell("sleep 1000 & echo $! > " + dir.file("bg") + "; echo done"), in(60s));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_status, 0);
    EXPECT_EQ(result->standard_output, "done\n");
    const std::string bg = read_file(dir.file("bg"));
    ASSERT_FALSE(bg.empty());
    EXPECT_TRUE(process_dead(std::stoi(bg)));
}

TEST(RunCommand, OutputOverTheLimitKillsTheChild) {
    TempDir dir;
    // The pid is written before any output, so the file is filled by the time 2000000 bytes run
    // over the limit of 1000000.
    auto result = run_command(shell("echo $$ > " + dir.file("pid") + "; head -c 2000000 /dev/zero"),
                              in(60s), {}, 1000000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ChildError::too_long);
    EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("pid")))));
}

TEST(RunCommand, DeadlineKillsTheGroupAndReapsTheChild) {
    TempDir dir;
    // The final wait keeps the shell alive until the deadline, so both processes exist when it
    // passes. Both pids are written first, well within the two seconds.
    const std::string script = "sleep 1000 & echo $! > " + dir.file("grandchild") + "; echo $$ > " +
                               dir.file("child") + "; wait";
    auto result = run_command(shell(script), in(2s));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ChildError::timed_out);
    const std::string child = read_file(dir.file("child"));
    const std::string grandchild = read_file(dir.file("grandchild"));
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(grandchild.empty());
    // The shell is a direct child and must have been reaped. The sleep is a grandchild, which this
    // process does not normally wait for, so it only has to be dead.
    EXPECT_TRUE(process_gone(std::stoi(child)));
    EXPECT_TRUE(process_dead(std::stoi(grandchild)));
}

TEST(RunCommand, StopTokenCancelsAndReaps) {
    TempDir dir;
    std::stop_source stop;
    std::string child;
    // The stop is requested once the child has reported its pid, so the cancellation hits a
    // running process. It is requested even if the pid never arrives; the check for an empty
    // string then reports that.
    std::jthread watcher([&] {
        child = wait_for_line(dir.file("child"));
        stop.request_stop();
    });
    // exec replaces the shell with sleep under the same pid, so the recorded number is that of the
    // process to be killed. The long deadline keeps a timeout from being mistaken for the
    // cancellation.
    auto result = run_command(shell("echo $$ > " + dir.file("child") + "; exec sleep 1000"),
                              in(600s), stop.get_token());
    // The watcher thread writes the string child, so it must have finished before the string is
    // read here.
    watcher.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ChildError::cancelled);
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(process_gone(std::stoi(child)));
}

TEST(RunCommand, MissingOrUnusableProgramsFailToStart) {
    TempDir dir;
    write_file(dir.file("plain"), "#!/bin/sh\nexit 0\n", 0644);
    write_file(dir.file("tool"), "#!/bin/sh\nexit 0\n", 0755);
    const std::vector<std::vector<std::string>> argvs = {
        {},
        {"/nonexistent/program"},
        {"vornatil-no-such-program"},
        {dir.file("plain")}, // not executable
        {dir.path()},        // a directory
        {"tool"},            // in the working directory only
        {"./tool"},          // relative
    };
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // An empty PATH entry and "." both mean the working directory by shell convention. An
    // executable named tool lies there, so a lookup that honoured either entry would start it and
    // fail the test.
    ScopedEnv path("PATH", ":.:/bin:/usr/bin");
    for (const auto& argv : argvs) {
        SCOPED_TRACE(argv.empty() ? "(empty)" : argv.front());
        auto result = run_command(command(argv), in(60s));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ChildError::start_failed);
    }
    std::filesystem::current_path(old_cwd);
}

TEST(RunCommand, ChildGetsOnlyItsThreeStandardDescriptors) {
    // Descriptors opened without O_CLOEXEC, as a library on another thread might.
    const int leaky = ::open("/dev/null", O_RDONLY);
    int leaky_pipe[2];
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    // The extra descriptors stay open until the command has finished, so they could be inherited.
    // The script probes numbers with fstat instead of listing a directory, because a listing would
    // open a descriptor of its own.
    auto result = run_command(command({"/usr/bin/python3", "-c",
                                       "import os\n"
                                       "def is_open(fd):\n"
                                       "    try:\n"
                                       "        os.fstat(fd)\n"
                                       "        return True\n"
                                       "    except OSError:\n"
                                       "        return False\n"
                                       "print([fd for fd in range(1024) if is_open(fd)])\n"}),
                              in(60s));
    ::close(leaky);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->standard_output, "[0, 1, 2]\n");
}

TEST(RunCommand, ChildGetsTheDefaultSigpipe) {
    // With SIGPIPE inherited as ignored, `yes` would complain about a broken pipe.
    auto result = run_command(shell("yes | head -n 1"), in(60s));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->standard_output, "y\n");
    EXPECT_EQ(result->standard_error, "");
}

TEST(RunCommand, UsesTheGivenEnvironmentAndWorkingDirectory) {
    TempDir dir;
    SpawnOptions options = shell("echo \"$ONLY\"; pwd; env | wc -l");
    // The list replaces the inherited environment instead of adding to it.
    options.environment = std::vector<std::string>{"ONLY=this"};
    options.working_directory = dir.path();
    auto result = run_command(options, in(60s));
    ASSERT_TRUE(result.has_value());
    // sh itself adds PWD (and maybe a few more) to what it passes on.
    EXPECT_TRUE(result->standard_output.starts_with(
        "this\n" + std::filesystem::canonical(dir.path()).string() + "\n"));
}

// An empty handler is enough: an ignored signal would not interrupt a system call, and the default
// action of SIGALRM would end the test process.
extern "C" void on_alarm(int) {}

TEST(RunCommand, SurvivesInterruptedSystemCalls) {
    struct sigaction action {};
    action.sa_handler = on_alarm; // no SA_RESTART: every slow call sees EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
    // Fires first after 1000 microseconds and then every 1000, so the 0.3 second sleeps below span
    // hundreds of interruptions.
    itimerval timer{{0, 1000}, {0, 1000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    // Covers starting, reading and waiting under interruption. The expected size is 5 bytes for
    // "done" with its line feed plus 200000 zero bytes.
    auto result = run_command(shell("sleep 0.3; echo done; head -c 200000 /dev/zero"), in(60s));
    auto child = ChildProcess::spawn(shell("sleep 0.3; echo line"));

    // A zeroed timer value disarms the timer.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_status, 0);
    EXPECT_EQ(result->standard_output.size(), 5u + 200000u);
    ASSERT_TRUE(child.has_value());
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    // The timer runs again just for this read. It is disarmed before the old handler returns,
    // since a late SIGALRM could otherwise meet the default action.
    auto line = child->read_line(in(60s));
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "line");
}

TEST(FindInPath, TriesOnlyAbsoluteEntries) {
    TempDir dir;
    test::make_dirs(dir.file("bin"));
    write_file(dir.file("bin/tool"), "#!/bin/sh\n", 0755);
    write_file(dir.file("bin/plain"), "#!/bin/sh\n", 0644);
    write_file(dir.file("tool"), "#!/bin/sh\n", 0755);
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        // All three entries are relative: empty, bin and ".". Executables named tool exist in both
        // places they point to, yet neither may be found.
        ScopedEnv path("PATH", ":bin:.");
        EXPECT_EQ(find_in_path("tool"), std::nullopt);
    }
    {
        // The relative bin is passed over although it leads to the same directory; the absolute
        // entry supplies the match, and its trailing slash must not be doubled in the result.
        ScopedEnv path("PATH", "bin:" + dir.file("bin") + "/");
        EXPECT_EQ(find_in_path("tool"), dir.file("bin") + "/tool");
        EXPECT_EQ(find_in_path("plain"), std::nullopt);
        // A name with a slash is not searched for, even though this one exists below the working
        // directory.
        EXPECT_EQ(find_in_path("bin/tool"), std::nullopt);
    }
    std::filesystem::current_path(old_cwd);
}

TEST(ChildProcess, ReadsLinesWithEitherEnding) {
    // The doubled backslashes leave the escapes for the shell's printf to expand. The output holds
    // a plain ending, a carriage return with line feed, an empty line and a last line without an
    // ending.
    auto child = ChildProcess::spawn(shell("printf 'one\\ntwo\\r\\n\\nlast'"));
    ASSERT_TRUE(child.has_value());
    for (const char* expected : {"one", "two", "", "last"}) {
        auto line = child->read_line(in(60s));
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, expected);
    }
    // The unfinished last line is delivered first; the end of the output is reported by the next
    // call, which keeps it distinct from an empty line.
    auto end = child->read_line(in(60s));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), ChildError::closed);
}

TEST(ChildProcess, LineLimitCountsWithoutTheEnding) {
    struct Case {
        const char* output;
        bool accepted;
    };
    const Case cases[] = {
        {"123456789\\n", true}, {"123456789\\r\\n", true}, {"1234567890\\n", false},
        {"123456789", true},    {"1234567890", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto child = ChildProcess::spawn(shell(std::string("printf '") + c.output + "'"));
        ASSERT_TRUE(child.has_value());
        // With a limit of 9, nine digits plus carriage return and line feed are 11 bytes and still
        // pass, while ten digits fail with or without an ending.
        auto line = child->read_line(in(60s), {}, 9);
        if (c.accepted) {
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(*line, "123456789");
        } else {
            ASSERT_FALSE(line.has_value());
            EXPECT_EQ(line.error(), ChildError::too_long);
        }
    }
}

TEST(ChildProcess, TalksThroughItsInput) {
    SpawnOptions options = command({"/bin/cat"}, true);
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value());
    const std::string big(1 << 20, 'x'); // more than a pipe holds: the writer must wait
    // Writing needs its own thread: cat stops reading its input once its output pipe is full, so a
    // write that had to finish before the first read would block until the deadline.
    std::jthread writer([&] { ASSERT_TRUE(child->write_all(big + "\nhello\n", in(60s))); });
    // The limit equals the line length exactly, which suffices because the line feed is not
    // counted.
    auto first = child->read_line(in(60s), {}, big.size());
    writer.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), big.size());
    auto second = child->read_line(in(60s));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "hello");
}

TEST(ChildProcess, WriteToAClosedInputFails) {
    // The shell closes its own input before it prints ready, and sleep inherits that state.
    // Reading the line first ensures that the pipe has no reader left in the child when the write
    // starts.
    SpawnOptions options = shell("exec 0<&-; echo ready; exec sleep 1000");
    options.pipe_stdin = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->read_line(in(60s)).has_value());
    // With SIGPIPE ignored, writing to a pipe without readers returns an error instead of ending
    // the process. A read end left open in the parent would let the pipe fill up and turn this
    // into a timeout.
    auto written = child->write_all(std::string(1 << 20, 'x'), in(60s));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), ChildError::io_failed);

    // Without pipe_stdin there is no pipe to write to, which is reported as the same error.
    auto no_pipe = ChildProcess::spawn(shell("exec sleep 1000"));
    ASSERT_TRUE(no_pipe.has_value());
    EXPECT_EQ(no_pipe->write_all("x", in(60s)).error(), ChildError::io_failed);
}

TEST(ChildProcess, DeadlineAndStopEndTheWait) {
    auto child = ChildProcess::spawn(shell("exec sleep 1000"));
    ASSERT_TRUE(child.has_value());
    // The child prints nothing, so the passed deadline decides. The timeout leaves the child
    // usable, and the next read waits on the same one.
    auto late = child->read_line(in(0ms));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), ChildError::timed_out);

    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // The stop arrives after about 50 ms, while the read is blocked and its deadline is still far
    // off.
    auto stopped = child->read_line(in(600s), stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), ChildError::cancelled);
}

TEST(ChildProcess, BufferedLinesWinOverAPassedDeadline) {
    auto child = ChildProcess::spawn(shell("printf 'a\\nb\\n'; exec sleep 1000"));
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(child->read_line(in(60s)).value(), "a");
    // The shell prints both lines before it sleeps, so b can already be buffered when a is
    // returned. A complete line is handed out before the deadline is looked at.
    EXPECT_EQ(child->read_line(in(0ms)).value(), "b");
}

TEST(ChildProcess, ReleaseKillsTheGroupAndReaps) {
    pid_t pid = -1;
    pid_t grandchild = -1;
    {
        // The shell prints the pid of its background job and then waits, so both processes are
        // alive when the handle is released.
        auto child = ChildProcess::spawn(shell("sleep 1000 & echo $!; wait"));
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        auto line = child->read_line(in(60s));
        ASSERT_TRUE(line.has_value());
        grandchild = std::stoi(*line);
        // The move hands over ownership and leaves -1 behind, so only one of the two objects has a
        // process to release. The killing happens at the end of this block, which is why the
        // checks follow it.
        ChildProcess moved = std::move(*child);
        EXPECT_EQ(child->pid(), -1);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(process_dead(grandchild));
}

TEST(ChildProcess, ChildGetsOnlyItsThreeStandardDescriptors) {
    const int leaky = ::open("/dev/null", O_RDONLY);
    SpawnOptions options = command({"/bin/cat"}, true);
    auto child = ChildProcess::spawn(options);
    ::close(leaky);
    ASSERT_TRUE(child.has_value());
    // Once it echoes, cat is past its start-up (the loader opens libraries briefly).
    ASSERT_TRUE(child->write_all("ready\n", in(60s)).has_value());
    ASSERT_EQ(child->read_line(in(60s)).value(), "ready");
    std::set<std::string> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
        fds.insert(entry.path().filename().string());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    // Standard error has no pipe here, unlike in run_command; it leads to /dev/null, so unread
    // messages cannot block the child.
    const std::string null_target =
        std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/2");
    EXPECT_EQ(null_target, "/dev/null");
}

} // namespace
} // namespace vornatil::platform
