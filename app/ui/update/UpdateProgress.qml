import QtQuick
import Velkin

// The download's bar: determinate while downloading with a known size, otherwise running.
Item {
    id: bar
    property var ac: Palettes.light
    readonly property var up: app.v.update
    readonly property bool determinate: up.state === "downloading" && up.progress >= 0
    objectName: "updateProgress"
    implicitHeight: 6
    clip: true
    Accessible.role: Accessible.ProgressBar
    Accessible.name: up.progressText
    Rectangle { anchors.fill: parent; radius: 3; color: bar.ac.line }
    Rectangle {
        id: fill
        height: parent.height
        radius: 3
        color: bar.ac.accent
        width: bar.determinate ? parent.width * bar.up.progress : parent.width * 0.3
        x: bar.determinate ? 0 : run * (parent.width * 1.3) - parent.width * 0.3
        property real run: 0
        NumberAnimation on run {
            from: 0; to: 1; duration: 1400; loops: Animation.Infinite
            running: !bar.determinate && bar.visible && !app.reduceMotion
        }
    }
}
