// The Plasma applet over stand-ins for the Plasma modules.
import QtQuick
import QtTest
import org.kde.plasma.plasma5support as Plasma5Support

Item {
    width: 400
    height: 300

    // TestCase itself is invisible; what must take clicks is made here.
    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "VornatilApplet"
        when: windowShown

        readonly property url appletUrl: Qt.resolvedUrl(
            "../../../../../desktop/resources/integrations/kde/contents/ui/main.qml")
        property var applet: null
        property var snapshotSource: null
        property var launcher: null

        function init() {
            Plasma5Support.Registry.sources = []
            const component = Qt.createComponent(appletUrl)
            compare(component.status, Component.Ready, component.errorString())
            applet = createTemporaryObject(component, testCase)
            verify(applet !== null)
            const sources = Plasma5Support.Registry.sources
            compare(sources.length, 2)
            snapshotSource = sources.find(s => s.interval !== 0)
            launcher = sources.find(s => s.interval === 0)
            verify(snapshotSource !== undefined && launcher !== undefined)
        }

        function feed(output) {
            snapshotSource.newData("vornatil --panel-json",
                                   { "exit code": 0, "exit status": 0, "stdout": output, "stderr": "" })
        }

        function snapshot(providers, updatedAt) {
            return JSON.stringify({
                appPath: "/usr/bin/vornatil",
                providers: providers,
                updatedAt: updatedAt === undefined ? Date.now() / 1000 - 10 : updatedAt,
                version: 1
            })
        }

        function test_sources() {
            compare(snapshotSource.engine, "executable")
            compare(snapshotSource.connectedSources, ["vornatil --panel-json"])
            compare(snapshotSource.interval, 15000)
            compare(launcher.engine, "executable")
            compare(launcher.connectedSources, [])
        }

        function test_plasmoid_properties() {
            compare(applet.preferredRepresentation, applet.compactRepresentation)
            compare(applet.toolTipMainText, "Vornatil")
            compare(applet.toolTipSubText, "Открыть лимиты, историю и прогноз")
            compare(applet.summary, "Vornatil --")
        }

        function test_summary_of_entries() {
            feed(snapshot([
                { name: "Codex", remaining: 41.5, stale: false },
                { name: "Cursor", remaining: 0.49, stale: false },
                { name: "Claude", remaining: 99.5, stale: false },
                { name: "Kimi", remaining: 80, stale: true },
                { name: "Antigravity", remaining: null, stale: false }
            ]))
            compare(applet.summary, "Codex 42%   Cursor 0%   Claude 100%   Kimi --   Antigravity --")
        }

        function test_staleness_edge_data() {
            return [
                { tag: "900 s old", updatedAt: 1000, text: "Codex 50%" },
                { tag: "901 s old", updatedAt: 999, text: "Codex --" },
                { tag: "null", updatedAt: null, text: "Codex --" }
            ]
        }

        function test_staleness_edge(data) {
            const panel = { providers: [{ name: "Codex", remaining: 50, stale: false }],
                            updatedAt: data.updatedAt, version: 1 }
            compare(applet.summaryText(panel, 1900), data.text)
        }

        function test_outputs_data() {
            const good = snapshot([{ name: "Codex", remaining: 10, stale: false }])
            return [
                { tag: "version 2 keeps the panel", output: JSON.stringify({ version: 2, providers: [] }),
                  text: "Codex 10%" },
                { tag: "no list keeps the panel", output: JSON.stringify({ version: 1, providers: {} }),
                  text: "Codex 10%" },
                { tag: "version as text keeps the panel", output: JSON.stringify({ version: "1", providers: [] }),
                  text: "Codex 10%" },
                { tag: "JSON null keeps the panel", output: "null", text: "Codex 10%" },
                { tag: "not JSON empties it", output: "Vornatil не удалось", text: "Vornatil --" },
                { tag: "no output empties it", output: "", text: "Vornatil --" },
                { tag: "an empty list", output: snapshot([]), text: "Vornatil --" },
                { tag: "a new snapshot", output: snapshot([{ name: "Cursor", remaining: 77.2, stale: false }]),
                  text: "Cursor 77%" }
            ].map(row => Object.assign(row, { good: good }))
        }

        function test_outputs(data) {
            feed(data.good)
            compare(applet.summary, "Codex 10%")
            feed(data.output)
            compare(applet.summary, data.text)
        }

        function test_compact_click_runs_show_once() {
            const compact = createTemporaryObject(applet.compactRepresentation, stage,
                                                  { width: 200, height: 30 })
            const label = compact.children[0]
            compare(label.textFormat, Text.PlainText)
            compare(label.horizontalAlignment, Text.AlignHCenter)
            compare(label.verticalAlignment, Text.AlignVCenter)
            feed(snapshot([{ name: "<b>Codex</b>", remaining: 5, stale: false }]))
            compare(label.text, "<b>Codex</b> 5%")
            mouseClick(compact)
            compare(launcher.connectedSources, ["vornatil --show"])
            launcher.newData("vornatil --show", { "exit code": 0, "stdout": "", "stderr": "" })
            compare(launcher.connectedSources, [])
            mouseClick(compact)
            compare(launcher.connectedSources, ["vornatil --show"])
        }

        function test_activation_runs_show() {
            compare(applet.activationTogglesExpanded, false)
            applet.plasmoid.activated()
            compare(launcher.connectedSources, ["vornatil --show"])
        }

        function test_full_representation() {
            const full = createTemporaryObject(applet.fullRepresentation, stage)
            compare(full.implicitWidth, 340)
            const label = full.children[0].children[0]
            const button = full.children[0].children[1]
            compare(label.textFormat, Text.PlainText)
            compare(label.wrapMode, Text.Wrap)
            compare(label.text, "Vornatil --")
            compare(button.text, "Открыть Vornatil")
            button.clicked()
            compare(launcher.connectedSources, ["vornatil --show"])
        }
    }
}
