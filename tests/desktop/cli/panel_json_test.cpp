/*
 * Runs the program with --panel-json against prepared data folders and checks what it prints. A
 * table pairs a function that puts something at the place of panel-state.json with the output
 * expected for it; the loop starts the program only after that function has run. What cannot be
 * read as one JSON value within the size limit yields the empty snapshot, still with exit code 0
 * and a silent error stream.
 */
#include "tests/desktop/cli/run_vornatil.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vornatil::test {
namespace {

const std::string empty_snapshot = "{\"providers\":[],\"updatedAt\":0,\"version\":1}\n";
// 64 MiB, inclusive. The text {"version":1} has 13 bytes, so limit - 13 spaces fill a file of
// exactly 67,108,864 bytes, which is still printed, while limit - 12 make it one byte too long.
constexpr std::size_t limit = 67'108'864;

struct PanelCase {
    const char* what;
    std::function<void(const std::string& file)> place;
    std::string expected;
};

void content(const std::string& file, const std::string& text) {
    make_dirs(std::filesystem::path(file).parent_path());
    write_file(file, text);
}

// The text is captured by value because the returned function runs later, in the loop, when the
// parameter is gone.
std::function<void(const std::string&)> holding(std::string text) {
    return [text](const std::string& file) { content(file, text); };
}

TEST(PanelJson, PrintsTheFileCompactAndSortedOrTheEmptySnapshot) {
    const std::vector<PanelCase> cases = {
        {"no file yet", [](const std::string&) {}, empty_snapshot},
        {"a folder at the file's place", [](const std::string& f) { make_dirs(f); },
         empty_snapshot},
        {"invalid JSON", holding("{\"providers\":["), empty_snapshot},
        {"garbage after the value", holding("{} {}"), empty_snapshot},
        {"a NUL byte and garbage after the value",
         holding(std::string("{\"version\":1}") + '\0' + "GARBAGE"), empty_snapshot},
        {"an empty file", holding(""), empty_snapshot},
        {"invalid UTF-8 in a text", holding("[\"\xff\"]"), empty_snapshot},
        {"nesting deeper than any snapshot", holding(std::string(100000, '[')), empty_snapshot},
        {"members unsorted, nested, with spaces",
         holding("{ \"version\": 1,\n \"providers\": [ {\"stale\": false, \"remaining\": 42.5, "
                 "\"name\": \"Codex\"} ],\r\n \"updatedAt\": 1700000000.0, \"appPath\": null }\n"),
         "{\"appPath\":null,\"providers\":[{\"name\":\"Codex\",\"remaining\":42.5,\"stale\":false}]"
         ","
         "\"updatedAt\":1700000000.0,\"version\":1}\n"},
        {"integers and floats kept apart", holding("[1, 1.0, 2.50, 1e3, 18446744073709551615]"),
         "[1,1.0,2.5,1000.0,18446744073709551615]\n"},
        {"a bare number", holding(" 42 "), "42\n"},
        {"texts with escapes and raw UTF-8",
         holding("{\"b\":\"\\u0436\\n\\/\",\"a\":\"\xd0\xb6\"}"),
         "{\"a\":\"\xd0\xb6\",\"b\":\"\xd0\xb6\\n/\"}\n"},
        {"exactly 64 MiB", holding("{\"version\":1}" + std::string(limit - 13, ' ')),
         "{\"version\":1}\n"},
        {"one byte over 64 MiB", holding("{\"version\":1}" + std::string(limit - 12, ' ')),
         empty_snapshot},
        {"a FIFO",
         [](const std::string& f) {
             make_dirs(std::filesystem::path(f).parent_path());
             // With no writer at the other end, an ordinary blocking open for reading would wait
             // here without end.
             mkfifo(f.c_str(), 0600);
         },
         empty_snapshot},
        {"a link to an endless device",
         [](const std::string& f) {
             make_dirs(std::filesystem::path(f).parent_path());
             // The device reports size 0 yet never runs out of bytes, so a size check before
             // reading would not stop it.
             std::filesystem::create_symlink("/dev/zero", f);
         },
         empty_snapshot},
    };
    for (const auto& c : cases) {
        CliHome home;
        c.place(home.data() + "/panel-state.json");
        const auto result = home.run({"--panel-json"});
        EXPECT_EQ(result.out, c.expected) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.exit_code, 0) << c.what;
    }
}

TEST(PanelJson, FollowsTheDataFolderOfTheEnvironment) {
    CliHome home;
    content(home.dir.path() + "/home/.local/share/Vornatil/panel-state.json", "[\"home\"]");
    content(home.data() + "/panel-state.json", "[\"xdg\"]");
    EXPECT_EQ(home.run({"--panel-json"}).out, "[\"xdg\"]\n");
    // A relative XDG_DATA_HOME is ignored in favour of the folder under the home directory; the
    // two texts differ so that the output tells which file was read.
    EXPECT_EQ(home.run({"--panel-json"}, {"XDG_DATA_HOME=relative"}).out, "[\"home\"]\n");
}

} // namespace
} // namespace vornatil::test
