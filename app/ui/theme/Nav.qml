pragma Singleton
import QtQuick

// The root window, so pages and rows can open dialogs and pages from anywhere.
QtObject {
    property var root: null
}
