// The user's preferences and their file form (preferences.json). Any thread; the record itself
// lives in EngineData under the Engine lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vornatil {

struct MiniPosition {
    double x = 0.0; // physical pixels
    double y = 0.0;

    bool operator==(const MiniPosition&) const = default;
};

struct Preferences {
    std::map<std::string, bool> enabled; // by service, byte order
    std::string selectedProvider;
    std::map<std::string, std::string> selectedWindows; // service to window id
    std::string chart;                                  // "remaining" or "burn", kept as read
    bool miniPanel = false;
    bool autostart = false;
    std::optional<MiniPosition> miniPosition;

    bool operator==(const Preferences&) const = default;
};

Preferences default_preferences();

// Compact JSON in the declared key order.
void serialize_preferences(std::string& out, const Preferences& preferences);

// The strict reader: every key but miniPosition required, a key given twice refused, unknown
// keys skipped, values not checked against the allowed sets. The seven-element array form is
// accepted too. On failure the message names the field ("missing field `chart`").
struct PreferencesParse {
    std::optional<Preferences> value;
    std::string error;
};
PreferencesParse parse_preferences(std::string_view text);

// Stores the mini panel's position unless a coordinate is not finite: such a value would be
// written as null and refused at the next start, resetting every preference. True when stored.
bool store_mini_position(Preferences& preferences, double x, double y);

} // namespace vornatil
