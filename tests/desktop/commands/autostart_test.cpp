/*
 * Checks how the autostart entry is written, found and removed, and how the program path is quoted
 * for its Exec line. Each entry test points XDG_CONFIG_HOME at a place under a temporary folder or
 * at an unusable value, so the real autostart folder is not touched.
 */
#include "desktop/commands/autostart.hpp"

#include "tests/support/test_env.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace vornatil {
namespace {

// Two layers of escaping add up. A dollar sign, quote or backtick gets one backslash for the
// quoted argument, which the string rules double, so $HOME becomes \\$HOME in the file. A
// backslash itself ends up as four. A percent sign is doubled because it would start a field code,
// but needs no quotes.
TEST(AutostartExec, QuotingByDesktopEntryRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/vornatil", "/usr/bin/vornatil"},
        {"/opt/My Apps/vornatil", "\"/opt/My Apps/vornatil\""},
        {"/a/100%/v", "/a/100%%/v"},
        {"/a/$HOME/v", "\"/a/\\\\$HOME/v\""},
        {"/a/\"q\"/v", "\"/a/\\\\\"q\\\\\"/v\""},
        {"/a/back\\slash", "\"/a/back\\\\\\\\slash\""},
        {"/a/`x`", "\"/a/\\\\`x\\\\`\""},
        {"/a/new\nline", "\"/a/new\\nline\""},
        {"", "\"\""},
    };
    for (const auto& [argument, expected] : cases) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(quote_exec_argument(argument), expected);
    }
}

TEST(AutostartEntry, WrittenAndRemovedUnderTheConfigFolder) {
    test::TempDir home;
    test::ScopedEnv config("XDG_CONFIG_HOME", home.file("cfg"));
    // APPIMAGE supplies the path for the Exec line; its space forces the quotes, while
    // --background stays outside them.
    test::ScopedEnv image("APPIMAGE", "/opt/Vornatil Images/v.AppImage");
    ASSERT_EQ(autostart_entry_path(), home.file("cfg") + "/autostart/vornatil.desktop");
    ASSERT_TRUE(set_autostart(true));
    const std::string text = test::read_file(autostart_entry_path());
    EXPECT_NE(text.find("\nExec=\"/opt/Vornatil Images/v.AppImage\" --background\n"),
              std::string::npos);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(std::filesystem::exists(autostart_entry_path()));
    EXPECT_TRUE(set_autostart(false)); // already off
}

TEST(AutostartEntry, RelativeConfigHomeFallsBackToHome) {
    test::TempDir home;
    test::ScopedEnv config("XDG_CONFIG_HOME", "rel");
    test::ScopedEnv home_env("HOME", home.path());
    EXPECT_EQ(autostart_entry_path(), home.path() + "/.config/autostart/vornatil.desktop");
}

TEST(AutostartEntry, FailsWhereTheFolderCannotBeMade) {
    test::TempDir home;
    // A regular file stands where the config folder belongs, so no autostart folder can be created
    // below it.
    test::write_file(home.file("cfg"), "a file, not a folder");
    test::ScopedEnv config("XDG_CONFIG_HOME", home.file("cfg"));
    EXPECT_FALSE(set_autostart(true));
}

} // namespace
} // namespace vornatil
