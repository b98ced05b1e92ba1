import QtQuick
import Velkin

// What every settings row shares: a divider above, a title, a subtitle, and
// room on the right for the row's own control.
Item {
    id: row
    property var ac: Palettes.light
    property string title: ""
    property string subtitle: ""
    property bool danger: false
    property bool divider: false
    property bool clickable: false
    property real trailingWidth: 0
    property alias leadingItem: lead.data
    property real leadingWidth: 0
    signal clicked()
    width: parent ? parent.width : 300
    height: visible ? Math.max(56, texts.implicitHeight + 22) : 0
    onVisibleChanged: if (parent && parent.parent && parent.parent.relayDividers) parent.parent.relayDividers()

    Rectangle { visible: row.divider; x: 16; width: parent.width - 32; height: 1; color: row.ac.line }
    Rectangle {
        anchors.fill: parent
        color: tap.pressed ? Qt.rgba(0.5, 0.5, 0.5, 0.10) : "transparent"
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        enabled: row.clickable
        cursorShape: row.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: row.clicked()
    }
    Item { id: lead; x: 16; width: row.leadingWidth; height: parent.height }
    Column {
        id: texts
        x: 16 + (row.leadingWidth > 0 ? row.leadingWidth + 12 : 0)
        width: parent.width - x - 16 - row.trailingWidth - (row.trailingWidth > 0 ? 10 : 0)
        anchors.verticalCenter: parent.verticalCenter
        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            text: row.title
            color: row.danger ? row.ac.danger : row.ac.text
            font.pixelSize: Palettes.body
        }
        Text {
            objectName: "subtitle"
            visible: row.subtitle !== ""
            width: parent.width
            wrapMode: Text.WordWrap
            text: row.subtitle
            color: row.ac.muted
            font.pixelSize: Palettes.bodySmall
            topPadding: 2
        }
    }
}
