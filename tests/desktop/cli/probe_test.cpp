#include "tests/desktop/cli/run_vornatil.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace vornatil::test {
namespace {

TEST(Probe, AnUnknownNameFailsWithExitCodeOne) {
    CliHome home;
    const auto result = home.run({"--probe", "codex"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "codex: Неизвестный провайдер.\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(Probe, FetchesTheNamesInTheirOrderAndGoesOnAfterAFailure) {
    CliHome home;
    const auto result =
        home.run({"--probe", "Kimi ", "KIMI", "", "Kimi"},
                 {"KIMI_CODE_HOME=" + home.dir.path() + "/none", "KIMI_CODE_API_KEY"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 1);
    // Names are taken as given: no trimming, no case folding.
    EXPECT_TRUE(result.err.starts_with("Kimi : Неизвестный провайдер.\n"
                                       "KIMI: Неизвестный провайдер.\n"
                                       ": Неизвестный провайдер.\n"
                                       "Kimi: "))
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 4) << result.err;
}

} // namespace
} // namespace vornatil::test
