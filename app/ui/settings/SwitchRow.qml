import QtQuick
import Velkin

// A row with a switch. Toggling calls `changed` with the new value; with help
// text, a tap anywhere on the row toggles too and an info button stands first.
RowBase {
    id: row
    property bool value: false
    property string help: ""
    signal toggled(bool value)
    clickable: help !== "" && enabled
    trailingWidth: sw.width + (help !== "" ? 40 : 0)
    Accessible.role: Accessible.CheckBox
    Accessible.name: title
    Accessible.checked: value
    Accessible.onToggleAction: if (enabled) toggled(!value)
    Accessible.onPressAction: if (enabled) toggled(!value)
    onClicked: toggled(!value)
    InfoButton {
        visible: row.help !== ""
        ac: row.ac
        title: row.title
        help: row.help
        anchors.right: sw.left; anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
    }
    VSwitch {
        id: sw
        objectName: row.objectName + ":switch"
        ac: row.ac
        enabled: row.enabled
        checked: row.value
        anchors.right: parent.right; anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        onToggled: {
            var wanted = checked
            checked = Qt.binding(function () { return row.value })
            row.toggled(wanted)
        }
    }
}
