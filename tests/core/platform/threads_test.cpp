/*
 * Names short-lived threads and reads the names back from /proc, to check both the cut to the
 * kernel's length and that the naming stays with the calling thread.
 */
#include "core/platform/threads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace vornatil::platform {
namespace {

// What the system shows for the calling thread.
std::string shown_name() {
    // The path uses the thread id because /proc/self/comm would show the main thread's name.
    std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadNameTest, TheCallingThreadShowsItsNameCutToWhatTheKernelKeeps) {
    const struct {
        std::string given, shown;
    } cases[] = {
        {"refresh loop", "refresh loop"},
        {"fetch Antigravity", "fetch Antigravi"},
    };
    // The kernel keeps 15 characters and a terminating null, so the second name loses the last two
    // of its 17. The main thread's name is saved to show that it stays unchanged.
    const std::string before = shown_name();
    for (const auto& c : cases) {
        std::string seen;
        std::thread([&] {
            name_this_thread(c.given);
            seen = shown_name();
        }).join();
        EXPECT_EQ(seen, c.shown) << c.given;
    }
    EXPECT_EQ(shown_name(), before);
}

} // namespace
} // namespace vornatil::platform
