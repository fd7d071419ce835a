/*
 * Runs install_panel against shell scripts that stand in for the GNOME and KDE packaging tools,
 * and checks which tool is started, with which arguments, and which sentence comes back. The
 * fixture points PATH at a temporary bin folder, so a script is found there by name and leaves a
 * record of its run beside that folder. XDG_CURRENT_DESKTOP selects the tool, and the resource
 * folder supplies the package path. The last two tests cover the parts below: locating the
 * resource folder from the program's path, and starting a tool and reading its end.
 */
#include "desktop/commands/install_panel.hpp"

#include "tests/support/test_env.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace vornatil {
namespace {

const std::string gnome_done =
    "Расширение установлено. После повторного входа в систему включите Vornatil в приложении "
    "Расширения.";
const std::string kde_done =
    "Виджет установлен. Добавьте Vornatil через меню Добавить виджеты вашей панели KDE.";
const std::string not_installed = "Не удалось установить интеграцию: возможно, она уже "
                                  "установлена. Инструкции доступны на vornatil.dev.";
const std::string other_desktop = "Для этого рабочего стола используйте мини-панель Vornatil.";

// Expects each part to end with a NUL, as the scripts' printf writes them. "a\0b\0" gives a and b,
// and an empty argument is kept as an empty part.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto end = text.find('\0', begin);
        parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// Stand-ins for the packaging tools on a PATH of their own. Each records its arguments and
// where its standard input comes from, fills both outputs past a pipe's buffer (a caller that
// does not drain them hangs), and then ends as told.
class InstallPanel : public ::testing::Test {
  protected:
    // Declared before path, whose value is built from it.
    test::TempDir dir;
    test::ScopedEnv path{"PATH", dir.file("bin")};

    InstallPanel() { test::make_dirs(dir.file("bin")); }

    void tool(const std::string& name, const std::string& ending, int mode = 0755) {
        test::write_file(dir.file("bin/" + name),
                         "#!/bin/sh\n"
                         "PATH=/usr/bin:/bin\n"
                         "printf '%s\\0' \"$@\" > '" +
                             dir.file(name + ".args") +
                             "'\n"
                             "readlink /proc/$$/fd/0 > '" +
                             dir.file(name + ".stdin") +
                             "'\n"
                             "head -c 200000 /dev/zero | tr '\\0' o\n"
                             "head -c 200000 /dev/zero | tr '\\0' e >&2\n" +
                             ending + "\n",
                         mode);
    }

    // No value means that the tool did not run at all, which is different from a run with other
    // arguments.
    std::optional<std::vector<std::string>> arguments(const std::string& name) const {
        if (!std::filesystem::exists(dir.file(name + ".args"))) return std::nullopt;
        return split_nul(test::read_file(dir.file(name + ".args")));
    }
};

// Both tools are present in every case, so a wrong choice shows up as a record of the wrong one.
TEST_F(InstallPanel, DesktopNamesChooseTheTool) {
    tool("gnome-extensions", "exit 0");
    tool("kpackagetool6", "exit 0");
    struct Case {
        std::optional<std::string> desktop;
        std::optional<std::string> tool; // the one that must run, none for no run
    };
    // The variable is a list separated by colons and compared without regard to case. GNOME wins
    // over KDE when both are listed. An entry has to match as a whole: "\xff GNOME" contains the
    // word but selects nothing.
    const Case cases[] = {
        {"GNOME", "gnome-extensions"},
        {"ubuntu:GNOME", "gnome-extensions"},
        {"Budgie:gnome", "gnome-extensions"},
        {"KDE:GNOME", "gnome-extensions"},
        {"KDE", "kpackagetool6"},
        {"kde", "kpackagetool6"},
        {"XFCE", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"\xff GNOME", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop.value_or("(unset)"));
        // Records of the previous case would otherwise look like a run in this one.
        std::filesystem::remove(dir.file("gnome-extensions.args"));
        std::filesystem::remove(dir.file("kpackagetool6.args"));
        test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
        const auto reply = install_panel(std::string("/opt/res"));
        if (!c.tool) {
            EXPECT_EQ(reply, fail(other_desktop));
            EXPECT_FALSE(arguments("gnome-extensions"));
            EXPECT_FALSE(arguments("kpackagetool6"));
        } else if (*c.tool == "gnome-extensions") {
            EXPECT_EQ(reply, gnome_done);
            EXPECT_EQ(
                arguments("gnome-extensions"),
                (std::vector<std::string>{"install", "--force",
                                          "/opt/res/resources/integrations/vornatil-gnome.zip"}));
            EXPECT_FALSE(arguments("kpackagetool6"));
        } else {
            EXPECT_EQ(reply, kde_done);
            EXPECT_EQ(
                arguments("kpackagetool6"),
                (std::vector<std::string>{"--type", "Plasma/Applet", "--install",
                                          "/opt/res/resources/integrations/vornatil-kde.zip"}));
            EXPECT_FALSE(arguments("gnome-extensions"));
        }
    }
}

// Any end other than exit code 0, be it another code or a signal, gives the same general sentence.
// A tool that is absent, or present without execute permission, counts as not found and gets a
// sentence naming the desktop.
TEST_F(InstallPanel, ToolOutcomes) {
    struct Case {
        const char* desktop;
        const char* program;
        std::optional<std::string> ending; // none: no tool at all
        int mode;
        Result<std::string> reply;
    };
    const Case cases[] = {
        {"GNOME", "gnome-extensions", "exit 0", 0755, gnome_done},
        {"KDE", "kpackagetool6", "exit 0", 0755, kde_done},
        {"GNOME", "gnome-extensions", "exit 1", 0755, fail(not_installed)},
        {"KDE", "kpackagetool6", "exit 3", 0755, fail(not_installed)},
        {"GNOME", "gnome-extensions", "kill -KILL $$", 0755, fail(not_installed)},
        {"KDE", "kpackagetool6", "kill -TERM $$", 0755, fail(not_installed)},
        {"GNOME", "gnome-extensions", std::nullopt, 0,
         fail("Не найдена утилита установки GNOME. Установите пакет интеграции с сайта.")},
        {"KDE", "kpackagetool6", std::nullopt, 0,
         fail("Не найдена утилита установки KDE Plasma. Установите пакет интеграции с сайта.")},
        {"KDE", "kpackagetool6", "exit 0", 0644,
         fail("Не найдена утилита установки KDE Plasma. Установите пакет интеграции с сайта.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.ending.value_or("(missing)") + " " +
                     std::to_string(c.mode));
        std::filesystem::remove(dir.file(std::string(c.program) + ".args"));
        // The script of an earlier case is removed too, so that the cases without an ending really
        // find no tool.
        std::filesystem::remove(dir.file(std::string("bin/") + c.program));
        if (c.ending) tool(c.program, *c.ending, c.mode);
        test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
        EXPECT_EQ(install_panel(std::string("/opt/res")), c.reply);
        // Only a script that could start leaves records. Its input must be /dev/null, so a tool
        // that asks a question reads end of file instead of waiting.
        if (c.ending && c.mode == 0755) {
            EXPECT_TRUE(arguments(c.program));
            EXPECT_EQ(test::read_file(dir.file(std::string(c.program) + ".stdin")), "/dev/null\n");
        }
    }
}

// A missing resource folder is reported before any tool starts. The desktop is checked even
// earlier, so an unsupported one gets its own sentence in both situations.
TEST_F(InstallPanel, NoResourceFolder) {
    tool("gnome-extensions", "exit 0");
    test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    EXPECT_EQ(install_panel(std::nullopt), fail("Не найдены файлы интеграции."));
    EXPECT_FALSE(arguments("gnome-extensions"));
    test::ScopedEnv other("XDG_CURRENT_DESKTOP", "XFCE");
    EXPECT_EQ(install_panel(std::nullopt), fail(other_desktop));
}

TEST_F(InstallPanel, PathIsPassedAsValidText) {
    tool("gnome-extensions", "exit 0");
    test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    // The byte 0xFF is not valid UTF-8. It reaches the tool as U+FFFD, the three bytes EF BF BD,
    // and the installation still goes ahead.
    EXPECT_EQ(install_panel(std::string("/opt/r\xff")), gnome_done);
    EXPECT_EQ(arguments("gnome-extensions")->back(),
              "/opt/r\xEF\xBF\xBD/resources/integrations/vornatil-gnome.zip");
}

// The packages the build made are found from the programs' folder, and a package that is
// not there is left to the tool to report.
TEST_F(InstallPanel, BuiltPackagesReachTheTool) {
    // The arguments are install, --force and the package path, so $3 is the package; the script
    // succeeds only if that file exists.
    tool("gnome-extensions", "[ -f \"$3\" ] && exit 0; exit 1");
    test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    const auto resources = resource_directory_for(std::string(VORNATIL_BIN_DIR) + "/vornatil");
    ASSERT_TRUE(resources);
    EXPECT_EQ(install_panel(resources), gnome_done);
    // The temporary folder holds no packages, so the script exits with 1 and the general sentence
    // is returned.
    EXPECT_EQ(install_panel(dir.path()), fail(not_installed));
}

// If resources/integrations lies beside the program, the program's own folder is the answer.
// Otherwise it is lib/vornatil next to the program's folder, returned without a check that it
// exists, as usr/lib/vornatil is never made here. A bare name without a folder gives no answer.
TEST(ResourceDirectory, BuildTreeAndInstalledTree) {
    test::TempDir dir;
    test::make_dirs(dir.file("build/bin/resources/integrations"));
    test::make_dirs(dir.file("usr/bin"));
    EXPECT_EQ(resource_directory_for(dir.file("build/bin/vornatil")), dir.file("build/bin"));
    EXPECT_EQ(resource_directory_for(dir.file("usr/bin/vornatil")), dir.file("usr/lib/vornatil"));
    EXPECT_EQ(resource_directory_for("/vornatil"), "/lib/vornatil");
    EXPECT_EQ(resource_directory_for("vornatil"), std::nullopt);
}

// A normal exit fills exit_code. A death by signal fills term_signal and leaves exit_code at -1,
// so the two cannot be confused.
TEST(RunInstallTool, StatusesAndStartFailures) {
    EXPECT_EQ(run_install_tool("/bin/sh", {"-c", "exit 7"})->exit_code, 7);
    const auto killed = run_install_tool("/bin/sh", {"-c", "kill -KILL $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->term_signal, SIGKILL);
    EXPECT_EQ(killed->exit_code, -1);
    EXPECT_EQ(run_install_tool("/nonexistent/tool", {}).error(), ToolFailure::start_failed);
    // A name that the PATH search does not find fails in the same way as a full path that does not
    // exist.
    test::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(run_install_tool("sh", {"-c", "exit 0"}).error(), ToolFailure::start_failed);
}

} // namespace
} // namespace vornatil
