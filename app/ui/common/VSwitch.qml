import QtQuick
import QtQuick.Controls
import Velkin

// A switch: accent track when on, onAccent thumb.
Switch {
    id: s
    property var ac: Palettes.light
    padding: 0
    implicitWidth: 48
    implicitHeight: 28
    indicator: Rectangle {
        width: 48; height: 28; radius: 14
        color: s.checked ? s.ac.accent : s.ac.line
        opacity: s.enabled ? 1 : 0.5
        Rectangle {
            width: 22; height: 22; radius: 11
            y: 3
            x: s.checked ? parent.width - width - 3 : 3
            color: s.checked ? s.ac.onAccent : (s.ac.dark ? s.ac.muted : "#FFFFFF")
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Item {}
}
