/*
 * Starts the built executable with different arguments and compares its standard output, standard
 * error and exit code with fixed texts. Each run goes through a CliHome, whose temporary folder
 * holds the data, config and home paths, so one case leaves no files for the next. Some tests
 * first copy the program, with or without its module, into such a folder and start the copy. The
 * last test starts nothing: it parses the program's ELF image and checks the names of the
 * libraries it is linked to.
 */
#include "tests/desktop/cli/run_vornatil.hpp"

#include <elf.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace vornatil::test {
namespace {

// The closing newline is part of the expected text, since the output is compared byte for byte.
const std::string empty_snapshot = "{\"providers\":[],\"updatedAt\":0,\"version\":1}\n";
// Any other start is the tray application, which needs an X11 display.
const std::string not_built = "Vornatil не удалось запустить: нет подключения к X11-дисплею.\n";
// Put after the name exactly as it was given, so the argument codex yields "codex: Неизвестный
// провайдер." and a newline.
const std::string unknown = ": Неизвестный провайдер.\n";

struct ModeCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
};

TEST(Launcher, ScansTheArgumentsForTheTwoModes) {
    // A mode argument counts at any position, and --panel-json wins when --probe is there too,
    // whichever comes first. Only what follows --probe is a name: in "Codex --probe codex" just
    // the last word is reported, and a second --probe is itself taken as a name. Another letter
    // case, a single dash or an attached "=value" selects no mode and ends in the window start.
    const std::vector<ModeCase> cases = {
        {{"--panel-json"}, empty_snapshot, "", 0},
        {{"--probe", "--panel-json"}, empty_snapshot, "", 0},
        {{"x", "--panel-json", "--probe", "codex"}, empty_snapshot, "", 0},
        {{"Codex", "--probe", "codex"}, "", "codex" + unknown, 1},
        {{"--probe", "codex", "--probe"}, "", "codex" + unknown + "--probe" + unknown, 1},
        {{}, "", not_built, 101},
        {{"--PROBE", "codex"}, "", not_built, 101},
        {{"--probe=codex"}, "", not_built, 101},
        {{"-probe", "codex"}, "", not_built, 101},
        {{"--Panel-json"}, "", not_built, 101},
        {{"--panel-json=1"}, "", not_built, 101},
        {{"-panel-json"}, "", not_built, 101},
    };
    for (const auto& c : cases) {
        CliHome home;
        std::string shown;
        // The arguments in brackets label a failed check; an empty label stands for the case
        // without arguments.
        for (const auto& a : c.args)
            shown += " [" + a + "]";
        const auto result =
            home.run(c.args, {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
        EXPECT_EQ(result.out, c.out) << shown;
        EXPECT_EQ(result.err, c.err) << shown;
        EXPECT_EQ(result.exit_code, c.exit_code) << shown;
    }
}

// Without names after it, --probe tries the providers one after another. Every fetch has to fail
// here, so standard error holds one line per provider and its line order shows the fetch order.
TEST(Launcher, ProbeAloneFetchesAllFiveInTheirOrder) {
    CliHome home;
    const auto result = home.run({"--probe"}, {"PATH=" + home.dir.path(), "CODEX_PATH",
                                               "VORNATIL_CLAUDE_OAUTH_TOKEN", "KIMI_CODE_API_KEY",
                                               "VORNATIL_CURSOR_STATE_DB"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 1);
    std::vector<std::string> names;
    // Cuts the text into lines. If the last line has no newline, end is npos: the substr length is
    // then larger than what is left and takes the rest, and start becomes npos, which ends the
    // loop.
    for (std::size_t start = 0; start < result.err.size();) {
        const auto end = result.err.find('\n', start);
        const auto line = result.err.substr(start, end - start);
        // Keeps what precedes the first ": ", so "Kimi: some reason" gives "Kimi". The reasons
        // differ by provider and are not compared.
        names.push_back(line.substr(0, line.find(": ")));
        start = end == std::string::npos ? end : end + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Codex", "Cursor", "Claude", "Kimi", "Antigravity"}))
        << result.err;
}

// The target's folder is made first, because std::filesystem::copy_file does not create missing
// parents.
void copy_file(const std::string& from, const std::string& to) {
    make_dirs(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The reply to an unknown provider name serves as the sign that the module was loaded: the probe
// mode needs the module, and such a name is refused without any account or network.
TEST(Launcher, FindsTheModuleBesideItOrInItsLibFolder) {
    const std::string module = std::string(VORNATIL_BIN_DIR) + "/libvornatil-app.so";
    CliHome installed;
    const std::string program = installed.dir.path() + "/prefix/bin/vornatil";
    copy_file(vornatil_bin, program);
    copy_file(module, installed.dir.path() + "/prefix/lib/vornatil/libvornatil-app.so");
    auto result = installed.run({"--probe", "codex"}, {}, program);
    EXPECT_EQ(result.err, "codex" + unknown);
    EXPECT_EQ(result.exit_code, 1);

    // A link to the program still finds the module through the program's real place.
    std::filesystem::create_symlink(program, installed.dir.path() + "/vornatil-link");
    // The link lies in the temporary folder's root, with no module beside it and no lib folder
    // next to it, so a search from the link's own place would fail.
    result = installed.run({"--probe", "codex"}, {}, installed.dir.path() + "/vornatil-link");
    EXPECT_EQ(result.err, "codex" + unknown);

    // A second home holds the program without its module, so neither place of the search has one.
    CliHome bare;
    const std::string alone = bare.dir.path() + "/bin/vornatil";
    copy_file(vornatil_bin, alone);
    result = bare.run({"--probe", "codex"}, {}, alone);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Vornatil не удалось запустить")) << result.err;
    // Exactly one newline means a one-line message. Its end is left open because it may vary with
    // the loader's reason.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.exit_code, 101);
    // The panel mode needs nothing but the executable.
    result = bare.run({"--panel-json"}, {}, alone);
    EXPECT_EQ(result.out, empty_snapshot);
    EXPECT_EQ(result.exit_code, 0);
}

// The libraries an ELF file asks the dynamic loader for (its DT_NEEDED entries).
std::vector<std::string> needed_libraries(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), {});
    // Errors are returned as one text in parentheses, which the caller recognises by its first
    // character. The size is checked first because the header is read straight from the image.
    if (image.size() < sizeof(Elf64_Ehdr)) return {"(not an ELF file)"};
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (std::string_view(reinterpret_cast<const char*>(header->e_ident), 4) != ELFMAG ||
        header->e_ident[EI_CLASS] != ELFCLASS64)
        return {"(not a 64-bit ELF file)"};
    // The section table starts e_shoff bytes into the file and has e_shnum entries.
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    std::vector<std::string> names;
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNAMIC) continue;
        // For a dynamic section, sh_link is the index of the string table section that its entries
        // refer to.
        const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
        const auto* entry =
            reinterpret_cast<const Elf64_Dyn*>(image.data() + sections[i].sh_offset);
        // The dynamic entries end with a DT_NULL tag, not with a stored count.
        for (; entry->d_tag != DT_NULL; ++entry) {
            // For DT_NEEDED, d_val is an offset into that string table, where the name stands with
            // a closing NUL.
            if (entry->d_tag == DT_NEEDED) names.emplace_back(strings + entry->d_un.d_val);
        }
    }
    return names;
}

// The panel mode runs every few seconds from the desktop widgets; loading the network, database
// or window libraries would multiply its start-up time.
TEST(Launcher, LinksNoNetworkDatabaseOrWindowLibrary) {
    const auto needed = needed_libraries(vornatil_bin);
    // An empty list would let the loop below pass without checking a single name.
    ASSERT_FALSE(needed.empty());
    ASSERT_FALSE(needed.front().starts_with("(")) << needed.front();
    for (const auto& name : needed) {
        // These are parts of names, so "ssl" also matches a versioned name such as libssl.so.3.
        for (const char* banned : {"curl", "gtk", "gdk", "webkit", "glib", "gio", "gobject", "soup",
                                   "sqlite", "ssl", "crypto", "re2", "appindicator"}) {
            EXPECT_EQ(name.find(banned), std::string::npos) << name;
        }
    }
}

} // namespace
} // namespace vornatil::test
