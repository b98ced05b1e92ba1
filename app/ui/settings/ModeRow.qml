import QtQuick
import Velkin

// One of a group of exclusive choices: a ticked circle when selected.
RowBase {
    id: row
    property bool selected: false
    property string help: ""
    signal chosen()
    clickable: !selected && enabled
    leadingWidth: 24
    trailingWidth: help !== "" ? 36 : 0
    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.checked: selected
    Accessible.onPressAction: if (!selected) chosen()
    onClicked: chosen()
    leadingItem: VelkinIcon {
        y: (row.height - 22) / 2
        width: 22; height: 22
        name: row.selected ? "tickCircle" : "circle"
        color: row.selected ? row.ac.accent : row.ac.line
        second: row.ac.onAccent
    }
    InfoButton {
        visible: row.help !== ""
        ac: row.ac
        title: row.title
        help: row.help
        anchors.right: parent.right; anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
    }
}
