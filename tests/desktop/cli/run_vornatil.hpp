// Runs the built executable with its data folder and home in a fresh temporary folder.
#pragma once

#include "tests/support/test_env.hpp"

#include <string>
#include <vector>

namespace vornatil::test {

inline const std::string vornatil_bin = std::string(VORNATIL_BIN_DIR) + "/vornatil";

struct CliHome {
    TempDir dir;
    std::string data() const { return dir.path() + "/data/Vornatil"; }

    // `timeout` ends a run that hangs, so such a fault fails the case instead of the suite.
    ProcessResult run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                      const std::string& program = vornatil_bin) const {
        std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", program};
        argv.insert(argv.end(), args.begin(), args.end());
        env.insert(env.begin(),
                   {"XDG_DATA_HOME=" + dir.path() + "/data", "HOME=" + dir.path() + "/home",
                    "XDG_CONFIG_HOME=" + dir.path() + "/config"});
        return run_process(argv, env);
    }
};

} // namespace vornatil::test
