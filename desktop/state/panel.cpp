/*
 * Turns a state snapshot into the panel's entries and from them derives the panel JSON, the change
 * signature, the tray tooltip and the tray figure. next_panel_entry walks the snapshot one enabled
 * provider at a time, and build_panel_state collects its results with the app path and the time.
 * The remaining functions read only the finished entries, so the file and the tray agree on what
 * is stale or unknown.
 */
#include "desktop/state/panel.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace vornatil {

// The pointer refers into view.usage, so it is valid only while that view lives unchanged. A
// selected id that the record no longer has falls through to the first window.
const UsageWindow* chosen_window(const ProviderState& view, const Preferences& preferences) {
    if (!view.usage || view.usage->windows.empty()) return nullptr;
    const auto& windows = view.usage->windows;
    if (auto it = preferences.selectedWindows.find(view.provider);
        it != preferences.selectedWindows.end()) {
        for (const auto& w : windows)
            if (w.id == it->second) return &w;
    }
    return &windows.front();
}

std::optional<PanelEntry> next_panel_entry(std::size_t& position, const StateSnapshot& snapshot,
                                           double now) {
    while (position < snapshot.providers.size()) {
        // The position moves before the enabled test, so skipped views are consumed too. With
        // views off, on, on and position 0, the second view is returned and position becomes 2.
        const ProviderState& view = snapshot.providers[position++];
        if (!view.enabled) continue;
        const UsageWindow* window = chosen_window(view, snapshot.preferences);
        PanelEntry entry;
        entry.name = view.provider;
        // A reached reset means the figure belongs to the previous period.
        entry.stale = view.stale || (window && window->resetsAt && now >= *window->resetsAt);
        if (!entry.stale && window) {
            // Usage of 57.6 leaves 42.4 and gives 42; usage of 103 leaves -3 and is clamped to 0.
            // NaN passes both comparisons unchanged and is dropped by the finite check, leaving
            // the figure empty.
            double r = 100.0 - window->usedPercent;
            if (r < 0.0) r = 0.0;
            if (r > 100.0) r = 100.0;
            r = std::round(r);
            if (std::isfinite(r)) entry.remaining = r;
        }
        return entry;
    }
    return std::nullopt;
}

std::optional<std::string> app_path() {
    if (const char* image = std::getenv("APPIMAGE")) return std::string(image);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts long paths silently, so a completely filled buffer
    // counts as failure rather than as a possibly shortened path.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

PanelState build_panel_state(const StateSnapshot& snapshot, double now) {
    PanelState state;
    state.appPath = app_path();
    state.updatedAt = now;
    std::size_t position = 0;
    while (auto entry = next_panel_entry(position, snapshot, now))
        state.providers.push_back(std::move(*entry));
    return state;
}

nlohmann::json panel_entries_json(const std::vector<PanelEntry>& entries) {
    auto array = nlohmann::json::array();
    for (const auto& e : entries) {
        nlohmann::json object = nlohmann::json::object();
        object["name"] = e.name;
        // An unknown figure becomes null, so the key is present in every entry.
        object["remaining"] = e.remaining ? nlohmann::json(*e.remaining) : nlohmann::json();
        object["stale"] = e.stale;
        array.push_back(std::move(object));
    }
    return array;
}

nlohmann::json panel_state_json(const PanelState& state) {
    nlohmann::json object = nlohmann::json::object();
    object["appPath"] = state.appPath ? nlohmann::json(*state.appPath) : nlohmann::json();
    object["providers"] = panel_entries_json(state.providers);
    // dump() writes a non-finite float as null, as the file's readers expect.
    object["updatedAt"] = state.updatedAt;
    object["version"] = state.version;
    return object;
}

// With the default strict handler, dump() would throw on such a path.
std::string compact_json(const nlohmann::json& value) {
    // A path that is not UTF-8 gets U+FFFD in place of its bad bytes.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The time and the app path stay out of the signature: publish_state compares it with the last
// one, and a value that changes on each call would force a file write and a tray update every
// time.
std::string panel_signature(const std::string& selected_provider,
                            const std::vector<PanelEntry>& entries) {
    return selected_provider + "|" + compact_json(panel_entries_json(entries));
}

std::string tray_tooltip(const std::vector<PanelEntry>& entries) {
    if (entries.empty()) return "Vornatil: выберите сервисы";
    std::string text;
    for (const auto& e : entries) {
        if (!text.empty()) text += " · ";
        text += e.name;
        text += ": ";
        if (e.remaining) {
            text += std::to_string(static_cast<long long>(std::llround(*e.remaining)));
            text += "% осталось";
        } else {
            text += "нет свежих данных";
        }
    }
    return text;
}

std::optional<std::uint32_t> tray_value(const std::vector<PanelEntry>& entries,
                                        const std::string& selected_provider) {
    if (entries.empty()) return std::nullopt;
    const PanelEntry* chosen = &entries.front();
    for (const auto& e : entries)
        if (e.name == selected_provider) {
            chosen = &e;
            break;
        }
    // A chosen entry without a figure gives none; another service's figure is not shown in its
    // place.
    if (!chosen->remaining) return std::nullopt;
    const double r = std::round(*chosen->remaining);
    // Both bounds are tested before the cast, because converting an out-of-range double to an
    // integer is undefined.
    if (!(r > 0.0)) return 0u; // also NaN
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

} // namespace vornatil
