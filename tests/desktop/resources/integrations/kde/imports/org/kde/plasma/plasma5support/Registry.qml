// Every stand-in data source made so far, for the tests to drive.
pragma Singleton
import QtQuick

QtObject {
    property var sources: []
}
