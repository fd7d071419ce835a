// Vornatil in the GNOME Shell top panel: the remaining share of each enabled service, read
// from the snapshot that the running application keeps in its data folder.
import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import St from 'gi://St';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as PanelMenu from 'resource:///org/gnome/shell/ui/panelMenu.js';
import * as PopupMenu from 'resource:///org/gnome/shell/ui/popupMenu.js';

const TITLE = 'Vornatil';
const REFRESH_SECONDS = 15;
const SIZE_LIMIT = 65536;
const STALE_SECONDS = 900;
const NO_DATA_LABEL = 'Vornatil --';
const OPEN_TEXT = 'Открыть Vornatil';

// The application's own data folder rule: only an absolute XDG_DATA_HOME counts.
export function snapshotPath() {
    const xdg = GLib.getenv('XDG_DATA_HOME');
    const base = xdg && GLib.path_is_absolute(xdg)
        ? xdg
        : GLib.build_filenamev([GLib.get_home_dir(), '.local', 'share']);
    return GLib.build_filenamev([base, 'Vornatil', 'panel-state.json']);
}

// Reads at most one byte past the limit, so a huge file is refused without being read whole.
function readLimited(path) {
    const stream = Gio.File.new_for_path(path).read(null);
    try {
        const chunks = [];
        let size = 0;
        for (;;) {
            const bytes = stream.read_bytes(SIZE_LIMIT + 1 - size, null);
            const n = bytes.get_size();
            if (n === 0)
                break;
            chunks.push(bytes.toArray());
            size += n;
            if (size > SIZE_LIMIT)
                return null;
        }
        const whole = new Uint8Array(size);
        let offset = 0;
        for (const chunk of chunks) {
            whole.set(chunk, offset);
            offset += chunk.length;
        }
        return whole;
    } finally {
        stream.close(null);
    }
}

// The snapshot, or null when the file is missing, too large, not UTF-8, not JSON or of
// another form.
export function readSnapshot(path) {
    try {
        const bytes = readLimited(path);
        if (bytes === null)
            return null;
        const text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);
        const value = JSON.parse(text);
        if (value === null || typeof value !== 'object')
            return null;
        if (value.version !== 1 || !Array.isArray(value.providers))
            return null;
        return value;
    } catch {
        return null;
    }
}

export function isStale(snapshot, now) {
    const updatedAt = typeof snapshot.updatedAt === 'number' ? snapshot.updatedAt : 0;
    return now - updatedAt > STALE_SECONDS;
}

function entryName(entry) {
    return typeof entry?.name === 'string' ? entry.name : '';
}

// The rounded remaining share, or null when there is nothing fresh to show.
function entryFigure(entry, snapshotStale) {
    const remaining = entry?.remaining;
    if (snapshotStale || entry?.stale === true || typeof remaining !== 'number' ||
        !Number.isFinite(remaining))
        return null;
    return Math.round(remaining);
}

export function panelLabel(snapshot, now) {
    if (snapshot.providers.length === 0)
        return 'Vornatil';
    const stale = isStale(snapshot, now);
    return snapshot.providers.map(entry => {
        const figure = entryFigure(entry, stale);
        return `${entryName(entry)} ${figure === null ? '--' : `${figure}%`}`;
    }).join('   ');
}

export function menuLines(snapshot, now) {
    const stale = isStale(snapshot, now);
    return snapshot.providers.map(entry => {
        const figure = entryFigure(entry, stale);
        return `${entryName(entry)}: ${figure === null ? 'Нет свежих данных' : `${figure}% осталось`}`;
    });
}

// An absolute program path, or null.
export function programToOpen(snapshot) {
    const found = GLib.find_program_in_path('vornatil');
    const program = found ?? (typeof snapshot?.appPath === 'string' ? snapshot.appPath : null);
    return program && GLib.path_is_absolute(program) ? program : null;
}

export default class VornatilExtension extends Extension {
    enable() {
        this._snapshot = null;
        this._file = snapshotPath();
        this._button = new PanelMenu.Button(0.0, 'Vornatil');
        this._label = new St.Label({text: NO_DATA_LABEL, y_align: Clutter.ActorAlign.CENTER});
        this._button.add_child(this._label);
        this._refresh();
        this._timer = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, REFRESH_SECONDS, () => {
            this._refresh();
            return GLib.SOURCE_CONTINUE;
        });
        Main.panel.addToStatusArea(this.uuid, this._button);
    }

    disable() {
        if (this._timer) {
            GLib.source_remove(this._timer);
            this._timer = null;
        }
        this._button?.destroy();
        this._button = null;
        this._label = null;
        this._snapshot = null;
        this._file = null;
    }

    _refresh() {
        const menu = this._button.menu;
        menu.removeAll();
        const snapshot = readSnapshot(this._file);
        if (snapshot) {
            this._snapshot = snapshot;
            const now = GLib.get_real_time() / 1e6;
            this._label.text = panelLabel(snapshot, now);
            for (const line of menuLines(snapshot, now))
                this._addOpenItem(line);
            menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());
        } else {
            // The last good snapshot stays: its appPath still serves the open action.
            this._label.text = NO_DATA_LABEL;
        }
        this._addOpenItem(OPEN_TEXT);
    }

    _addOpenItem(text) {
        const item = new PopupMenu.PopupMenuItem(text);
        item.connect('activate', () => this._open());
        this._button.menu.addMenuItem(item);
    }

    _open() {
        const program = programToOpen(this._snapshot);
        if (!program) {
            Main.notify(TITLE, 'Запустите приложение Vornatil из списка приложений.');
            return;
        }
        try {
            // An argument vector, never a shell line: the path comes from a file on disk.
            Gio.Subprocess.new([program, '--show'], Gio.SubprocessFlags.NONE);
        } catch {
            Main.notify(TITLE, 'Не удалось открыть приложение. Запустите Vornatil снова.');
        }
    }
}
