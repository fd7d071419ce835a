/*
 * Compares the two zip packages in the build tree with the source folders they are made from, and
 * pins what their metadata.json says. Each test gives check_package an archive name, the expected
 * entry names in order and a source folder, and gets the parsed metadata back. It then compares
 * key order and values, so a key that is added, renamed or moved in the sources fails here until
 * the expected list changes too.
 */
#include "desktop/commands/install_panel.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vornatil {
namespace {

using ordered = nlohmann::ordered_json;

const std::string packages = std::string(VORNATIL_BIN_DIR) + "/resources/integrations/";
const std::string sources = std::string(VORNATIL_SOURCE_DIR) + "/desktop/resources/integrations/";
const std::string website = std::string("https://") + website_host;

// ordered_json keeps the keys in the order of the parsed text, so this list shows a reordering
// that the sorted nlohmann::json would hide.
std::vector<std::string> keys(const ordered& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items())
        names.push_back(key);
    return names;
}

// The package holds exactly the given sources, stored, and returns its metadata.json.
ordered check_package(const std::string& zip, const std::vector<std::string>& entries,
                      const std::string& source_folder) {
    const auto read = test::read_zip(test::read_file(packages + zip));
    std::vector<std::string> names;
    std::string metadata;
    for (const auto& e : read) {
        SCOPED_TRACE(e.name);
        names.push_back(e.name);
        // Method 0 means stored in the zip format; a deflated entry fails even when its content is
        // right.
        EXPECT_EQ(e.method, 0);
        EXPECT_EQ(e.data, test::read_file(sources + source_folder + e.name));
        if (e.name == "metadata.json") metadata = e.data;
    }
    // Comparing whole vectors also fixes the entry order and catches a duplicate, which the loop
    // would accept.
    EXPECT_EQ(names, entries);
    // Without a metadata.json entry the text is still empty and parse() throws, which fails the
    // test.
    return ordered::parse(metadata);
}

TEST(IntegrationPackages, Gnome) {
    const auto metadata =
        check_package("vornatil-gnome.zip", {"extension.js", "metadata.json"}, "gnome/");
    EXPECT_EQ(keys(metadata), (std::vector<std::string>{"uuid", "name", "description",
                                                        "shell-version", "version", "url"}));
    EXPECT_TRUE(metadata["uuid"].is_string() && !metadata["uuid"].get<std::string>().empty());
    EXPECT_EQ(metadata["name"], "Vornatil");
    EXPECT_EQ(metadata["description"],
              "Остаток лимитов AI-сервисов в верхней панели. Требуется запущенный Vornatil.");
    EXPECT_EQ(metadata["shell-version"],
              ordered::parse(R"(["45", "46", "47", "48", "49", "50", "51"])"));
    // nlohmann::json treats 1.0 and 1 as equal, so the integer type needs a check of its own.
    EXPECT_TRUE(metadata["version"].is_number_integer());
    EXPECT_EQ(metadata["version"], 1);
    EXPECT_EQ(metadata["url"], website);
}

TEST(IntegrationPackages, Kde) {
    const auto metadata =
        check_package("vornatil-kde.zip", {"contents/ui/main.qml", "metadata.json"}, "kde/");
    EXPECT_EQ(keys(metadata), (std::vector<std::string>{"KPlugin", "KPackageStructure",
                                                        "X-Plasma-API-Minimum-Version"}));
    const auto& plugin = metadata["KPlugin"];
    EXPECT_EQ(keys(plugin),
              (std::vector<std::string>{"Id", "Name", "Description", "Icon", "Version", "License",
                                        "Website", "Category", "Authors"}));
    EXPECT_TRUE(plugin["Id"].is_string() && !plugin["Id"].get<std::string>().empty());
    EXPECT_EQ(plugin["Name"], "Vornatil");
    EXPECT_EQ(plugin["Description"], "Остаток лимитов AI-сервисов в панели KDE Plasma 6");
    EXPECT_EQ(plugin["Icon"], "office-chart-line");
    EXPECT_EQ(plugin["Version"], "1.4.0");
    EXPECT_EQ(plugin["License"], "MIT");
    EXPECT_EQ(plugin["Website"], website);
    EXPECT_EQ(plugin["Category"], "System Information");
    ASSERT_TRUE(plugin["Authors"].is_array());
    // Fatal, because the next check reads element 0.
    ASSERT_EQ(plugin["Authors"].size(), 1u);
    EXPECT_EQ(keys(plugin["Authors"][0]), std::vector<std::string>{"Name"});
    EXPECT_EQ(metadata["KPackageStructure"], "Plasma/Applet");
    EXPECT_EQ(metadata["X-Plasma-API-Minimum-Version"], "6.0");
}

} // namespace
} // namespace vornatil
