import QtQuick
import Velkin

// Three bars for a delay; screen readers hear the label instead.
Row {
    id: bars
    property var ac: Palettes.light
    property real delayMs: 0
    readonly property var info: app.signalBars(delayMs)
    spacing: 3
    Accessible.role: Accessible.StaticText
    Accessible.name: info.label
    Repeater {
        model: [7, 12, 17]
        Rectangle {
            anchors.bottom: parent.bottom
            width: 5
            height: modelData
            radius: 2
            color: index < bars.info.lit ? bars.ac.accent : bars.ac.line
        }
    }
}
