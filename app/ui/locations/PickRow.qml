import QtQuick
import Velkin

// One choice of the location screen: leading item, title, subtitle, trailing item and the selection mark.
Item {
    id: row
    property var ac: Palettes.light
    property string title: ""
    property string subtitle: ""
    property bool chosen: false
    property bool divider: true
    property alias leading: lead.data
    property alias trailing: trail.data
    signal tapped()
    width: parent ? parent.width : 300
    height: Math.max(56, texts.implicitHeight + 20)
    Accessible.role: Accessible.RadioButton
    Accessible.name: title + (subtitle !== "" ? ", " + subtitle : "")
    Accessible.checked: chosen
    Accessible.onPressAction: row.tapped()
    Rectangle {
        visible: row.divider
        x: 16; width: parent.width - 32; height: 1
        color: row.ac.line
    }
    Item { id: lead; x: 16; width: 32; height: 32; anchors.verticalCenter: parent.verticalCenter }
    Column {
        id: texts
        anchors.left: lead.right; anchors.leftMargin: 12
        anchors.right: trail.left; anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        Text {
            width: parent.width
            elide: Text.ElideRight
            text: row.title
            color: row.ac.text
            font.pixelSize: Palettes.body
            font.weight: row.chosen ? Font.DemiBold : Font.Normal
        }
        Text {
            visible: row.subtitle !== ""
            width: parent.width
            elide: Text.ElideRight
            text: row.subtitle
            color: row.ac.muted
            font.pixelSize: Palettes.bodySmall
        }
    }
    Item {
        id: trail
        anchors.right: mark.left; anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
    VelkinIcon {
        id: mark
        anchors.right: parent.right; anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 22; height: 22
        name: row.chosen ? "tickCircle" : "circle"
        color: row.chosen ? row.ac.accent : row.ac.line
        second: row.ac.onAccent
        Accessible.name: row.chosen ? "Selected" : ""
        Accessible.ignored: !row.chosen
    }
    MouseArea { anchors.fill: parent; onClicked: row.tapped() }
}
