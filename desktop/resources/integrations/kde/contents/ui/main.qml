// Vornatil in a KDE Plasma 6 panel: the remaining share of each enabled service, taken from
// "vornatil --panel-json" every 15 s.
import QtQuick
import QtQuick.Layouts
import org.kde.plasma.plasmoid
import org.kde.plasma.components as PlasmaComponents
import org.kde.plasma.plasma5support as Plasma5Support

PlasmoidItem {
    id: root

    readonly property string snapshotCommand: "vornatil --panel-json"
    readonly property string openCommand: "vornatil --show"
    property var panel: emptyPanel()
    readonly property string summary: summaryText(panel, Date.now() / 1000)

    function emptyPanel() {
        return { providers: [], updatedAt: 0 }
    }

    function entryFigure(entry, snapshotStale) {
        const remaining = entry ? entry.remaining : undefined
        if (snapshotStale || (entry && entry.stale === true) || typeof remaining !== "number"
                || !isFinite(remaining))
            return null
        return Math.round(remaining)
    }

    function summaryText(snapshot, now) {
        const entries = snapshot.providers
        if (entries.length === 0)
            return "Vornatil --"
        const updatedAt = typeof snapshot.updatedAt === "number" ? snapshot.updatedAt : 0
        const stale = now - updatedAt > 900
        return entries.map(entry => {
            const name = entry && typeof entry.name === "string" ? entry.name : ""
            const figure = entryFigure(entry, stale)
            return name + " " + (figure === null ? "--" : figure + "%")
        }).join("   ")
    }

    // The output of one --panel-json run: a snapshot of another form leaves the panel as it
    // was, output that is not JSON empties it.
    function acceptOutput(text) {
        let value
        try {
            value = JSON.parse(text)
        } catch (e) {
            panel = emptyPanel()
            return
        }
        if (value !== null && typeof value === "object" && value.version === 1
                && Array.isArray(value.providers))
            panel = value
    }

    function openApplication() {
        launcher.connectSource(openCommand)
    }

    preferredRepresentation: compactRepresentation
    activationTogglesExpanded: false
    toolTipMainText: "Vornatil"
    toolTipSubText: "Открыть лимиты, историю и прогноз"

    Connections {
        target: root.plasmoid
        function onActivated() {
            root.openApplication()
        }
    }

    Plasma5Support.DataSource {
        id: snapshotSource
        engine: "executable"
        connectedSources: [root.snapshotCommand]
        interval: 15000
        onNewData: (sourceName, data) => root.acceptOutput(data["stdout"])
    }

    // Disconnecting on the first output lets the same command run again on the next click.
    Plasma5Support.DataSource {
        id: launcher
        engine: "executable"
        connectedSources: []
        onNewData: (sourceName, data) => disconnectSource(sourceName)
    }

    compactRepresentation: MouseArea {
        Layout.minimumWidth: compactLabel.implicitWidth
        Layout.preferredWidth: compactLabel.implicitWidth
        onClicked: root.openApplication()

        PlasmaComponents.Label {
            id: compactLabel
            anchors.fill: parent
            text: root.summary
            // Service names come from a file on disk: never read them as markup.
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    // A layout sets its own implicit size, so the fixed width sits on an item around it.
    fullRepresentation: Item {
        implicitWidth: 340
        implicitHeight: column.implicitHeight

        ColumnLayout {
            id: column
            anchors.fill: parent

            PlasmaComponents.Label {
                Layout.fillWidth: true
                text: root.summary
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }

            PlasmaComponents.Button {
                text: "Открыть Vornatil"
                onClicked: root.openApplication()
            }
        }
    }
}
