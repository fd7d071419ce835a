/*
 * Loads the application's shared state at start and writes the preferences back. load_engine reads
 * preferences and history, gives each known provider a state and notes the smoke-test flag. Save
 * failures are kept by kind, and show_latest derives from them the one text to show.
 */
#include "desktop/state/engine.hpp"

#include "core/platform/files.hpp"
#include "core/providers/fetch.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace vornatil {

namespace {

// `set` is the kind that just changed, so a new failure wins; once cleared, the other shows again.
// With preferences failure A standing, history failure B shows B, and clearing B brings A back.
void show_latest(EngineData& data, const std::optional<std::string>& set,
                 const std::optional<std::string>& other) {
    data.persistence_error = set ? set : other;
}

} // namespace

// Takes no lock itself: once the Engine is shared, the caller must hold its mutex, as
// save_preferences does.
void set_preferences_error(EngineData& data, std::optional<std::string> text) {
    data.preferences_error = std::move(text);
    show_latest(data, data.preferences_error, data.history_error);
}

void set_history_error(EngineData& data, std::optional<std::string> text) {
    data.history_error = std::move(text);
    show_latest(data, data.history_error, data.preferences_error);
}

Fetcher default_fetcher() {
    return [](std::string_view service, std::stop_token stop) {
        return fetch_provider_with_timeout(service, std::move(stop));
    };
}

std::shared_ptr<Engine> load_engine(std::span<const std::string> args) {
    auto engine = std::make_shared<Engine>();
    EngineData& data = engine->state;
    const std::string dir = platform::data_dir();

    auto preferences = platform::load_json_file<Preferences>(
        dir + "/preferences.json",
        [](const std::string& text) { return parse_preferences(text).value; });
    // A bad preferences file is not reported: the defaults simply take over.
    data.preferences = preferences ? std::move(*preferences) : default_preferences();

    const std::string history_path = dir + "/usage-history-v2.json";
    struct stat info {};
    // Tells a missing history, normal on a first run and not reported, from one that is there but
    // cannot be read.
    if (::stat(history_path.c_str(), &info) == 0) {
        auto archive = platform::load_json_file<Archive>(
            history_path, [](const std::string& text) { return parse_archive(text); });
        if (archive) {
            data.history = std::move(*archive);
        } else {
            set_history_error(data, history_unreadable_text);
            data.history_refused = true;
        }
    }

    for (const auto& name : all_providers()) {
        ProviderState state;
        state.provider = name;
        // A provider absent from the preferences starts disabled.
        auto it = data.preferences.enabled.find(name);
        state.enabled = it != data.preferences.enabled.end() && it->second;
        data.providers.emplace(name, std::move(state));
    }

    engine->smoke_test = std::ranges::find(args, std::string_view("--smoke-test")) != args.end();
    return engine;
}

Result<void> save_preferences(Engine& engine) {
    // Held across the write too, so two saves cannot overlap and leave the older content on disk.
    std::lock_guard lock(engine.mutex);
    std::string content;
    content.reserve(128);
    serialize_preferences(content, engine.state.preferences);
    auto written =
        platform::write_file_atomically(platform::data_file("preferences.json"), content);
    // Success passes nullopt, which clears the preferences failure and leaves a history failure
    // standing.
    set_preferences_error(engine.state, written ? std::nullopt : std::optional(written.error()));
    return written;
}

bool is_known_service(std::string_view name) {
    return std::ranges::find(all_providers(), name) != all_providers().end();
}

bool has_window_id(const std::vector<UsageWindow>& windows, std::string_view id) {
    return std::ranges::any_of(windows, [&](const UsageWindow& w) { return w.id == id; });
}

} // namespace vornatil
