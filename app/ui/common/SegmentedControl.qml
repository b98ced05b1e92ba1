import QtQuick
import Velkin

// Segments of which one is selected; `options` is a list of {value, label}.
Rectangle {
    id: seg
    property var ac: Palettes.light
    property var options: []
    property string value: ""
    signal picked(string value)
    implicitHeight: 44
    radius: 12
    color: ac.surface
    border.width: 1
    border.color: ac.line
    Row {
        anchors.fill: parent
        anchors.margins: 4
        Repeater {
            model: seg.options
            Rectangle {
                objectName: "segment:" + modelData.value
                width: (seg.width - 8) / seg.options.length
                height: parent.height
                radius: 9
                color: modelData.value === seg.value ? seg.ac.accentSoft : "transparent"
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.label
                Accessible.checked: modelData.value === seg.value
                Accessible.onPressAction: seg.picked(modelData.value)
                Text {
                    anchors.centerIn: parent
                    text: modelData.label
                    color: modelData.value === seg.value ? seg.ac.accent : seg.ac.text
                    font.pixelSize: Palettes.bodyMedium
                    font.weight: modelData.value === seg.value ? Font.DemiBold : Font.Normal
                }
                MouseArea { anchors.fill: parent; onClicked: seg.picked(modelData.value) }
            }
        }
    }
}
