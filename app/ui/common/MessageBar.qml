import QtQuick
import Velkin

// A floating message for 4 seconds: surface colour in dark palettes, text colour
// with surface-coloured writing in light ones.
Rectangle {
    id: bar
    property var ac: Palettes.light
    property alias text: label.text
    objectName: "messageBar"
    visible: opacity > 0
    opacity: 0
    radius: 12
    color: ac.dark ? ac.surface : ac.text
    border.width: ac.dark ? 1 : 0
    border.color: ac.line
    width: Math.min(parent.width - 32, 520)
    height: label.implicitHeight + 28
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 84
    z: 1000
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    function show(message) {
        if (!message) return
        label.text = message
        opacity = 1
        timer.restart()
    }
    Behavior on opacity { NumberAnimation { duration: 150 } }
    Timer { id: timer; interval: 4000; onTriggered: bar.opacity = 0 }
    Text {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        wrapMode: Text.WordWrap
        color: bar.ac.dark ? bar.ac.text : bar.ac.surface
        font.pixelSize: Palettes.bodyMedium
    }
}
