/*
 * Keeps windows, trays, monitors and recorded calls in memory behind one mutex, so that the code
 * under test can call it from several threads while a test inspects it. The Shell operations check
 * the record and the set of failing operations before they change anything. Closures given to
 * run_on_main only wait in a queue until the test calls drain_main, whereas spawn starts a real
 * thread at once. Foreign code, such as a queued closure or the emit hook, runs without the mutex,
 * because it may call back into the fake.
 */
#include "tests/support/fake_shell.hpp"

namespace vornatil::test {

namespace {
Result<void> failed() {
    return vornatil::fail("fake shell: operation switched to fail");
}
} // namespace

FakeShell::FakeShell() = default;

// Tasks may still call the fake, so they are joined while its members are all alive.
FakeShell::~FakeShell() {
    join_tasks();
}

// An existing label keeps its other fields and only changes its visibility.
void FakeShell::add_window(std::string label, bool visible) {
    std::lock_guard lock(mutex_);
    windows_[std::move(label)].visible = visible;
}

void FakeShell::remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

void FakeShell::set_visible(const std::string& label, bool visible) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) w->visible = visible;
}

void FakeShell::add_tray(std::string id) {
    std::lock_guard lock(mutex_);
    // The subscript alone creates an empty tray; a tray that exists keeps what it has recorded.
    trays_[std::move(id)];
}

// `primary` is an index into `monitors`. It is not checked here: primary_monitor treats a missing
// or too large index as no primary monitor.
void FakeShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    primary_ = primary;
}

void FakeShell::set_failing(Op op, bool on) {
    std::lock_guard lock(mutex_);
    if (on)
        failing_.insert(op);
    else
        failing_.erase(op);
}

std::vector<FakeShell::Event> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<FakeShell::Event> FakeShell::events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

// Returns a copy taken under the lock, so later calls do not change it; the same holds for tray
// and events.
std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<FakeShell::Tray> FakeShell::tray(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
}

std::vector<int> FakeShell::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

std::size_t FakeShell::spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
}

// Gives the first code requested and leaves it in the list, so after one exit request later calls
// return that same code at once. The predicate also covers a request made before the wait began.
std::optional<int> FakeShell::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!exit_cv_.wait_for(lock, timeout, [&] { return !exits_.empty(); })) return std::nullopt;
    return exits_.front();
}

// Runs the queue in batches until it is found empty, so work queued by a closure runs in the same
// call, after the current batch. A closure that queues itself again without end keeps this from
// returning.
void FakeShell::drain_main() {
    for (;;) {
        std::vector<std::function<void()>> queue;
        {
            // The batch is taken out under the lock and run without it, because run_on_main locks
            // the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            queue.swap(main_queue_);
        }
        if (queue.empty()) return;
        for (auto& work : queue)
            work();
    }
}

// The threads are moved out first, so tasks that need the mutex to finish can get it. A task
// spawned during the join lands in the emptied list and waits for the next call.
void FakeShell::join_tasks() {
    std::vector<std::jthread> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    // Every task is told to stop before the first join, so they wind down side by side and not one
    // after another.
    for (auto& t : tasks)
        t.request_stop();
    tasks.clear(); // joins
}

// The caller must hold mutex_ and must not use the pointer after releasing it, since remove_window
// may erase the record.
FakeShell::Window* FakeShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

bool FakeShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return find(label) != nullptr;
}

Result<void> FakeShell::create_window(const WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    // A label already in use is a failure too, and the existing window stays as it was. A new
    // window starts hidden.
    if (failing(Op::create) || find(spec.label)) return failed();
    auto& w = windows_[spec.label];
    w.spec = spec;
    return {};
}

// An unknown label is an error here, not `false`, so callers can tell a hidden window from a
// missing one.
Result<bool> FakeShell::is_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w || failing(Op::visible)) return vornatil::fail("fake shell: no visibility");
    return w->visible;
}

Result<void> FakeShell::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w || failing(Op::show)) return failed();
    w->visible = true;
    return {};
}

Result<void> FakeShell::hide_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w || failing(Op::hide)) return failed();
    w->visible = false;
    // Hiding also drops the focus; showing does not bring it back.
    w->focused = false;
    return {};
}

// Focus is set on this record alone: other windows keep their flag, and a hidden window can be
// focused.
Result<void> FakeShell::focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w || failing(Op::focus)) return failed();
    w->focused = true;
    return {};
}

Result<double> FakeShell::scale_factor(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w || failing(Op::scale)) return vornatil::fail("fake shell: no scale factor");
    return w->scale;
}

Result<void> FakeShell::move_window(std::string_view label, WindowPosition position,
                                    PixelUnit unit) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w || failing(Op::move)) return failed();
    // The position is stored as given, together with its unit, without conversion by the scale.
    w->position = position;
    w->unit = unit;
    return {};
}

// There are three outcomes: an error when the operation is switched to fail, an empty optional
// when no valid primary is set, and otherwise the monitor. With two monitors, index 2 gives the
// empty optional.
Result<std::optional<Monitor>> FakeShell::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (failing(Op::monitors)) return vornatil::fail("fake shell: no monitors");
    if (!primary_ || *primary_ >= monitors_.size()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors_[*primary_]);
}

Result<std::vector<Monitor>> FakeShell::monitors() {
    std::lock_guard lock(mutex_);
    if (failing(Op::monitors)) return vornatil::fail("fake shell: no monitors");
    return monitors_;
}

void FakeShell::set_emit_hook(std::function<void(std::string_view name)> hook) {
    std::lock_guard lock(mutex_);
    emit_hook_ = std::move(hook);
}

Result<void> FakeShell::emit_event(std::string_view name, std::string payload_json) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied so that it can run unlocked: it may block or call the fake, and
        // set_emit_hook may replace it meanwhile.
        hook = emit_hook_;
    }
    if (hook) hook(name);
    std::lock_guard lock(mutex_);
    // Checked after the hook, so the hook runs even for an emit that fails and can itself switch
    // the failure on. A failed emit records no event.
    if (failing(Op::emit)) return failed();
    events_.push_back({std::string(name), std::move(payload_json)});
    return {};
}

bool FakeShell::has_tray(std::string_view id) {
    std::lock_guard lock(mutex_);
    return trays_.find(id) != trays_.end();
}

Result<void> FakeShell::set_tray_tooltip(std::string_view id, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    // A refused call leaves no trace in the tray's list, so the lists hold successful updates
    // only.
    if (it == trays_.end() || failing(Op::tooltip)) return failed();
    it->second.tooltips.emplace_back(text);
    return {};
}

Result<void> FakeShell::set_tray_image(std::string_view id, const TrayImage& image) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end() || failing(Op::image)) return failed();
    it->second.images.push_back(image);
    return {};
}

void FakeShell::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    exit_cv_.notify_all();
}

void FakeShell::run_on_main(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(work));
}

void FakeShell::spawn(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(mutex_);
    // Counts tasks ever started; joining them does not lower it.
    ++spawned_;
    tasks_.emplace_back([task = std::move(task)](std::stop_token stop) {
        // An exception that left the thread function would end the whole test process, so it is
        // dropped here.
        try {
            task(stop);
        } catch (...) {
        }
    });
}

} // namespace vornatil::test
