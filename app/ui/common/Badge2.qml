import QtQuick
import Velkin

// A pill of the soft accent colour with an optional small icon and a short text.
Rectangle {
    id: pill
    property var ac: Palettes.light
    property string icon: ""
    property alias text: label.text
    implicitWidth: row.implicitWidth + 20
    implicitHeight: 28
    radius: height / 2
    color: ac.accentSoft
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        VelkinIcon {
            visible: pill.icon !== ""
            name: pill.icon
            color: pill.ac.accent
            width: 14; height: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            color: pill.ac.accent
            font.pixelSize: 13
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
