#include "desktop/state/snapshot.hpp"

#include "core/json/writer.hpp"

#include <cstdlib>

namespace vornatil {

namespace {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = at(i);
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
        i += length;
    }
    return true;
}

void write_view(json::Writer& w, const ProviderState& view) {
    w.begin_object();
    w.key("provider").string(std::string_view(view.provider));
    w.key("enabled").boolean(view.enabled);
    w.key("usage");
    if (view.usage)
        write_provider_usage(w, *view.usage);
    else
        w.null();
    w.key("error").string(view.error);
    w.key("stale").boolean(view.stale);
    w.end_object();
}

} // namespace

bool is_stale(const ProviderState& state, double now) {
    if (state.error || !state.usage) return true;
    return now - state.usage->updatedAt > stale_after_seconds; // NaN compares false: fresh
}

std::optional<ProviderState> next_provider_view(std::size_t& position, const EngineData& data,
                                                double now, bool include_history,
                                                std::map<std::string, WindowHistory>& history) {
    const auto& names = all_providers();
    while (position < names.size()) {
        auto it = data.providers.find(names[position++]);
        if (it == data.providers.end()) continue;
        ProviderState view = it->second;
        view.stale = is_stale(view, now);
        if (include_history && view.usage) {
            for (const auto& window : view.usage->windows)
                history.insert_or_assign(
                    series_key(view.provider, window.id),
                    build_window_history(data.history, view.provider, window, view.stale, now));
        }
        return view;
    }
    return std::nullopt;
}

StateSnapshot snapshot_state(Engine& engine, bool include_history) {
    std::lock_guard lock(engine.mutex);
    EngineData& data = engine.state;
    const double now = engine.now();
    StateSnapshot snapshot;
    snapshot.generation = ++data.snapshot_generation;
    std::size_t position = 0;
    while (auto view = next_provider_view(position, data, now, include_history, snapshot.history))
        snapshot.providers.push_back(std::move(*view));
    snapshot.version = app_version;
    snapshot.platform = "linux";
    snapshot.preferences = data.preferences;
    snapshot.refreshing = engine.refreshing.load();
    snapshot.persistenceError = data.persistence_error;
    snapshot.panelIntegration = detect_desktop();
    return snapshot;
}

void serialize_state(std::string& out, const StateSnapshot& snapshot) {
    // The samples are nearly all of the text; room for them up front spares the copies of a
    // buffer that would otherwise double its way up to megabytes.
    std::size_t samples = 0;
    for (const auto& [key, entry] : snapshot.history)
        samples += entry.samples.size();
    out.reserve(out.size() + 4096 + samples * 112);
    json::Writer w(out);
    w.begin_object();
    w.key("version").string(std::string_view(snapshot.version));
    w.key("platform").string(std::string_view(snapshot.platform));
    w.key("preferences");
    {
        std::string preferences;
        serialize_preferences(preferences, snapshot.preferences);
        w.raw(preferences);
    }
    w.key("providers").begin_array();
    for (const auto& view : snapshot.providers)
        write_view(w, view);
    w.end_array();
    w.key("history").begin_object();
    for (const auto& [key, entry] : snapshot.history) {
        w.key(key);
        write_window_history(w, entry);
    }
    w.end_object();
    w.key("refreshing").boolean(snapshot.refreshing);
    w.key("persistenceError").string(snapshot.persistenceError);
    w.key("panelIntegration").string(snapshot.panelIntegration);
    w.end_object();
}

std::optional<std::string> detect_desktop() {
    const char* raw = std::getenv("XDG_CURRENT_DESKTOP");
    std::string value = raw && valid_utf8(raw) ? raw : "";
    // ASCII upper-casing suffices: no non-ASCII letter upper-cases into G, N, O, M, E, K or D.
    for (char& c : value)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (value.find("GNOME") != std::string::npos) return "GNOME";
    if (value.find("KDE") != std::string::npos) return "KDE Plasma";
    return std::nullopt;
}

} // namespace vornatil
