// Stand-in for Plasma's Button: a text and the clicked signal.
import QtQuick

Item {
    property string text
    signal clicked()
    implicitWidth: 100
    implicitHeight: 30
}
