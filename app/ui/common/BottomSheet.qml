import QtQuick
import QtQuick.Controls
import Velkin

// A sheet from the bottom edge with top corners of radius 20 and a drag handle.
Popup {
    id: sheet
    property var ac: Palettes.light
    default property alias content: body.data
    parent: Overlay.overlay
    modal: true
    dim: true
    width: parent ? Math.min(parent.width, 560) : 400
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 24
    topPadding: 30
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: "#80000000" }
    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: -20
            radius: 20
            color: sheet.ac.surface
            border.width: sheet.ac.dark ? 1 : 0
            border.color: sheet.ac.line
        }
        Rectangle {
            width: 40; height: 4; radius: 2
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            color: sheet.ac.line
        }
    }
    contentItem: Column { id: body; spacing: 12 }
}
