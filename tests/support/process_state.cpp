/*
 * Reads a process's state from its entries under /proc, once for presence and by polling for
 * death.
 */
#include "tests/support/process_state.hpp"

#include "tests/support/test_env.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vornatil::test {

bool process_gone(pid_t pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

bool process_dead(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return true;
        // The state letter comes after the command name in parentheses. That name may itself
        // contain ')', so the last one counts: "7 (a)b) Z" gives 'Z'.
        const auto paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace vornatil::test
