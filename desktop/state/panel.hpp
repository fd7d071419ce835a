// The panel entries and panel-state.json, the tray tooltip and the tray figure derived from
// them. Pure functions over a snapshot; any thread.
#pragma once

#include "desktop/state/snapshot.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vornatil {

struct PanelEntry {
    std::string name;
    std::optional<double> remaining; // whole percent 0..100 as a float
    bool stale = true;
};

struct PanelState {
    std::optional<std::string> appPath;
    std::vector<PanelEntry> providers;
    double updatedAt = 0.0;
    std::uint32_t version = 1;
};

// The window a service shows: its selectedWindows entry when the record has it, else the
// record's first window, else none.
const UsageWindow* chosen_window(const ProviderState& view, const Preferences& preferences);

// One step over the snapshot's views from `position` on: skips disabled views and returns the
// next entry; `position` is advanced past it.
std::optional<PanelEntry> next_panel_entry(std::size_t& position, const StateSnapshot& snapshot,
                                           double now);

// APPIMAGE when set (empty included), else /proc/self/exe, else none. Invalid UTF-8 is replaced.
std::optional<std::string> app_path();

PanelState build_panel_state(const StateSnapshot& snapshot, double now);

// Generic JSON values (keys sorted), as the file and the widgets read them.
nlohmann::json panel_entries_json(const std::vector<PanelEntry>& entries);
nlohmann::json panel_state_json(const PanelState& state);
// Compact text of the generic value, floats as the program's writer prints them (42.0).
std::string compact_json(const nlohmann::json& value);

// selectedProvider + "|" + the compact providers array.
std::string panel_signature(const std::string& selected_provider,
                            const std::vector<PanelEntry>& entries);

// "Codex: 42% осталось · Cursor: нет свежих данных", or "Vornatil: выберите сервисы".
std::string tray_tooltip(const std::vector<PanelEntry>& entries);
// The figure of the selected service's entry, else of the first entry; none without one.
std::optional<std::uint32_t> tray_value(const std::vector<PanelEntry>& entries,
                                        const std::string& selected_provider);

} // namespace vornatil
