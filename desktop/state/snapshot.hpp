// The state snapshot that the pages receive (get_state and the event "usage-updated"). Any
// thread; snapshot_state takes the Engine lock itself.
#pragma once

#include "core/history/window_history.hpp"
#include "desktop/state/engine.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornatil {

inline constexpr const char* app_version = "1.4.0";
inline constexpr double stale_after_seconds = 900.0;

// A history entry's samples as pieces that write their JSON text (runs of whole array elements),
// in order.
using SampleChunks = std::vector<std::shared_ptr<const EventPiece>>;

struct StateSnapshot {
    std::string version;
    std::string platform;
    Preferences preferences;
    std::vector<ProviderState> providers; // Codex, Cursor, Claude, Kimi, Antigravity
    // By series key, byte order. The samples of an entry built by snapshot_state are kept in
    // `history_samples` under the same key instead; its own `samples` is then empty.
    std::map<std::string, WindowHistory> history;
    std::map<std::string, SampleChunks> history_samples;
    bool refreshing = false;
    std::optional<std::string> persistenceError;
    std::optional<std::string> panelIntegration;

    // Not written: the order in which snapshots were taken, for publishing.
    std::uint64_t generation = 0;
};

// Error text, no usage, or usage older than 900 s (strictly; NaN counts as fresh).
bool is_stale(const ProviderState& state, double now);

// Takes the Engine lock for the build; the history map only when asked for. The pieces write
// their text later, wherever it is handed on.
StateSnapshot snapshot_state(Engine& engine, bool include_history);

// Appends the compact JSON form. Cannot fail for a string buffer.
void serialize_state(std::string& out, const StateSnapshot& snapshot);
// The same text, with the samples as shared pieces.
EventText serialize_state_text(const StateSnapshot& snapshot);

// "GNOME", "KDE Plasma" or none, from XDG_CURRENT_DESKTOP.
std::optional<std::string> detect_desktop();

} // namespace vornatil
