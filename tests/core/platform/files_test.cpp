/*
 * Exercises the data folder lookup, the bounded reading of files and the saving of files against a
 * real file system. A save goes to a temporary file beside the target and is then renamed over it,
 * so the tests put obstacles, size limits and kills along that path and check that the old content
 * stays whole. Tests that change the user id or a resource limit do so inside in_child and hand
 * back a complaint as text, empty when all went well. Error texts are compared word for word.
 */
#include "core/platform/files.hpp"
#include "tests/support/test_env.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <pwd.h>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vornatil::platform {
namespace {

using test::in_child;
using test::ScopedEnv;
using test::TempDir;

// Separate copies of the texts, so that a change of wording in the code under test shows up as a
// failure.
const std::string read_failed = "Не удалось прочитать локальные данные.";
const std::string too_large = "Локальный файл данных слишком большой.";
const std::string folder_failed = "Не удалось создать папку данных.";
const std::string open_failed = "Не удалось записать локальные данные.";
const std::string save_failed = "Не удалось сохранить локальные данные.";
// Belongs to the last step of a save: the temporary file is complete but could not be renamed over
// the target.
const std::string not_saved = "Данные доступны в памяти, но не сохраняются на диск.";

// Gives the fallback when the call succeeded. Callers pass one that differs from the error they
// expect, so an unwanted success fails the comparison.
template <class T, class E> E error_of(const std::expected<T, E>& result, E fallback) {
    return result ? fallback : result.error();
}
// Lets a literal serve as the fallback; in the general form it would make the compiler deduce two
// different types for E.
template <class T>
std::string error_of(const std::expected<T, std::string>& result, const char* fallback) {
    return result ? fallback : result.error();
}

// Asks the account database and not HOME; gives an empty string if the user has no entry.
std::string account_home() {
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// A user id without an entry in the account database, so that no home directory is found.
constexpr uid_t homeless_uid = 54321;

// Empty when the write failed with exactly this text, otherwise a description, which suits the
// in_child callers that compare with "".
std::string expect_text(const Result<void>& result, const std::string& text) {
    if (result) return "write succeeded, wanted: " + text;
    if (result.error() != text) return "got: " + result.error() + " wanted: " + text;
    return "";
}

// An empty optional leaves the variable unset, while an empty string sets it to nothing. The
// lookup has to cope with both.
struct DataDirCase {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected; // "~" stands for the account database's home directory
};

TEST(DataDir, FollowsTheEnvironmentAtEachCall) {
    // An absolute XDG_DATA_HOME wins, and a relative or empty one is passed over for HOME. HOME is
    // taken even when relative; if it is unset or empty, the account database decides. A trailing
    // slash does not double in the result.
    const std::vector<DataDirCase> cases = {
        {"/data/x", "/home/u", "/data/x/Vornatil"},
        {"/data/x/", "/home/u", "/data/x/Vornatil"},
        {"rel", "/home/u", "/home/u/.local/share/Vornatil"},
        {"", "/home/u", "/home/u/.local/share/Vornatil"},
        {std::nullopt, "/home/u/", "/home/u/.local/share/Vornatil"},
        {std::nullopt, "relhome", "relhome/.local/share/Vornatil"},
        {std::nullopt, "/", "/.local/share/Vornatil"},
        {std::nullopt, std::nullopt, "~/.local/share/Vornatil"},
        {std::nullopt, "", "~/.local/share/Vornatil"},
    };
    // Set for the whole table and seen in none of the expected paths: the temporary directory does
    // not count while a home can be found.
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    for (const auto& c : cases) {
        // Set anew on each turn, so the lookup has to read the environment each time and cannot
        // keep an earlier answer.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        std::string expected = c.expected;
        // Replaces the tilde by the real home: "~/.local/share/Vornatil" keeps everything after
        // its first character.
        if (expected.starts_with("~")) expected = account_home() + expected.substr(1);
        EXPECT_EQ(data_dir(), expected) << "XDG_DATA_HOME=" << c.xdg.value_or("(unset)")
                                        << " HOME=" << c.home.value_or("(unset)");
        EXPECT_EQ(data_file("panel-state.json"), expected + "/panel-state.json");
    }
}

TEST(DataDir, WithoutAnyHomeFallsBackToTheTemporaryDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account";
    // Root cannot take its id back after setuid, so the change must stay out of the test process.
    EXPECT_EQ(in_child([] {
                  if (setuid(homeless_uid) != 0) return std::string("setuid failed");
                  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
                  ScopedEnv home("HOME", std::nullopt);
                  std::string complaint;
                  // Collects the mismatches instead of stopping at the first, so one run shows
                  // them all.
                  const auto check = [&](std::optional<std::string> tmpdir, std::string want) {
                      ScopedEnv tmp("TMPDIR", tmpdir);
                      if (data_dir() != want)
                          complaint += "got " + data_dir() + " want " + want + "\n";
                  };
                  check("/var/tmp", "/var/tmp/Vornatil");
                  // An empty TMPDIR is used as it stands and gives a relative path; just an unset
                  // one leads to /tmp.
                  check("", "Vornatil");
                  check(std::nullopt, "/tmp/Vornatil");
                  return complaint;
              }),
              "");
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutHanging) {
    TempDir dir;
    test::write_file(dir.file("data.json"), "{}");
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait
    // forever.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Reading /dev/zero gives bytes without end, and following the link must not make it
    // acceptable.
    std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
    std::filesystem::create_symlink(dir.file("data.json"), dir.file("link"));
    EXPECT_EQ(in_child([&] {
                  std::string complaint;
                  for (const char* name : {"missing", "fifo", "zero", "."}) {
                      auto result = read_data_file(dir.file(name));
                      // A missing file, a FIFO, a device and a directory share one text. For the
                      // device this also means it is not reported as too large.
                      if (result || result.error() != read_failed)
                          complaint += std::string(name) + " was not refused\n";
                  }
                  return complaint;
              }),
              "");
    // A link to a regular file is followed.
    EXPECT_EQ(read_data_file(dir.file("link")), "{}");
}

// The limit itself is still allowed: data_file_limit spaces are read in full, one more is refused.
TEST(ReadRegularFile, AcceptsTheLimitExactlyAndRefusesOneByteMore) {
    TempDir dir;
    const std::string at_limit = dir.file("at-limit");
    const std::string over = dir.file("over");
    const std::string huge = dir.file("huge");
    test::write_file(at_limit, std::string(data_file_limit, ' '));
    test::write_file(over, std::string(data_file_limit + 1, ' '));
    // A sparse file far beyond the limit: only limit + 1 bytes of it are read.
    test::write_file(huge, "");
    // 1 << 40 bytes is one tebibyte. Reading it whole would exhaust memory or time, so the test
    // also shows that reading stops early.
    ASSERT_EQ(truncate(huge.c_str(), off_t{1} << 40), 0);

    auto exact = read_data_file(at_limit);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), data_file_limit);
    EXPECT_EQ(error_of(read_data_file(over), ""), too_large);
    EXPECT_EQ(error_of(read_data_file(huge), ""), too_large);

    test::write_file(dir.file("small"), "0123456789");
    // Ten bytes pass a limit of 10 and fail a limit of 9.
    EXPECT_EQ(read_regular_file(dir.file("small"), 10), "0123456789");
    // The fallback is the other error value, so a success cannot be mistaken for too_large.
    EXPECT_EQ(error_of(read_regular_file(dir.file("small"), 9), ReadError::cannot_read),
              ReadError::too_large);
    test::write_file(dir.file("empty"), "");
    // An empty file is a valid result here; whether empty content makes sense is left to the
    // parser.
    EXPECT_EQ(read_regular_file(dir.file("empty")), "");
}

TEST(LoadJsonFile, GivesTheCorruptTextWhenTheParserRefuses) {
    TempDir dir;
    const auto parse = [](const std::string& text) -> std::optional<nlohmann::json> {
        // With the last argument false the library reports bad input as a discarded value instead
        // of throwing, and the next line turns that into an empty optional.
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    };
    // These files can be read without trouble, so the error must speak of corrupt data and not of
    // failed reading.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "empty"}, {" \n\t\r", "white space only"}, {"{} x", "garbage after the value"}};
    for (const auto& [content, what] : refused) {
        test::write_file(dir.file("d.json"), content);
        auto result = load_json_file<nlohmann::json>(dir.file("d.json"), parse);
        EXPECT_EQ(error_of(result, ""), corrupt_data_text) << what;
    }
    // White space around a value is no corruption, including a carriage return at the end.
    test::write_file(dir.file("d.json"), " {\"a\": 1}\r\n");
    EXPECT_EQ(load_json_file<nlohmann::json>(dir.file("d.json"), parse),
              nlohmann::json({{"a", 1}}));
    // The parser is not to blame for a missing file, so the reading error comes through unchanged.
    EXPECT_EQ(error_of(load_json_file<nlohmann::json>(dir.file("missing.json"), parse), ""),
              read_failed);
}

TEST(WriteFileAtomically, CreatesEveryMissingFolderAndLeavesNoTemporaryFile) {
    TempDir dir;
    // None of a, b and Vornatil exists yet, so three folders have to be made in one save.
    const std::string target = dir.path() + "/a/b/Vornatil/preferences.json";
    ASSERT_TRUE(write_file_atomically(target, std::string_view("{\"x\":1}")));
    EXPECT_EQ(test::read_file(target), "{\"x\":1}");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a/b/Vornatil/preferences.tmp"));
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask can be read only by setting it, so it is put to 0 and restored at once.
    const mode_t mask = umask(0);
    umask(mask);
    // The file is created for its owner alone, less whatever the mask removes: with a mask of 022
    // the result is still 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);

    // The writer is given an empty buffer and what it appends is the whole file.
    ASSERT_TRUE(write_file_atomically(target, [](std::string& out) -> Result<void> {
        // The target already holds the first save, and none of it may show up in the buffer.
        EXPECT_TRUE(out.empty());
        out += "[1]";
        return {};
    }));
    EXPECT_EQ(test::read_file(target), "[1]");
}

TEST(WriteFileAtomically, ReusesALeftoverTemporaryFile) {
    TempDir dir;
    // Longer than the new content on purpose: without truncation, thousands of "z" would follow
    // the "{}" into the target.
    test::write_file(dir.file("preferences.tmp"), std::string(5000, 'z'), 0644);
    ASSERT_TRUE(write_file_atomically(dir.file("preferences.json"), std::string_view("{}")));
    EXPECT_EQ(test::read_file(dir.file("preferences.json")), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir.file("preferences.tmp")));
}

TEST(WriteFileAtomically, PathsWithoutAFolderOrAName) {
    // None of these ends in a usable file name: "dir/" stops at the slash and "/tmp/.." names a
    // folder. They are refused with a text of their own.
    for (const std::string path : {"", "/", "/tmp/..", "dir/"}) {
        EXPECT_EQ(error_of(write_file_atomically(path, std::string_view("{}")), ""),
                  "Неизвестная папка данных.")
            << path;
    }
}

// One thing that stands in the way of a save, and the error text it must lead to.
struct Obstacle {
    const char* what;
    std::function<void(const TempDir&)> place;
    std::string target; // relative to the folder
    std::string text;
};

// The text tells how far the save got: folder_failed before any file is opened, open_failed at the
// temporary file, not_saved at the final rename.
TEST(WriteFileAtomically, RealObstaclesGiveTheirTextsAndKeepTheOldFile) {
    const std::vector<Obstacle> cases = {
        {"a file where the folder should be",
         [](const TempDir& d) { test::write_file(d.file("Vornatil"), "keep"); },
         "Vornatil/panel-state.json", folder_failed},
        {"a file where an ancestor should be",
         [](const TempDir& d) { test::write_file(d.file("share"), "keep"); },
         "share/Vornatil/panel-state.json", folder_failed},
        {"a directory at the temporary name",
         [](const TempDir& d) { test::make_dirs(d.file("panel-state.tmp")); }, "panel-state.json",
         open_failed},
        {"a FIFO at the temporary name",
         [](const TempDir& d) { mkfifo(d.file("panel-state.tmp").c_str(), 0600); },
         "panel-state.json", open_failed},
        {"a link at the temporary name",
         [](const TempDir& d) {
             // If the link were followed, the save would overwrite this file, which the check for
             // "keep" below would notice.
             test::write_file(d.file("elsewhere"), "keep");
             std::filesystem::create_symlink(d.file("elsewhere"), d.file("panel-state.tmp"));
         },
         "panel-state.json", open_failed},
        {"a non-empty directory at the target",
         [](const TempDir& d) {
             // A file cannot be renamed over a directory, so this case passes the earlier steps
             // and fails at the last one.
             test::make_dirs(d.file("panel-state.json"));
             test::write_file(d.file("panel-state.json/inside"), "keep");
         },
         "panel-state.json", not_saved},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A neighbour in the same folder, to show that a failed save touches nothing else.
        test::write_file(dir.file("old.json"), "old");
        c.place(dir);
        EXPECT_EQ(in_child([&] {
                      return expect_text(
                          write_file_atomically(dir.file(c.target), std::string_view("{\"n\":2}")),
                          c.text);
                  }),
                  "")
            << c.what;
        EXPECT_EQ(test::read_file(dir.file("old.json")), "old");
        for (const char* kept : {"Vornatil", "share", "elsewhere", "panel-state.json/inside"}) {
            // Each case places just some of these names, and in some cases a name is a folder, so
            // only the regular files are compared.
            if (std::filesystem::is_regular_file(dir.file(kept))) {
                EXPECT_EQ(test::read_file(dir.file(kept)), "keep") << c.what;
            }
        }
    }
}

// The data survive in the temporary file when the rename fails. Its name replaces the last
// extension: "a.tar.gz" becomes "a.tar.tmp", and a name without one gains ".tmp".
TEST(WriteFileAtomically, AFailedRenameLeavesTheCompleteTemporaryFile) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"panel-state.json", "panel-state.tmp"},
        {"usage-history-v2.json", "usage-history-v2.tmp"},
        {"noext", "noext.tmp"},
        {"a.tar.gz", "a.tar.tmp"},
    };
    for (const auto& [name, temp] : names) {
        TempDir dir;
        // The folder inside makes the target a non-empty directory, which rename cannot replace,
        // even for root.
        test::make_dirs(dir.file(name) + "/full");
        EXPECT_EQ(error_of(write_file_atomically(dir.file(name), std::string_view("[1,2]")), ""),
                  not_saved);
        EXPECT_EQ(test::read_file(dir.file(temp)), "[1,2]") << name;
        EXPECT_EQ(not_saved_message(), not_saved);
    }
}

TEST(WriteFileAtomically, AFailingWriterLeavesTheTargetAlone) {
    TempDir dir;
    test::write_file(dir.file("preferences.json"), "old");
    // A writer may fail by returning an error or by throwing; the save has to turn both into the
    // same result.
    const std::vector<std::pair<const char*, RecordWriter>> writers = {
        {"error", [](std::string&) -> Result<void> { return fail("x"); }},
        {"exception",
         [](std::string& out) -> Result<void> {
             out = nlohmann::json("\xff").dump(); // invalid UTF-8 throws
             return {};
         }},
    };
    for (const auto& [what, writer] : writers) {
        // The caller gets one fixed text: neither the writer's own "x" nor the exception comes
        // through.
        EXPECT_EQ(error_of(write_file_atomically(dir.file("preferences.json"), writer), ""),
                  "Не удалось подготовить данные.")
            << what;
        EXPECT_EQ(test::read_file(dir.file("preferences.json")), "old");
        // Unlike a failed rename, a failed writer leaves no temporary file behind.
        EXPECT_FALSE(std::filesystem::exists(dir.file("preferences.tmp")));
    }
    // The folder is made before the record is serialized.
    EXPECT_FALSE(write_file_atomically(dir.file("new/preferences.json"), writers[0].second));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("new")));
}

TEST(WriteFileStreamed, WritesThePartsInOrderAndKeepsTheTargetOnAnyFailure) {
    TempDir dir;
    const std::string target = dir.file("usage-history-v2.json");
    ASSERT_TRUE(write_file_streamed(target, [](const ContentSink& sink) -> Result<void> {
        // An empty part is accepted and adds nothing.
        EXPECT_TRUE(sink("{\"a\":") && sink("") && sink("[1,2]}"));
        return {};
    }));
    EXPECT_EQ(test::read_file(target), "{\"a\":[1,2]}");

    // Both writers fail after handing over a part, so the beginning of a broken document may exist
    // somewhere, but not in the target.
    const std::vector<std::pair<const char*, StreamedWriter>> failing = {
        {"error after a part",
         [](const ContentSink& sink) -> Result<void> {
             (void)sink("{\"half\":");
             return fail("x");
         }},
        {"exception after a part",
         [](const ContentSink& sink) -> Result<void> {
             (void)sink("{\"half\":");
             throw std::runtime_error("x");
         }},
    };
    for (const auto& [what, writer] : failing) {
        EXPECT_EQ(error_of(write_file_streamed(target, writer), ""),
                  "Не удалось подготовить данные.")
            << what;
        // Still the content of the first save, and not the "half" part.
        EXPECT_EQ(test::read_file(target), "{\"a\":[1,2]}") << what;
    }
    // A part the disk cannot take fails the save, whatever the writer says of it afterwards.
    // The parts outgrow what the writer gathers before writing, so the second one reaches the
    // disk while the sink still has it.
    EXPECT_EQ(in_child([&] {
                  // By default SIGXFSZ ends the process; ignored, it lets the write return an
                  // error that the save can report.
                  signal(SIGXFSZ, SIG_IGN);
                  // 2 << 20 is 2 MiB, as both the soft and the hard limit.
                  const rlimit limit{2 << 20, 2 << 20};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
                  return expect_text(
                      write_file_streamed(target,
                                          [](const ContentSink& sink) -> Result<void> {
                                              // 3 << 19 is 1.5 MiB: the first part fits the 2 MiB
                                              // limit, the second would bring the file to 3 MiB.
                                              const std::string part(3 << 19, 'x');
                                              const bool first = sink(part);
                                              const bool second = sink(part);
                                              // Once a part has failed, even a single byte is
                                              // refused. Any other course returns an error here,
                                              // which gives a different text than save_failed;
                                              // otherwise the writer claims success and the save
                                              // must fail all the same.
                                              if (!first || second || sink("y"))
                                                  return fail("a failed part was taken");
                                              return {};
                                          }),
                      save_failed);
              }),
              "");
    EXPECT_EQ(test::read_file(target), "{\"a\":[1,2]}");
}

// Bytes that show a part out of place, a part written twice or padding left behind.
std::string assorted_bytes(std::size_t size) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() % 255 + 1);
    // The values run from 1 to 255. With no zero byte in the content, zero padding left in a file
    // cannot pass for data.
    return bytes;
}

// Hands `content` to the sink in parts of assorted sizes, small ones and ones larger than any
// buffer the writer may keep.
StreamedWriter in_assorted_parts(const std::string& content) {
    // Holds a reference to `content`, so the string has to outlive the returned writer.
    return [&content](const ContentSink& sink) -> Result<void> {
        // Sizes beside 4096, an empty part, and one just over 1 MiB. A cycle adds up to 1,650,702
        // bytes, so 13,000,000 bytes go through it seven times and partly an eighth.
        constexpr std::size_t sizes[] = {1, 4095, 0, 7, 4096, 524288, 3, 1048579, 65536, 4097};
        std::string_view rest = content;
        for (std::size_t i = 0; !rest.empty(); ++i) {
            // The last part is cut to what is left. An empty part takes nothing from `rest`, but
            // `i` still moves on, so the loop ends.
            const std::size_t size = std::min(rest.size(), sizes[i % std::size(sizes)]);
            if (!sink(rest.substr(0, size))) return fail("a part was refused");
            rest.remove_prefix(size);
        }
        return {};
    };
}

// Content that ends on, just before or just after a multiple of a block is where joining is most
// likely to lose or repeat bytes.
TEST(WriteFileStreamed, JoinsThePartsToTheExactContentOfAnyLength) {
    const std::string bytes = assorted_bytes(13'000'000);
    std::vector<std::string> folders = {"the usual temporary folder"};
    if (std::filesystem::is_directory("/dev/shm"))
        folders.push_back("/dev/shm");
    else
        std::cout << "no /dev/shm: the folder in memory is not tried\n";
    for (const auto& folder : folders) {
        // Stays empty for the first entry, which is a label and not a path. Declared before `dir`,
        // so TMPDIR is changed before the folder is made and restored after the folder object is
        // gone.
        std::optional<ScopedEnv> tmp;
        if (folder.starts_with('/')) tmp.emplace("TMPDIR", folder);
        TempDir dir;
        const std::string target = dir.file("usage-history-v2.json");
        // The largest size comes first, so each later save replaces a file and would show a tail
        // left from longer content. The others lie around 4096 bytes and 1 MiB.
        for (const std::size_t size :
             {std::size_t{13'000'000}, std::size_t{0}, std::size_t{1}, std::size_t{4095},
              std::size_t{4096}, std::size_t{4097}, std::size_t{(1 << 20) - 1},
              std::size_t{1 << 20}, std::size_t{(1 << 20) + 1}}) {
            const std::string content = bytes.substr(0, size);
            ASSERT_TRUE(write_file_streamed(target, in_assorted_parts(content)))
                << folder << ", " << size << " bytes";
            const std::string read = test::read_file(target);
            EXPECT_EQ(read.size(), size) << folder;
            // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
            EXPECT_TRUE(read == content) << folder << ", " << size << " bytes";
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("usage-history-v2.tmp"))) << folder;
    }
}

// A file size limit off the device's block size cuts a direct write to a length the file system
// refuses: what it refused is written the usual way, from where the direct writes stopped.
TEST(WriteFileStreamed, FinishesTheUsualWayWhereADirectWriteIsRefused) {
    // Long enough for the larger case, which takes 1 MiB and 4150 bytes.
    const std::string bytes = assorted_bytes((1 << 20) + 8192);
    struct Case {
        std::size_t limit, size;
    };
    // 4150 bytes fit under the limit of 4196, but a write rounded up to blocks of 4096 would reach
    // 8192 and cross it. The second case meets the same cut after a full 1 MiB has been written.
    for (const auto& [limit, size] : {Case{4196, 4150}, Case{(1 << 20) + 4196, (1 << 20) + 4150}}) {
        TempDir dir;
        const std::string target = dir.file("usage-history-v2.json");
        const std::string content = bytes.substr(0, size);
        EXPECT_EQ(in_child([&] {
                      // Otherwise the signal would end the process at the first write past the
                      // limit.
                      signal(SIGXFSZ, SIG_IGN);
                      const rlimit fsize{limit, limit};
                      if (setrlimit(RLIMIT_FSIZE, &fsize) != 0)
                          return std::string("setrlimit failed");
                      // The save has to succeed here, since the content itself stays below the
                      // limit.
                      if (!write_file_streamed(target, in_assorted_parts(content)))
                          return std::string("save failed");
                      return std::string();
                  }),
                  "")
            << size << " bytes";
        EXPECT_TRUE(test::read_file(target) == content) << size << " bytes";
    }
}

TEST(WriteFileAtomically, AFullDiskKeepsThePreviousFile) {
    TempDir dir;
    test::write_file(dir.file("preferences.json"), "old");
    EXPECT_EQ(in_child([&] {
                  // The file size limit makes write() fail the way a full disk does.
                  signal(SIGXFSZ, SIG_IGN);
                  // The content is 1 MiB, so the write breaks off after at most 4096 bytes.
                  const rlimit limit{4096, 4096};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
                  return expect_text(write_file_atomically(dir.file("preferences.json"),
                                                           std::string(1 << 20, 'x')),
                                     save_failed);
              }),
              "");
    // The limit was hit in the temporary file, so the target was not touched.
    EXPECT_EQ(test::read_file(dir.file("preferences.json")), "old");
}

// One save's content: its seed and length up front, then bytes that follow from the seed, so
// that a file cut short or made of two saves shows.
std::string save_content(std::uint32_t seed, std::size_t size) {
    // The first line counts towards `size`, so the finished text is `size` bytes long.
    std::string out = std::to_string(seed) + " " + std::to_string(size) + "\n";
    // The steps below would stay at zero forever if started from zero, so the lowest bit is set.
    // Seeds 2 and 3 therefore give the same letters, but their first lines still differ.
    std::uint32_t x = seed | 1;
    while (out.size() < size) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        out += static_cast<char>('a' + x % 26);
    }
    return out;
}

// Reads seed and length back from the first line, builds the content again and compares the whole
// of it. A missing tail or a mix of two saves cannot match.
bool is_whole_save(const std::string& text) {
    std::uint32_t seed = 0;
    std::size_t size = 0;
    if (std::sscanf(text.c_str(), "%u %zu", &seed, &size) != 2) return false;
    return text == save_content(seed, size);
}

TEST(WriteFileAtomically, TwoProcessesKilledAtRandomLeaveAWholeOldOrNewFile) {
    TempDir dir;
    const std::string target = dir.file("usage-history-v2.json");
    const unsigned seed = std::random_device{}();
    // Names the seed in a failure message, so the same delays can be tried again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::set<std::string> versions;
    for (std::uint32_t round = 0; round < 200; ++round) {
        pid_t writers[2];
        for (std::uint32_t w = 0; w < 2; ++w) {
            // Both processes save to the same target, and so compete for the same temporary name
            // as well.
            writers[w] = fork();
            ASSERT_GE(writers[w], 0);
            if (writers[w] == 0) {
                // The child's loop has no exit of its own; the alarm ends it after 20 s should the
                // parent fail before killing it.
                alarm(20);
                // Sizes apart, so that one save truncated by the other shows in its length too.
                const std::size_t size = w == 0 ? 200'000 : 500'000;
                // Round, writer and counter occupy separate bits of the seed: the round from bit
                // 20, the writer at bit 19, the counter below. No two saves share a first line
                // while the counter stays under 524,288.
                for (std::uint32_t n = 0;; ++n)
                    (void)write_file_atomically(target,
                                                save_content(round << 20 | w << 19 | n, size));
            }
        }
        // Up to 30 ms, so the kill falls at an arbitrary point of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
        const std::uint32_t first = random() % 2;
        kill(writers[first], SIGKILL);
        // For up to 5 ms more the other writer works alone, perhaps over what the killed one left
        // behind.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5'000));
        kill(writers[1 - first], SIGKILL);
        // Waits until both are really gone; the file may still change before that.
        for (pid_t writer : writers)
            waitpid(writer, nullptr, 0);
        // Both may have been killed before either finished a first save, which is no failure.
        if (!std::filesystem::exists(target)) continue;
        const std::string content = test::read_file(target);
        ASSERT_TRUE(is_whole_save(content))
            << "round " << round << ": " << content.size() << " bytes, " << content.substr(0, 20);
        // The first line identifies a save, so the set counts the different saves seen and not the
        // rounds.
        versions.insert(content.substr(0, content.find('\n')));
    }
    // The rounds really raced: many saves got through.
    EXPECT_GT(versions.size(), 50u);
    // What a killed writer left behind is taken over by the next one.
    ASSERT_TRUE(write_file_atomically(target, std::string_view("{}")));
    // Short content after saves of up to 500,000 bytes: whatever a killed writer left must not
    // show through.
    EXPECT_EQ(test::read_file(target), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir.file("usage-history-v2.tmp")));
}

// In the shared temporary directory another user may have made the folder first.
TEST(SharedFallbackFolder, IsRefusedUnlessItIsPrivatelyOurs) {
    // Root is needed both to hand folders to another user and to become that user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account";
    struct Case {
        const char* what;
        // Runs as root before the child gives up its rights, so it can prepare folders of either
        // owner.
        std::function<void(const std::string& folder)> place;
        bool accepted;
    };
    // The folder must be a real directory, owned by the current user and closed to others.
    // "another user's" stays with root, who made it; the remaining refusals break one of the other
    // conditions.
    const std::vector<Case> cases = {
        {"made by the write", [](const std::string&) {}, true},
        {"ours and private",
         [](const std::string& f) {
             // Made by root, so it becomes ours only through chown.
             mkdir(f.c_str(), 0700);
             EXPECT_EQ(chown(f.c_str(), homeless_uid, homeless_uid), 0);
         },
         true},
        {"another user's", [](const std::string& f) { mkdir(f.c_str(), 0755); }, false},
        {"writable by others",
         [](const std::string& f) {
             mkdir(f.c_str(), 0700);
             // The umask may take bits from the mode given to mkdir, so chmod opens the folder to
             // others for certain.
             EXPECT_EQ(chmod(f.c_str(), 0777), 0);
             EXPECT_EQ(chown(f.c_str(), homeless_uid, homeless_uid), 0);
         },
         false},
        {"a link to a private folder of ours",
         [](const std::string& f) {
             const std::string real = f + "-real";
             mkdir(real.c_str(), 0700);
             EXPECT_EQ(chown(real.c_str(), homeless_uid, homeless_uid), 0);
             // The folder behind the link meets the conditions; it is refused because the name
             // itself is a link.
             EXPECT_EQ(symlink(real.c_str(), f.c_str()), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Like the usual /tmp: anyone may create entries, but the sticky bit stops users from
        // removing those of others. Without it the child could not make the folder in the first
        // case.
        EXPECT_EQ(chmod(dir.path().c_str(), 01777), 0);
        const std::string folder = dir.file("Vornatil");
        c.place(folder);
        test::write_file(dir.file("probe"), "");
        EXPECT_EQ(in_child([&] {
                      if (setuid(homeless_uid) != 0) return std::string("setuid failed");
                      ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
                      ScopedEnv home("HOME", std::nullopt);
                      // With neither XDG_DATA_HOME nor a home, the lookup falls back to this
                      // directory.
                      ScopedEnv tmp("TMPDIR", dir.path());
                      // Makes sure the save goes to the prepared folder; otherwise a result below
                      // would say nothing about it.
                      if (data_dir() != folder) return "data_dir is " + data_dir();
                      auto written = write_file_atomically(data_file("panel-state.json"),
                                                           std::string_view("{}"));
                      if (!c.accepted) {
                          // The write must fail at the folder step, before any file is opened.
                          std::string complaint = expect_text(written, folder_failed);
                          auto read = read_data_file(data_file("panel-state.json"));
                          if (read || read.error() != read_failed) complaint += " read not refused";
                          return complaint;
                      }
                      if (!written) return "refused: " + written.error();
                      struct stat info {};
                      // lstat looks at the name itself and would not follow a link. The mask 0077
                      // covers the rights of group and others, none of which may be set.
                      if (lstat(folder.c_str(), &info) != 0 || (info.st_mode & 0077) != 0)
                          return std::string("folder is not private");
                      auto read = read_data_file(data_file("panel-state.json"));
                      // In an accepted folder the reader must also return what was just written.
                      return read == "{}" ? std::string() : std::string("read back failed");
                  }),
                  "")
            << c.what;
    }
}

} // namespace
} // namespace vornatil::platform
