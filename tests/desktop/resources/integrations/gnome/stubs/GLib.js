// The real GLib, with a clock and timers the test drives and the shell's command-line
// launchers made to fail loudly.
import RealGLib from 'gi://GLib';

export const control = {now: null, timers: new Map(), removed: [], nextId: 1};

const refuse = () => {
    throw new Error('command lines are not to be used');
};

const overrides = {
    get_real_time: () =>
        control.now === null ? RealGLib.get_real_time() : Math.round(control.now * 1e6),
    timeout_add_seconds: (priority, seconds, callback) => {
        const id = control.nextId++;
        control.timers.set(id, {priority, seconds, callback});
        return id;
    },
    timeout_add: refuse,
    source_remove: id => {
        control.removed.push(id);
        return control.timers.delete(id);
    },
    spawn_command_line_async: refuse,
    spawn_command_line_sync: refuse,
    spawn_async: refuse,
};

// A plain target keeps the proxy free of the namespace object's property invariants.
export default new Proxy({}, {
    get: (_, key) => (key in overrides ? overrides[key] : RealGLib[key]),
});
