// Runs the GNOME Shell extension under gjs with stand-ins for the shell's modules:
//   gjs -m run.js EXTENSION_JS METADATA_JSON
// The extension's imports are pointed at the stand-ins in a copy of its source; an import
// with no stand-in fails the run, so the copy never drifts from what the shell loads.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import System from 'system';

import {control as clock} from './stubs/GLib.js';
import {control as spawner} from './stubs/Gio.js';
import * as Main from './stubs/main.js';

const [extensionPath, metadataPath] = System.programArgs;
const stubs = GLib.path_get_dirname(GLib.filename_from_uri(import.meta.url)[0]) + '/stubs';
const standIns = {
    'gi://Clutter': 'Clutter.js',
    'gi://Gio': 'Gio.js',
    'gi://GLib': 'GLib.js',
    'gi://St': 'St.js',
    'resource:///org/gnome/shell/extensions/extension.js': 'extension.js',
    'resource:///org/gnome/shell/ui/main.js': 'main.js',
    'resource:///org/gnome/shell/ui/panelMenu.js': 'panelMenu.js',
    'resource:///org/gnome/shell/ui/popupMenu.js': 'popupMenu.js',
};

function readText(path) {
    const [, bytes] = GLib.file_get_contents(path);
    return new TextDecoder().decode(bytes);
}

const work = GLib.dir_make_tmp('vornatil-gnome-XXXXXX');
let source = readText(extensionPath).replace(/^(import .* from )'([^']+)';$/gm, (line, head, spec) => {
    if (!(spec in standIns))
        throw new Error(`no stand-in for ${spec}`);
    return `${head}'${GLib.filename_to_uri(`${stubs}/${standIns[spec]}`, null)}';`;
});
if (/\bimport\s*\(|^import ['"]/m.test(source))
    throw new Error('the extension imports something the stand-ins cannot cover');
GLib.file_set_contents(`${work}/extension.js`, source);
const module = await import(GLib.filename_to_uri(`${work}/extension.js`, null));
const VornatilExtension = module.default;
const metadata = JSON.parse(readText(metadataPath));

const dataHome = `${work}/data`;
const snapshotFile = `${dataHome}/Vornatil/panel-state.json`;
const binDir = `${work}/bin`;
GLib.mkdir_with_parents(`${dataHome}/Vornatil`, 0o755);
GLib.mkdir_with_parents(binDir, 0o755);
const emptyPath = `${work}/empty-path`;
GLib.mkdir_with_parents(emptyPath, 0o755);
GLib.setenv('XDG_DATA_HOME', dataHome, true);
GLib.setenv('PATH', emptyPath, true);

const NOW = 1_800_000_000;

function writeSnapshot(content) {
    GLib.file_set_contents(snapshotFile, typeof content === 'string' ? content : JSON.stringify(content));
}

function removeSnapshot() {
    GLib.unlink(snapshotFile);
}

function snapshot(providers, extra = {}) {
    return {appPath: '/opt/vornatil/bin/vornatil', providers, updatedAt: NOW - 10, version: 1, ...extra};
}

function reset() {
    clock.now = NOW;
    clock.timers.clear();
    clock.removed.length = 0;
    spawner.started.length = 0;
    spawner.failStart = false;
    Main.notifications.length = 0;
    for (const role of Object.keys(Main.panel.statusArea))
        delete Main.panel.statusArea[role];
    GLib.setenv('PATH', emptyPath, true);
    GLib.setenv('XDG_DATA_HOME', dataHome, true);
    removeSnapshot();
}

function enabled() {
    const extension = new VornatilExtension(metadata);
    extension.enable();
    const button = Main.panel.statusArea[metadata.uuid];
    if (!button)
        throw new Error('the button is not in the status area under the uuid');
    return {extension, button, label: button.children[0]};
}

function menuTexts(button) {
    return button.menu.items.map(item => (item.label ? item.label.text : '---'));
}

function fireTimer() {
    for (const timer of clock.timers.values())
        timer.callback();
}

function assertEqual(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e)
        throw new Error(`${what}: got ${a}, expected ${e}`);
}

const cases = [];
const test = (name, body) => cases.push({name, body});

test('the button, its label and the timer', () => {
    const {extension, button, label} = enabled();
    assertEqual(button.menuAlignment, 0.0, 'menu alignment');
    assertEqual(button.nameText, 'Vornatil', 'button name');
    assertEqual(label.y_align, 3, 'label centred vertically');
    assertEqual(label.text, 'Vornatil --', 'label without a file');
    assertEqual([...clock.timers.values()].map(t => [t.priority, t.seconds]),
        [[GLib.PRIORITY_DEFAULT, 15]], 'one 15 s timer of default priority');
    extension.disable();
});

test('a missing file shows no data and only the open item', () => {
    const {extension, button, label} = enabled();
    assertEqual(label.text, 'Vornatil --', 'label');
    assertEqual(menuTexts(button), ['Открыть Vornatil'], 'menu');
    extension.disable();
});

test('entries, rounding and stale entries', () => {
    writeSnapshot(snapshot([
        {name: 'Codex', remaining: 41.5, stale: false},
        {name: 'Cursor', remaining: 0.49, stale: false},
        {name: 'Claude', remaining: 99.5, stale: false},
        {name: 'Kimi', remaining: 80, stale: true},
        {name: 'Antigravity', remaining: null, stale: false},
    ]));
    const {extension, button, label} = enabled();
    assertEqual(label.text, 'Codex 42%   Cursor 0%   Claude 100%   Kimi --   Antigravity --', 'label');
    assertEqual(menuTexts(button), [
        'Codex: 42% осталось',
        'Cursor: 0% осталось',
        'Claude: 100% осталось',
        'Kimi: Нет свежих данных',
        'Antigravity: Нет свежих данных',
        '---',
        'Открыть Vornatil',
    ], 'menu');
    extension.disable();
});

test('a snapshot older than 900 s shows every entry as stale', () => {
    const entries = [{name: 'Codex', remaining: 50, stale: false}];
    const cases = [
        [{updatedAt: NOW - 900}, 'Codex 50%'],
        [{updatedAt: NOW - 901}, 'Codex --'],
        [{updatedAt: null}, 'Codex --'],
        [{updatedAt: undefined}, 'Codex --'],
    ];
    for (const [extra, expected] of cases) {
        writeSnapshot(snapshot(entries, extra));
        const {extension, label} = enabled();
        assertEqual(label.text, expected, `label for ${JSON.stringify(extra)}`);
        extension.disable();
    }
});

test('an empty list shows the product name', () => {
    writeSnapshot(snapshot([]));
    const {extension, button, label} = enabled();
    assertEqual(label.text, 'Vornatil', 'label');
    assertEqual(menuTexts(button), ['---', 'Открыть Vornatil'], 'menu');
    extension.disable();
});

test('refused files show no data', () => {
    const good = JSON.stringify(snapshot([{name: 'Codex', remaining: 50, stale: false}]));
    const refused = [
        ['larger than 65536 bytes', good + ' '.repeat(65537 - good.length)],
        ['not JSON', '{"version": 1, "providers": ['],
        ['not UTF-8', new Uint8Array([0x7b, 0xff, 0x7d])],
        ['version 2', JSON.stringify(snapshot([], {version: 2}))],
        ['version as text', JSON.stringify(snapshot([], {version: '1'}))],
        ['providers not a list', JSON.stringify(snapshot({}))],
        ['JSON null', 'null'],
    ];
    for (const [what, content] of refused) {
        writeSnapshot(good);
        const {extension, button, label} = enabled();
        assertEqual(label.text, 'Codex 50%', `${what}: label before`);
        writeSnapshot(content);
        fireTimer();
        assertEqual(label.text, 'Vornatil --', `${what}: label`);
        assertEqual(menuTexts(button), ['Открыть Vornatil'], `${what}: menu`);
        extension.disable();
    }
    writeSnapshot(good + ' '.repeat(65536 - good.length));
    const {extension, label} = enabled();
    assertEqual(label.text, 'Codex 50%', 'exactly 65536 bytes are read');
    extension.disable();
});

test('the timer reads the file again', () => {
    const {extension, label} = enabled();
    writeSnapshot(snapshot([{name: 'Codex', remaining: 10, stale: false}]));
    fireTimer();
    assertEqual(label.text, 'Codex 10%', 'after the first tick');
    clock.now = NOW + 1000;
    fireTimer();
    assertEqual(label.text, 'Codex --', 'stale as time goes on');
    extension.disable();
});

test('opening prefers vornatil on the search path', () => {
    GLib.file_set_contents(`${binDir}/vornatil`, '#!/bin/sh\n');
    Gio.File.new_for_path(`${binDir}/vornatil`).set_attribute_uint32('unix::mode', 0o755,
        Gio.FileQueryInfoFlags.NONE, null);
    GLib.setenv('PATH', `relative:${binDir}`, true);
    writeSnapshot(snapshot([{name: 'Codex', remaining: 10, stale: false}]));
    const {extension, button} = enabled();
    button.menu.items[0].activate();
    button.menu.items.at(-1).activate();
    assertEqual(spawner.started.map(s => s.argv), [
        [`${binDir}/vornatil`, '--show'],
        [`${binDir}/vornatil`, '--show'],
    ], 'started');
    assertEqual(spawner.started[0].flags, Gio.SubprocessFlags.NONE, 'no waiting, no pipes');
    assertEqual(Main.notifications, [], 'notifications');
    extension.disable();
    GLib.unlink(`${binDir}/vornatil`);
});

test('opening falls back to the last good appPath', () => {
    writeSnapshot(snapshot([{name: 'Codex', remaining: 10, stale: false}]));
    const {extension, button} = enabled();
    writeSnapshot('broken');
    fireTimer();
    button.menu.items.at(-1).activate();
    assertEqual(spawner.started.map(s => s.argv), [['/opt/vornatil/bin/vornatil', '--show']],
        'started from the last good snapshot');
    extension.disable();
});

test('opening without a program to start notifies', () => {
    const expected = [{title: 'Vornatil', body: 'Запустите приложение Vornatil из списка приложений.'}];
    for (const appPath of [undefined, null, '', 'bin/vornatil', 42]) {
        reset();
        if (appPath !== undefined)
            writeSnapshot(snapshot([], {appPath}));
        const {extension, button} = enabled();
        button.menu.items.at(-1).activate();
        assertEqual(spawner.started, [], `nothing started for appPath ${appPath}`);
        assertEqual(Main.notifications, expected, `notification for appPath ${appPath}`);
        extension.disable();
    }
});

test('a failed start notifies', () => {
    writeSnapshot(snapshot([]));
    spawner.failStart = true;
    const {extension, button} = enabled();
    button.menu.items.at(-1).activate();
    assertEqual(Main.notifications,
        [{title: 'Vornatil', body: 'Не удалось открыть приложение. Запустите Vornatil снова.'}],
        'notification');
    extension.disable();
});

test('disable removes the timer and the button', () => {
    const {extension, button} = enabled();
    const [id] = clock.timers.keys();
    extension.disable();
    assertEqual(clock.removed, [id], 'removed timer');
    assertEqual(clock.timers.size, 0, 'timers left');
    assertEqual(button.destroyed, true, 'button destroyed');
    assertEqual(Object.keys(Main.panel.statusArea), [], 'status area');
    assertEqual([extension._button, extension._label, extension._snapshot, extension._file],
        [null, null, null, null], 'forgotten state');
    const again = enabled();
    assertEqual(clock.timers.size, 1, 'a second enable starts one timer');
    again.extension.disable();
});

test('the snapshot file follows the data folder rule', () => {
    const home = `${GLib.get_home_dir()}/.local/share/Vornatil/panel-state.json`;
    assertEqual(module.snapshotPath(), snapshotFile, 'absolute XDG_DATA_HOME');
    GLib.setenv('XDG_DATA_HOME', 'relative/data', true);
    assertEqual(module.snapshotPath(), home, 'relative XDG_DATA_HOME');
    GLib.unsetenv('XDG_DATA_HOME');
    assertEqual(module.snapshotPath(), home, 'unset XDG_DATA_HOME');
    GLib.setenv('XDG_DATA_HOME', dataHome, true);
});

test('metadata', () => {
    assertEqual(Object.keys(metadata),
        ['uuid', 'name', 'description', 'shell-version', 'version', 'url'], 'key order');
    assertEqual(metadata['shell-version'], ['45', '46', '47', '48', '49', '50', '51'], 'versions');
    assertEqual(metadata.version, 1, 'version');
});

let failed = 0;
for (const {name, body} of cases) {
    reset();
    try {
        body();
        print(`ok - ${name}`);
    } catch (e) {
        failed++;
        print(`not ok - ${name}: ${e.message}`);
    }
}
GLib.spawn_sync(null, ['/bin/rm', '-rf', work], null, GLib.SpawnFlags.DEFAULT, null);
print(`${cases.length - failed} passed, ${failed} failed`);
System.exit(failed === 0 ? 0 : 1);
