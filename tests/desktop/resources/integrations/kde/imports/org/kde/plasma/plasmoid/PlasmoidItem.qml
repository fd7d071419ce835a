// Stand-in for Plasma's PlasmoidItem: the properties the applet sets and its applet object.
import QtQuick

Item {
    property Component compactRepresentation
    property Component fullRepresentation
    property Component preferredRepresentation
    property bool activationTogglesExpanded: true
    property bool expanded: false
    property string toolTipMainText
    property string toolTipSubText
    readonly property QtObject plasmoid: QtObject {
        signal activated()
    }
}
