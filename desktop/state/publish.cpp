#include "desktop/state/publish.hpp"

#include "core/platform/files.hpp"
#include "desktop/state/panel.hpp"
#include "desktop/state/snapshot.hpp"
#include "desktop/state/tray_icon.hpp"

namespace vornatil {

namespace {

struct Decision {
    bool write_file = false;
    bool update_tray = false;
};

// Compares the new panel content with the last written one, under the Engine lock.
Decision decide(Engine& engine, std::uint64_t generation, std::string signature) {
    std::lock_guard lock(engine.mutex);
    EngineData& data = engine.state;
    // A publish built from an older snapshot than one already decided carries older content.
    if (generation < data.panel_decided_generation) return {};
    data.panel_decided_generation = generation;
    if (signature != data.panel_signature) {
        data.last_panel_write = engine.now();
        data.panel_signature = std::move(signature);
        return {true, true};
    }
    if (engine.now() - data.last_panel_write >= panel_rewrite_seconds) {
        data.last_panel_write = engine.now();
        return {true, false};
    }
    return {};
}

void set_tray(Shell& shell, const PanelOutput::Tray& tray) {
    if (!shell.has_tray(tray_id)) return;
    (void)shell.set_tray_tooltip(tray_id, tray.tooltip);
    (void)shell.set_tray_image(tray_id, tray.image);
}

// Hands the outputs over and, unless another publish is already at it, carries out the newest
// until none is left. No lock is held across the file write or the Shell calls.
void carry_out(Shell& shell, Engine& engine, std::uint64_t generation,
               std::optional<std::string> file, std::optional<PanelOutput::Tray> tray) {
    std::unique_lock lock(engine.panel_output_mutex);
    PanelOutput& out = engine.panel_output;
    if (file && generation > out.file_generation) {
        out.file_generation = generation;
        out.file = std::move(file);
    }
    if (tray && generation > out.tray_generation) {
        out.tray_generation = generation;
        out.tray = std::move(tray);
    }
    if (out.applying) return;
    out.applying = true;
    for (;;) {
        auto next_file = std::exchange(out.file, std::nullopt);
        auto next_tray = std::exchange(out.tray, std::nullopt);
        if (!next_file && !next_tray) break;
        lock.unlock();
        // Panel write failures are not the user's concern; the next change or 300 s retry.
        if (next_file)
            (void)platform::write_file_atomically(platform::data_file("panel-state.json"),
                                                  *next_file);
        if (next_tray) set_tray(shell, *next_tray);
        lock.lock();
    }
    out.applying = false;
}

} // namespace

std::string EventText::joined() const {
    std::string text;
    append_joined(text);
    return text;
}

void EventText::append_joined(std::string& out) const {
    // With a little room over for a reply's wrapper.
    std::size_t size = out.size() + 64;
    for (const auto& part : parts)
        size += std::holds_alternative<std::string>(part)
                    ? std::get<std::string>(part).size()
                    : std::get<std::shared_ptr<const EventPiece>>(part)->size_bound();
    out.reserve(size);
    for (const auto& part : parts) {
        if (const auto* literal = std::get_if<std::string>(&part))
            out += *literal;
        else
            std::get<std::shared_ptr<const EventPiece>>(part)->append_json(out);
    }
}

bool main_window_visible(Shell& shell) {
    // A missing window fails the question, so one round trip to the main thread answers both.
    auto visible = shell.is_visible(main_window);
    return visible && *visible;
}

void publish_state(Shell& shell, Engine& engine) {
    publish_state(shell, engine, main_window_visible(shell));
}

void publish_state(Shell& shell, Engine& engine, bool main_visible) {
    const StateSnapshot snapshot = snapshot_state(engine, main_visible);
    const double now = engine.now();
    const PanelState panel = build_panel_state(snapshot, now);

    (void)shell.emit_event_text(state_event, serialize_state_text(snapshot));

    const Decision decision =
        decide(engine, snapshot.generation,
               panel_signature(snapshot.preferences.selectedProvider, panel.providers));
    if (!decision.write_file && !decision.update_tray) return;
    std::optional<std::string> file;
    if (decision.write_file) file = compact_json(panel_state_json(panel));
    std::optional<PanelOutput::Tray> tray;
    if (decision.update_tray)
        tray = PanelOutput::Tray{
            tray_tooltip(panel.providers),
            render_tray_icon(tray_value(panel.providers, snapshot.preferences.selectedProvider))};
    carry_out(shell, engine, snapshot.generation, std::move(file), std::move(tray));
}

} // namespace vornatil
