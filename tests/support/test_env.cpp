/*
 * Gives tests temporary folders, scoped environment changes, file access and child processes. The
 * two classes undo their change in the destructor. run_process starts another program and collects
 * both its output streams through pipes, while in_child forks the test process itself and gets a
 * single text back; both read to the end of the pipe before they wait for the child, so a full
 * pipe cannot block it forever.
 */
#include "tests/support/test_env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vornatil::test {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the path is kept only
    // after the call.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/vornatil-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The filesystem calls below report through this instead of throwing, since an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    // Tests may leave read-only folders behind; give the owner access back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so links are left out: changing permissions through one
        // would touch a folder outside this tree. The change comes before the iterator steps into
        // the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied at once, because the setenv below may invalidate the pointer. old_ stays empty if the
    // variable was not set, which tells the destructor to unset it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void write_file(const std::string& path, std::string_view content, int mode) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    // Set explicitly because the mode of a newly created file depends on the umask, and an
    // existing file would keep its old mode.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened gives the same empty string as an empty one; process_dead relies on
// that for a vanished process. Reading to the end without asking for the size also suits /proc,
// where sizes are reported as 0.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void make_dirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env_changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& change : env_changes) {
        const auto eq = change.find('=');
        // Without '=' eq is npos and the whole string is the name. "A=1" replaces an inherited
        // "A=0"; plain "A" just drops it. The '=' in the comparison below spares a variable such
        // as "AB".
        const std::string name = change.substr(0, eq);
        std::erase_if(env, [&](const std::string& item) { return item.starts_with(name + "="); });
        if (eq != std::string::npos) env.push_back(change);
    }
    // These point into the strings of argv and env, so neither may change until the spawn is done.
    std::vector<char*> argp, envp;
    for (const auto& a : argv)
        argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made by dup2
    // as 1 and 2 do not carry the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see the end of the
    // output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("spawn failed: " + argv[0]);
    }
    ProcessResult result;
    // Both pipes are watched together: reading one to its end first could deadlock with a program
    // blocked on the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a real error closes this side; an interrupted read is tried again
                // in the next round. poll ignores a negative descriptor, so the other pipe goes on
                // alone.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The default action of SIGALRM kills a hung child. That closes its pipe end, so the
        // parent's read loop finishes and the signal is noted in the result.
        alarm(10);
        const std::string complaint = body();
        if (!complaint.empty() && write(fds[1], complaint.data(), complaint.size()) < 0) _exit(3);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(complaint.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string complaint;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        complaint.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return complaint + " (child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    // Covers a child that exited with a failure status without a text, such as status 3 after a
    // failed write.
    if (WEXITSTATUS(status) != 0 && complaint.empty()) return "child failed";
    return complaint;
}

} // namespace vornatil::test
