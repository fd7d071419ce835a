// The fake Codex client with its reset times moved two hours past now, so the application takes
// its figures for fresh: 75 % left of the first window.
#pragma once

#include <string>

namespace vornatil::test {

// Writes the client into `folder` and returns its path, for CODEX_PATH.
std::string install_fresh_fake_codex(const std::string& folder);

} // namespace vornatil::test
