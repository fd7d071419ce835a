// The real application on the virtual X server: its home, its programs and its windows.
#pragma once

#include "core/platform/process.hpp"
#include "tests/support/test_env.hpp"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vornatil::test {

// The variables of a clean start of the application with its home in `home`, without the
// display or the session bus.
std::vector<std::string> app_environment(const TempDir& home);

struct AppHome {
    TempDir dir;

    // A clean environment that keeps only the display of the test run.
    std::vector<std::string> environment(std::vector<std::string> extra = {}) const;
    // Marks the start as not the first one, so the popup stays in the tray.
    void not_first_run() const;
};

// A program of the build (bin/) and a file of tests/support.
std::string bin(const char* name);
std::string support(const char* name);

// Runs a command to its end; a command still running after `limit` fails the test.
platform::CommandResult run(const std::vector<std::string>& argv, std::vector<std::string> env,
                            std::chrono::seconds limit = std::chrono::seconds(40));

// With xdotool: press at the screen point (x, y), move by (dx, dy) in steps as a hand does,
// release.
void drag(int x, int y, int dx, int dy, const std::vector<std::string>& env);

// The toplevel window of the process `pid` with that title (and that width, when one is given:
// GTK may keep a hidden window of the same title); empty when none.
std::string window_of(pid_t pid, const std::vector<std::string>& env,
                      const std::string& title = "Vornatil", int width = 0);

} // namespace vornatil::test
