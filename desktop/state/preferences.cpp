/*
 * Converts the preferences record to JSON text and back, and supplies its defaults.
 * parse_preferences first parses the text while watching for repeated top-level keys, then passes
 * each field to read_field, which checks its type and stores it. One bad field refuses the whole
 * record, so a caller gets either complete preferences or an error text. Positions that are not
 * finite are kept out on reading, storing and writing alike, so that written text can be read
 * again.
 */
#include "desktop/state/preferences.hpp"

#include "core/json/strict.hpp"
#include "core/json/writer.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace vornatil {

namespace {

// The order is a contract: an index here is the case number in read_field and the position in the
// array form. Moving or inserting a name means changing the switch, the test for index 6 and the
// element count in the error text.
constexpr std::array<const char*, 7> field_names = {
    "enabled",   "selectedProvider", "selectedWindows", "chart",
    "miniPanel", "autostart",        "miniPosition"};

std::string backquoted(std::string_view name) {
    return "`" + std::string(name) + "`";
}

// A refusal carries no value, only text; a successful parse carries a value and an empty text.
PreferencesParse refused(std::string text) {
    return {std::nullopt, std::move(text)};
}

// Reads field `index` of the record from `value`; an error text when its type is wrong.
std::optional<std::string> read_field(Preferences& out, std::size_t index,
                                      const nlohmann::json& value) {
    const std::string invalid = "invalid type for field " + backquoted(field_names[index]) +
                                ", expected struct Preferences";
    // A map may be partly filled when a later element proves invalid. That does no harm, because
    // parse_preferences discards the record on any error.
    switch (index) {
    case 0:
        if (!value.is_object()) return invalid;
        for (const auto& [k, v] : value.items()) {
            if (!v.is_boolean()) return invalid;
            out.enabled[k] = v.get<bool>();
        }
        return std::nullopt;
    case 1:
    case 3:
        if (!value.is_string()) return invalid;
        (index == 1 ? out.selectedProvider : out.chart) = value.get<std::string>();
        return std::nullopt;
    case 2:
        if (!value.is_object()) return invalid;
        for (const auto& [k, v] : value.items()) {
            if (!v.is_string()) return invalid;
            out.selectedWindows[k] = v.get<std::string>();
        }
        return std::nullopt;
    case 4:
    case 5:
        if (!value.is_boolean()) return invalid;
        (index == 4 ? out.miniPanel : out.autostart) = value.get<bool>();
        return std::nullopt;
    default:
        // An explicit null means the same as a missing key: no position. The other fields refuse
        // null through their type checks.
        if (value.is_null()) {
            out.miniPosition.reset();
            return std::nullopt;
        }
        // Integers count as numbers too, so [120, 45.5] is read as x 120.0 and y 45.5.
        if (!value.is_array() || value.size() != 2 || !value[0].is_number() ||
            !value[1].is_number())
            return invalid;
        const double x = value[0].get<double>(), y = value[1].get<double>();
        // An overflowing number would be written back as null and refused next time.
        if (!std::isfinite(x) || !std::isfinite(y)) return invalid;
        out.miniPosition = MiniPosition{x, y};
        return std::nullopt;
    }
}

} // namespace

// selectedWindows stays empty, so chosen_window takes each service's first window, and
// miniPosition stays unset and is written as null.
Preferences default_preferences() {
    Preferences p;
    p.enabled = {{"Antigravity", false},
                 {"Claude", false},
                 {"Codex", true},
                 {"Cursor", true},
                 {"Kimi", false}};
    p.selectedProvider = "Codex";
    p.chart = "remaining";
    p.miniPanel = true;
    p.autostart = false;
    return p;
}

// The keys must match field_names exactly, since a differently spelled one would be skipped on
// reading and its field reported missing.
void serialize_preferences(std::string& out, const Preferences& preferences) {
    json::Writer w(out);
    w.begin_object();
    w.key("enabled").begin_object();
    for (const auto& [name, on] : preferences.enabled)
        w.key(name).boolean(on);
    w.end_object();
    w.key("selectedProvider").string(std::string_view(preferences.selectedProvider));
    w.key("selectedWindows").begin_object();
    for (const auto& [name, id] : preferences.selectedWindows)
        w.key(name).string(std::string_view(id));
    w.end_object();
    w.key("chart").string(std::string_view(preferences.chart));
    w.key("miniPanel").boolean(preferences.miniPanel);
    w.key("autostart").boolean(preferences.autostart);
    w.key("miniPosition");
    const auto& pos = preferences.miniPosition;
    // A half-null pair would make the reader refuse the whole file; no position is the lesser loss.
    if (pos && std::isfinite(pos->x) && std::isfinite(pos->y))
        w.begin_array().number(pos->x).number(pos->y).end_array();
    else
        w.null();
    w.end_object();
}

PreferencesParse parse_preferences(std::string_view text) {
    // The DOM keeps only the last of two equal keys, so duplicates of the record's own fields
    // are caught while parsing; inside the two maps the later value wins, as it should.
    std::optional<std::string> duplicate;
    // Only names from field_names enter the set, so repeated unknown keys are tolerated. The first
    // repeat found is the one reported: two "chart" keys give "duplicate field `chart`".
    std::set<std::string> seen;
    const auto parsed = json::parse_json(text, [&](std::size_t depth, std::string_view key) {
        if (depth == 1)
            for (const char* name : field_names)
                if (key == name && !seen.emplace(key).second && !duplicate)
                    duplicate = "duplicate field " + backquoted(key);
        return true;
    });
    // Malformed text is reported ahead of a duplicate, even if one was noticed before parsing
    // failed.
    if (!parsed) return refused("invalid JSON, expected struct Preferences");
    if (duplicate) return refused(*duplicate);
    const nlohmann::json& root = *parsed;

    Preferences out;
    if (root.is_array()) {
        // The array form has no names to tell what is absent, so all seven places must be filled;
        // a missing position has to be given as null in the last one.
        if (root.size() != field_names.size())
            return refused("invalid length " + std::to_string(root.size()) +
                           ", expected struct Preferences with 7 elements");
        for (std::size_t i = 0; i < field_names.size(); ++i)
            if (auto error = read_field(out, i, root[i])) return refused(*error);
        return {std::move(out), {}};
    }
    if (!root.is_object()) return refused("invalid type, expected struct Preferences");
    // Walking the record's fields instead of the file's keys is what skips unknown keys. It also
    // fixes which fault is reported first: an empty object gives "missing field `enabled`".
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        auto it = root.find(field_names[i]);
        if (it == root.end()) {
            if (i == 6) continue; // miniPosition may be missing
            return refused("missing field " + backquoted(field_names[i]));
        }
        if (auto error = read_field(out, i, *it)) return refused(*error);
    }
    return {std::move(out), {}};
}

// A refused pair leaves the previously stored position in place.
bool store_mini_position(Preferences& preferences, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    preferences.miniPosition = MiniPosition{x, y};
    return true;
}

} // namespace vornatil
