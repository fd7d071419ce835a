// Small helpers of the tests: temporary folders, environment overrides, files, processes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

void write_file(const std::string& path, std::string_view content, int mode = 0644);
std::string read_file(const std::string& path);
// Creates every missing folder of the path.
void make_dirs(const std::string& path);

struct ProcessResult {
    int exit_code = -1; // -1 when killed by a signal
    std::string out;
    std::string err;
};
// Runs a program to its end with the given extra environment ("NAME=value"; "NAME" alone
// removes it) and standard input from /dev/null; used for the built executable.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env_changes = {});

// Runs `body` in a forked child, so that process-wide changes (user id, resource limits, a
// seccomp filter) stay there and a hang ends with a 10 s alarm. Returns what the body returned
// ("" for no complaint), with a note when the child did not end normally.
std::string in_child(const std::function<std::string()>& body);

} // namespace vornatil::test
