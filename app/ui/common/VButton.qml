import QtQuick
import QtQuick.Controls
import Velkin

// A button: "filled" (accent), "outlined" (at least 64 x 48) or "text" (at
// least 44 x 44, accent-coloured); radius 12, 15-pixel semi-bold label.
Button {
    id: b
    property var ac: Palettes.light
    property string kind: "filled"
    property string icon2: ""
    property string trailingIcon: ""
    property bool danger: false
    property color labelColor: kind === "filled" ? ac.onAccent : (danger ? ac.danger : ac.accent)
    implicitHeight: kind === "text" ? 44 : 48
    implicitWidth: Math.max(kind === "text" ? 44 : 64, row.implicitWidth + 32)
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    opacity: enabled ? 1 : 0.45

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            VelkinIcon {
                visible: b.icon2 !== ""
                name: b.icon2
                color: b.labelColor
                width: 18; height: 18
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: b.text
                color: b.labelColor
                font.pixelSize: Palettes.button
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
            VelkinIcon {
                visible: b.trailingIcon !== ""
                name: b.trailingIcon
                color: b.labelColor
                width: 15; height: 15
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        radius: 12
        color: b.kind === "filled" ? (b.down ? Qt.darker(b.ac.accent, 1.1) : b.ac.accent)
                                   : (b.down || b.hovered ? Qt.rgba(0.5, 0.5, 0.5, 0.12) : "transparent")
        border.width: b.kind === "outlined" ? 1 : (b.visualFocus ? 2 : 0)
        border.color: b.visualFocus ? b.ac.accent : b.ac.line
    }
}
