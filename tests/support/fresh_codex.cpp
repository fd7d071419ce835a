/*
 * Copies the fake client's script with its fixed times replaced by one two hours ahead, and makes
 * the copy executable.
 */
#include "tests/support/fresh_codex.hpp"

#include "tests/support/test_env.hpp"

#include <ctime>

namespace vornatil::test {

std::string install_fresh_fake_codex(const std::string& folder) {
    std::string fake = read_file(std::string(VORNATIL_SOURCE_DIR) + "/tests/support/fake_codex.py");
    const auto future = std::to_string(static_cast<long long>(std::time(nullptr)) + 7200);
    // Both literals have ten digits, the length replaced below; each search restarts until none is
    // left.
    for (const char* fixed : {"1767225600", "1767830400"})
        for (auto at = fake.find(fixed); at != std::string::npos; at = fake.find(fixed))
            fake.replace(at, 10, future);
    const std::string path = folder + "/codex";
    write_file(path, fake, 0755);
    return path;
}

} // namespace vornatil::test
