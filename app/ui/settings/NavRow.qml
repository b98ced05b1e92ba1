import QtQuick
import Velkin

// A row that opens something: a chevron, or an open-in-new-window icon when
// `external`; without an action no icon. Help text adds an info button that
// also shows the detail text.
RowBase {
    id: row
    property string help: ""
    property string detail: ""
    property bool external: false
    property bool hasAction: false
    signal activated()
    clickable: hasAction
    trailingWidth: (hasAction ? 22 : 0) + (help !== "" ? 40 : 0)
    Accessible.role: hasAction ? Accessible.Button : Accessible.StaticText
    Accessible.name: title + (subtitle !== "" ? ", " + subtitle : "")
    Accessible.onPressAction: if (hasAction) activated()
    onClicked: activated()
    InfoButton {
        visible: row.help !== ""
        ac: row.ac
        title: row.title
        help: row.help
        detail: row.detail
        anchors.right: row.hasAction ? icon.left : parent.right
        anchors.rightMargin: row.hasAction ? 2 : 10
        anchors.verticalCenter: parent.verticalCenter
    }
    VelkinIcon {
        id: icon
        visible: row.hasAction
        anchors.right: parent.right; anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 18; height: 18
        name: row.external ? "external" : "chevron"
        color: row.ac.muted
    }
}
