import QtQuick
import QtQuick.Controls
import Velkin

// A row whose trailing side shows the label of the current value; a tap opens
// a menu of all labels. `choices` is a list of {value, label}.
RowBase {
    id: row
    property string value: ""
    property var choices: []
    property string help: ""
    signal chosen(string value)
    readonly property string label: {
        for (var i = 0; i < choices.length; ++i) if (choices[i].value === value) return choices[i].label
        return choices.length > 0 ? choices[0].label : ""
    }
    clickable: true
    trailingWidth: current.implicitWidth + 24 + (help !== "" ? 40 : 0)
    Accessible.role: Accessible.ComboBox
    Accessible.name: title + ", " + label
    Accessible.onPressAction: menu.open()
    onClicked: menu.popup(row, row.width - menu.width - 16, row.height - 8)
    InfoButton {
        visible: row.help !== ""
        ac: row.ac
        title: row.title
        help: row.help
        anchors.right: current.left; anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
    }
    Row {
        id: current
        anchors.right: parent.right; anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            objectName: row.objectName + ":value"
            text: row.label
            color: row.ac.text
            font.pixelSize: Palettes.bodyMedium
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
        VelkinIcon { name: "updown"; color: row.ac.muted; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
    }
    Menu {
        id: menu
        width: 220
        background: Rectangle { radius: 12; color: row.ac.surface; border.width: 1; border.color: row.ac.line }
        Repeater {
            model: row.choices
            MenuItem {
                objectName: "choice:" + modelData.value
                text: modelData.label
                onTriggered: row.chosen(modelData.value)
                contentItem: Text {
                    text: modelData.label
                    color: row.ac.text
                    font.pixelSize: Palettes.bodyMedium
                    font.weight: modelData.value === row.value ? Font.DemiBold : Font.Normal
                    leftPadding: 8
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle { color: parent.highlighted ? row.ac.accentSoft : "transparent"; radius: 8 }
            }
        }
    }
}
