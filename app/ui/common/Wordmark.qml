import QtQuick
import Velkin

// The mark beside the product word, read as "Velkin".
Row {
    property var ac: Palettes.light
    spacing: 8
    Accessible.role: Accessible.StaticText
    Accessible.name: "Velkin"
    VelkinMark { ac: parent.ac; size: 23; anchors.verticalCenter: parent.verticalCenter }
    Text {
        text: "velkin"
        color: parent.ac.text
        font.pixelSize: 19
        font.bold: true
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
}
