import QtQuick
import Velkin

// The mark at 0.56 of the size in a circle of the soft accent colour.
Rectangle {
    property var ac: Palettes.light
    property real size: 40
    width: size
    height: size
    radius: size / 2
    color: ac.accentSoft
    Accessible.ignored: true
    VelkinMark { ac: parent.ac; size: parent.size * 0.56; anchors.centerIn: parent }
}
