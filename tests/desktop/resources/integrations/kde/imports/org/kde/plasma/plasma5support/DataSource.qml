// Stand-in for a data source: it records what is connected; tests send its output through
// newData as the "executable" engine would.
import QtQuick

QtObject {
    id: source
    property string engine
    property var connectedSources: []
    property int interval: 0
    signal newData(string sourceName, var data)

    function connectSource(name) {
        if (connectedSources.indexOf(name) < 0)
            connectedSources = connectedSources.concat([name])
    }

    function disconnectSource(name) {
        connectedSources = connectedSources.filter(s => s !== name)
    }

    Component.onCompleted: Registry.sources = Registry.sources.concat([source])
}
