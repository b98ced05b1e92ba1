import QtQuick
import QtQuick.Controls
import Velkin

// A text field filled with the surface colour, a 1-pixel line border and a
// 2-pixel accent border when focused.
TextField {
    id: f
    property var ac: Palettes.light
    color: ac.text
    placeholderTextColor: ac.muted
    selectionColor: ac.accentSoft
    selectedTextColor: ac.text
    font.pixelSize: Palettes.body
    leftPadding: 14; rightPadding: 14
    implicitHeight: 50
    Accessible.name: placeholderText
    background: Rectangle {
        radius: 12
        color: f.ac.surface
        border.width: f.activeFocus ? 2 : 1
        border.color: f.activeFocus ? f.ac.accent : f.ac.line
    }
}
