/*
 * Tests the choice, ordering, JSON form and stopping of a developer's local services. The first
 * tests feed hand-made process tables, rows and JSON text to single functions, so their results do
 * not depend on what the machine is running. The later ones start copies of system programs under
 * developer names, find them through a full scan and hand the resulting record to the stop call.
 * That record ties the two halves together: its pid, start time and executable must still match
 * the live process when the stop is asked for.
 */
#include "desktop/commands/services.hpp"

#include "core/json/strict.hpp"
#include "tests/support/test_env.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; the spawned processes receive the test's own
// environment through it.
extern char** environ;

namespace vornatil {
namespace {

// The order of the entries matters to the callers: index 0 is the test process itself, which
// supplies the user to compare with, and index 1 is the candidate. Passing nullopt as own_uid
// gives a table in which our own user is unknown.
platform::ProcTable table_with(std::string name, std::optional<std::uint32_t> uid,
                               std::optional<std::uint32_t> own_uid = getuid()) {
    platform::ProcTable table;
    platform::ProcEntry own;
    own.pid = static_cast<std::uint32_t>(getpid());
    own.name = "vornatil";
    own.real_uid = own_uid;
    table.entries.push_back(own);
    platform::ProcEntry other;
    other.pid = 999'999;
    other.name = std::move(name);
    other.real_uid = uid;
    table.entries.push_back(other);
    return table;
}

TEST(DeveloperServiceFilter, NamesAcceptedAndRefused) {
    // Case is ignored, and a known name may be followed by '-' or '.' and more text, even by
    // nothing, as in "go-". A letter or digit straight after it makes another name, so "nodemon"
    // and "python3" fail. "python3.12" fails too, because the part before its dot is "python3",
    // not "python".
    const std::pair<const char*, bool> cases[] = {
        {"node", true},      {"Node", true},      {"node-gyp", true}, {"node.js", true},
        {"python", true},    {"uvicorn", true},   {"go", true},       {"go-build", true},
        {"vite-node", true}, {"deno", true},      {"php-fpm", true},  {"dotnet", true},
        {"java", true},      {"NEXT", true},      {"python3", false}, {"python3.12", false},
        {"nodemon", false},  {"gopls", false},    {"javac", false},   {"php8.2", false},
        {"npm", false},      {"node\xff", false}, {"", false},        {"go-", true},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const auto table = table_with(name, getuid());
        EXPECT_EQ(is_developer_service(table.entries[1], table), expected);
    }
}

TEST(DeveloperServiceFilter, OnlyProcessesOfOurOwnRealUser) {
    auto other_user = table_with("node", getuid() + 1);
    EXPECT_FALSE(is_developer_service(other_user.entries[1], other_user));
    auto unknown = table_with("node", std::nullopt);
    EXPECT_FALSE(is_developer_service(unknown.entries[1], unknown));
    // The candidate's user is known here and ours is not. With nothing to compare against, the
    // answer must be a refusal.
    auto own_unknown = table_with("node", getuid(), std::nullopt);
    EXPECT_FALSE(is_developer_service(own_unknown.entries[1], own_unknown));
    auto no_own = table_with("node", getuid());
    // Removing our own entry shifts the candidate to index 0, and the table no longer tells which
    // user we are.
    no_own.entries.erase(no_own.entries.begin());
    EXPECT_FALSE(is_developer_service(no_own.entries[0], no_own));
}

LocalService row(std::string name, float cpu, std::uint64_t memory) {
    LocalService service;
    service.name = std::move(name);
    service.cpuPercent = cpu;
    service.memoryMb = memory;
    return service;
}

TEST(SortServices, CpuInTotalOrderThenMemoryStable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The expected order is descending: NaN, infinity, 5, 0.1, 0, -0, then negative NaN. Memory
    // only decides between equal CPU values, so "tie-more" with 8 precedes the two rows with 7,
    // which keep their input order. The two zeros count as different, which is why "zero-big" with
    // 500 comes before "neg-zero" with 900.
    std::vector<LocalService> services = {
        row("zero-big", 0.0f, 500), row("small", 0.1f, 10),   row("neg-zero", -0.0f, 900),
        row("nan", nan, 1),         row("neg-nan", -nan, 1),  row("tie-a", 5.0f, 7),
        row("tie-b", 5.0f, 7),      row("tie-more", 5.0f, 8), row("inf", INFINITY, 0)};
    sort_services(services);
    std::vector<std::string> order;
    for (const auto& s : services)
        order.push_back(s.name);
    EXPECT_EQ(order, (std::vector<std::string>{"nan", "inf", "tie-more", "tie-a", "tie-b", "small",
                                               "zero-big", "neg-zero", "neg-nan"}));
}

TEST(LocalServiceJson, WriterForm) {
    LocalService a;
    a.pid = 42;
    a.startedAt = 1'700'000'000;
    a.name = "node \"x\"";
    a.executable = "/usr/bin/node";
    a.project = "/home/u/проект";
    a.memoryMb = 12;
    a.cpuPercent = 0.0f;
    // The second record covers the edge forms: a missing project is written as null while an empty
    // executable stays an empty string. The share 10/3 is written with the digits a float needs,
    // 3.3333333, not the longer ones of the value widened to double.
    LocalService b = a;
    b.project.reset();
    b.executable = "";
    b.cpuPercent = 10.0f / 3.0f;
    std::string out;
    write_local_services(out, {a, b});
    EXPECT_EQ(out, "[{\"pid\":42,\"startedAt\":1700000000,\"name\":\"node \\\"x\\\"\","
                   "\"executable\":\"/usr/bin/node\",\"project\":\"/home/u/проект\","
                   "\"memoryMb\":12,\"cpuPercent\":0.0},"
                   "{\"pid\":42,\"startedAt\":1700000000,\"name\":\"node \\\"x\\\"\","
                   "\"executable\":\"\",\"project\":null,\"memoryMb\":12,"
                   "\"cpuPercent\":3.3333333}]");
    std::string empty;
    write_local_services(empty, {});
    EXPECT_EQ(empty, "[]");
}

TEST(LocalServiceJson, ReaderRules) {
    // The unknown key "extra" must be passed over without failing the record.
    const char* base = R"({"pid":7,"startedAt":100,"name":"node","executable":"/x",)"
                       R"("project":"/p","memoryMb":3,"cpuPercent":1.5,"extra":[1]})";
    auto parsed = read_local_service(*json::parse_strict(base));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, 7u);
    EXPECT_EQ(parsed->project, "/p");
    EXPECT_FLOAT_EQ(parsed->cpuPercent, 1.5f);

    // Project may be absent or null, but the object form needs the other fields. The array form
    // takes all seven values in field order, so six are refused. Integers must be written as
    // integers: 7.0 and 1e2 fail although their values are whole, and 4294967296 is one more than
    // 32 bits hold. The share, by contrast, may be a plain 0 or 2.
    const std::pair<const char*, bool> cases[] = {
        {R"({"pid":7,"startedAt":100,"name":"n","executable":"","memoryMb":3,"cpuPercent":0})",
         true},
        {R"({"pid":7,"startedAt":100,"name":"n","executable":"","project":null,"memoryMb":3,"cpuPercent":2})",
         true},
        {R"([7,100,"n","/x",null,3,0.5])", true},
        {R"([7,100,"n","/x",null,3])", false},
        {R"({"startedAt":100,"name":"n","executable":"","memoryMb":3,"cpuPercent":0})", false},
        {R"({"pid":7,"startedAt":100,"name":"n","executable":"","memoryMb":3})", false},
        {R"({"pid":7,"startedAt":100,"name":"n","executable":"","memoryMb":3,"cpuPercent":null})",
         false},
        {R"({"pid":4294967296,"startedAt":100,"name":"n","executable":"","memoryMb":3,"cpuPercent":0})",
         false},
        {R"({"pid":-1,"startedAt":100,"name":"n","executable":"","memoryMb":3,"cpuPercent":0})",
         false},
        {R"({"pid":7.0,"startedAt":100,"name":"n","executable":"","memoryMb":3,"cpuPercent":0})",
         false},
        {R"({"pid":7,"startedAt":1e2,"name":"n","executable":"","memoryMb":3,"cpuPercent":0})",
         false},
        {R"({"pid":7,"startedAt":100,"name":5,"executable":"","memoryMb":3,"cpuPercent":0})",
         false},
        {R"({"pid":7,"startedAt":100,"name":"n","executable":"","project":1,"memoryMb":3,"cpuPercent":0})",
         false},
        {R"("node")", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        auto value = json::parse_strict(text);
        // The text itself must parse, so that an expected refusal comes from the record reader and
        // not from broken JSON.
        ASSERT_TRUE(value);
        EXPECT_EQ(read_local_service(*value).has_value(), ok);
    }
    // A key given twice is refused by the strict parse itself.
    EXPECT_FALSE(json::parse_strict(R"({"pid":7,"pid":8})"));
}

// A copy of a harmless program under a developer name, started in its own folder.
class RealProcess {
  public:
    RealProcess(const test::TempDir& dir, const std::string& name, const char* program,
                std::vector<std::string> args) {
        executable_ = dir.file(name);
        // A real copy is needed: through a symbolic link the kernel would report the path of the
        // original program as the executable.
        std::filesystem::copy_file(program, executable_);
        std::filesystem::permissions(executable_, std::filesystem::perms::owner_all);
        // The pointers refer to the storage of executable_ and args, which both outlive the spawn
        // call; the list must end with a null pointer.
        std::vector<char*> argv{executable_.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output is dropped, which matters for the compressor that writes an endless stream to
        // descriptor 1.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // The working directory set here is what the scan is expected to report as the project.
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        EXPECT_EQ(posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argv.data(), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Nothing is signalled once reap() has run, since it sets pid_ to -1; the kernel may by then
    // have given the old number to another process.
    ~RealProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap();
        }
    }
    // Blocks until the child ends and returns its raw wait status, to be read with WIFSIGNALED and
    // WTERMSIG.
    int reap() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    const std::string& executable() const { return executable_; }

  private:
    std::string executable_;
    pid_t pid_ = -1;
};

// Runs a complete scan on each call, so the figures are fresh; nullopt means that the scan did not
// list the process.
std::optional<LocalService> listed(pid_t pid) {
    for (const auto& service : scan_services())
        if (service.pid == static_cast<std::uint32_t>(pid)) return service;
    return std::nullopt;
}

TEST(LocalServicesReal, ListCheckAndStop) {
    test::TempDir dir;
    // The expected folder is resolved first, because the kernel reports a working directory
    // without symbolic links.
    const std::string folder = std::filesystem::canonical(dir.path());
    RealProcess node(dir, "node", "/bin/sleep", {"30"});
    // exec must have happened before the process is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto service = listed(node.pid());
    ASSERT_TRUE(service);
    EXPECT_EQ(service->name, "node");
    EXPECT_EQ(service->executable, std::filesystem::canonical(node.executable()).string());
    EXPECT_EQ(service->project, folder);

    LocalService moved = *service;
    // Same pid with a start time one off stands for a number that was reused by a later process,
    // which must not be signalled.
    moved.startedAt += 1;
    EXPECT_EQ(stop_service_process(moved).error(),
              "Процесс изменился. Обновите список и повторите действие.");
    LocalService other_exe = *service;
    other_exe.executable = "/bin/sleep";
    EXPECT_EQ(stop_service_process(other_exe).error(),
              "Процесс изменился. Обновите список и повторите действие.");
    // Both refusals above must have left the process untouched.
    EXPECT_TRUE(node.running());

    // Fields that take no part in the check may differ.
    LocalService cosmetic = *service;
    cosmetic.name = "x";
    cosmetic.project.reset();
    cosmetic.memoryMb = 99;
    ASSERT_TRUE(stop_service_process(cosmetic));
    // Reaping comes before the last check: an ended child keeps its pid as a zombie until its
    // parent waits for it. The status also shows that the stop used SIGTERM and not SIGKILL.
    const int status = node.reap();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(stop_service_process(*service).error(), "Процесс уже завершен.");
}

// Runs the stop in a forked child whose kernel refuses one system call with `error` (a seccomp
// filter), and gives its result text ("" on success).
std::string stop_with_refused_call(const LocalService& service, long call, int error) {
    // A seccomp filter cannot be removed once installed, so it goes into a child that is thrown
    // away afterwards.
    return test::in_child([&]() -> std::string {
        // Loads the system call number and compares it with `call`. On a match the next statement
        // returns the chosen errno without running the call; otherwise one statement is skipped
        // and the call is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
            BPF_STMT(BPF_RET | BPF_K,
                     SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without the no-new-privileges flag, the kernel refuses a filter from an unprivileged
        // process.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return "filter refused";
        const auto stopped = stop_service_process(service);
        return stopped ? "" : stopped.error();
    });
}

TEST(LocalServicesReal, EachFailureOfTheSignalGivesItsText) {
    test::TempDir dir;
    RealProcess node(dir, "node", "/bin/sleep", {"30"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto service = listed(node.pid());
    ASSERT_TRUE(service);
    LocalService moved = *service;
    moved.startedAt += 1;
    const struct {
        const char* what;
        const LocalService& record;
        long call;
        int error;
        const char* text;
    } cases[] = {
        {"signal refused", *service, SYS_pidfd_send_signal, EPERM,
         "Не удалось отправить процессу запрос на завершение."},
        {"process gone at the signal", *service, SYS_pidfd_send_signal, ESRCH,
         "Процесс уже завершен."},
        {"no handle to pin it", *service, SYS_pidfd_open, EMFILE,
         "Не удалось отправить процессу запрос на завершение."},
        // Without a handle the record is still checked first.
        {"no handle, record changed", moved, SYS_pidfd_open, EMFILE,
         "Процесс изменился. Обновите список и повторите действие."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stop_with_refused_call(c.record, c.call, c.error), c.text) << c.what;
        // One process serves all the cases, so it must survive each. This also shows that a
        // refused handle or signal is not replaced by another way of ending the process.
        EXPECT_TRUE(node.running()) << c.what;
    }
}

TEST(LocalServicesReal, PidsThatCannotNameOneProcessAreRefused) {
    // The id of a running thread names no entry of the table either.
    std::promise<std::uint32_t> started;
    // Keeps the thread alive, and its id in use, until the loop has finished. It must be fulfilled
    // before the scope ends, as the jthread joins in its destructor.
    std::promise<void> done;
    std::jthread thread([&] {
        started.set_value(static_cast<std::uint32_t>(gettid()));
        done.get_future().wait();
    });
    const std::uint32_t thread_id = started.get_future().get();
    // Zero and 4294967295, which is -1 as a signed pid, address groups of processes in kill().
    // 4194304 is the upper limit of Linux pids, which stay below it.
    for (std::uint32_t pid : {0u, 4294967295u, 4194304u, thread_id}) {
        LocalService service;
        service.pid = pid;
        EXPECT_EQ(stop_service_process(service).error(), "Процесс уже завершен.") << pid;
    }
    done.set_value();
}

TEST(LocalServicesReal, BusyProcessShowsCpuShare) {
    test::TempDir dir;
    // Four compressing threads stay well above one processor's half even on a loaded machine.
    RealProcess busy(dir, "node-busy", "/usr/bin/xz", {"-T4", "-c", "/dev/zero"});
    // It must have used CPU time by the first reading to be measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A loaded machine (the rest of the suite runs beside it) can starve one scan; the best of
    // three shows what the process itself uses.
    float best = 0.0f;
    // Stops at the first reading above 50, so further scans are made only when one falls short.
    for (int attempt = 0; attempt < 3 && best <= 50.0f; ++attempt) {
        auto service = listed(busy.pid());
        ASSERT_TRUE(service);
        best = std::max(best, service->cpuPercent);
    }
    EXPECT_GT(best, 50.0f);
}

} // namespace
} // namespace vornatil
