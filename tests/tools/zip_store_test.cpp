/*
 * Runs the built zip tool as a separate process on small files in a temporary folder. The archives
 * are judged in three ways: field by field through read_zip, by the system's unzip, and by
 * comparing two archives byte for byte. Refused arguments must give a failing exit code and leave
 * neither the archive nor its temporary file.
 */
#include "tests/support/test_env.hpp"
#include "tests/support/zip_reader.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vornatil {
namespace {

// VORNATIL_BINARY_DIR must be defined by the build, and the tool must be built before these tests
// run.
const std::string tool = std::string(VORNATIL_BINARY_DIR) + "/tools/vornatil-zip";

// The values 0 to 255 three times over, 768 bytes. Zero bytes, line ends and bytes above 127 show
// any text handling on the way.
std::string every_byte() {
    std::string s;
    for (int i = 0; i < 256 * 3; ++i)
        s += static_cast<char>(i & 0xff);
    return s;
}

// GoogleTest makes a new fixture object for each test, so each starts with its own folder and
// fresh source files.
class ZipStore : public ::testing::Test {
  protected:
    test::TempDir dir;

    ZipStore() {
        test::write_file(dir.file("main.qml"), "Item {}\n");
        test::write_file(dir.file("metadata.json"), "{\"a\": 1}\n");
        test::write_file(dir.file("bytes"), every_byte());
        test::write_file(dir.file("empty"), "");
    }

    // The entries follow the output path unchanged and in the given order, which lets a test
    // choose the order or pass malformed ones.
    test::ProcessResult zip(const std::string& output, const std::vector<std::string>& entries) {
        std::vector<std::string> argv{tool, output};
        argv.insert(argv.end(), entries.begin(), entries.end());
        return test::run_process(argv);
    }
};

TEST_F(ZipStore, StoredSortedEntriesWithFixedTimes) {
    // The entries are given out of order here; the list of names further down expects them sorted.
    ASSERT_EQ(
        zip(dir.file("a.zip"), {"metadata.json=" + dir.file("metadata.json"),
                                "contents/ui/main.qml=" + dir.file("main.qml"),
                                "data/bytes=" + dir.file("bytes"), "empty=" + dir.file("empty")})
            .exit_code,
        0);
    const auto entries = test::read_zip(test::read_file(dir.file("a.zip")));
    std::vector<std::string> names;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        names.push_back(e.name);
        EXPECT_EQ(e.method, 0);
        EXPECT_EQ(e.flags, 0);
        EXPECT_EQ(e.version_needed, 10);
        EXPECT_EQ(e.dos_time, 0);
        // The month starts at bit 5 and the day fills the low five bits; the year counts from 1980
        // at bit 9 and is 0, so the value is 33.
        EXPECT_EQ(e.dos_date, (1 << 5) | 1); // 1980-01-01
        EXPECT_EQ(e.extra_length, 0);
        // The high half holds the Unix mode: a regular file with permissions 0644.
        EXPECT_EQ(e.external_attributes >> 16, 0100644u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"contents/ui/main.qml", "data/bytes", "empty",
                                               "metadata.json"}));
    EXPECT_EQ(entries[0].data, "Item {}\n");
    EXPECT_EQ(entries[1].data, every_byte());
    EXPECT_EQ(entries[2].data, "");
    EXPECT_EQ(entries[3].data, "{\"a\": 1}\n");

    // Info-ZIP checks every CRC and lists no folder of its own.
    const auto checked = test::run_process({"/usr/bin/unzip", "-tq", dir.file("a.zip")});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // Prints one name per line, so a folder entry such as "data/" would show up as an extra line.
    const auto listed = test::run_process({"/usr/bin/unzip", "-Z1", dir.file("a.zip")});
    EXPECT_EQ(listed.out, "contents/ui/main.qml\ndata/bytes\nempty\nmetadata.json\n");
}

TEST_F(ZipStore, SameSourcesGiveTheSameBytes) {
    ASSERT_EQ(zip(dir.file("a.zip"),
                  {"m.json=" + dir.file("metadata.json"), "x/main.qml=" + dir.file("main.qml")})
                  .exit_code,
              0);
    // Changes what must not reach the archive: the time of one source goes back 1000 hours, the
    // mode of the other drops to read-only for its owner, and the arguments below are swapped.
    std::filesystem::last_write_time(dir.file("main.qml"),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(1000));
    std::filesystem::permissions(dir.file("metadata.json"), std::filesystem::perms::owner_read);
    ASSERT_EQ(zip(dir.file("b.zip"),
                  {"x/main.qml=" + dir.file("main.qml"), "m.json=" + dir.file("metadata.json")})
                  .exit_code,
              0);
    EXPECT_EQ(test::read_file(dir.file("a.zip")), test::read_file(dir.file("b.zip")));
}

TEST_F(ZipStore, RefusedInputsLeaveNoArchive) {
    // In order: no entries, no '=', an empty name, a folder name, an absolute name, a name given
    // twice, a missing source and a folder as source.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"no-equals-sign"},
        {"=" + dir.file("main.qml")},
        {"folder/=" + dir.file("main.qml")},
        {"/abs=" + dir.file("main.qml")},
        {"a=" + dir.file("main.qml"), "a=" + dir.file("metadata.json")},
        {"a=" + dir.file("missing")},
        {"a=" + dir.path()},
    };
    for (const auto& entries : refused) {
        SCOPED_TRACE(entries.empty() ? "(none)" : entries.front());
        // The same output path serves each case, so a file left by one would also fail the checks
        // of those after it.
        EXPECT_NE(zip(dir.file("out.zip"), entries).exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.zip")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.zip.tmp")));
    }
}

} // namespace
} // namespace vornatil
