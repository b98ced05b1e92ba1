import QtQuick
import Velkin

// The bottom navigation bar: 64 pixels, a soft-accent indicator behind the selected icon.
Rectangle {
    id: bar
    objectName: "navBar"
    property var ac: Palettes.light
    property int current: 0
    signal picked(int index)
    implicitHeight: 64
    color: ac.surface
    Rectangle { width: parent.width; height: 1; color: bar.ac.line }
    Row {
        anchors.fill: parent
        Repeater {
            model: [{ label: "Home", icon: "power", filled: "power" },
                    { label: "Location", icon: "place", filled: "placeFilled" },
                    { label: "Settings", icon: "gear", filled: "gearFilled" }]
            Item {
                objectName: "tab:" + modelData.label
                width: bar.width / 3
                height: bar.height
                readonly property bool selected: bar.current === index
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.label
                Accessible.checked: selected
                Accessible.onPressAction: bar.picked(index)
                Rectangle {
                    width: 60; height: 30; radius: 15
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 8
                    color: parent.selected ? bar.ac.accentSoft : "transparent"
                    VelkinIcon {
                        anchors.centerIn: parent
                        width: 22; height: 22
                        name: parent.parent.selected ? modelData.filled : modelData.icon
                        color: parent.parent.selected ? bar.ac.accent : bar.ac.muted
                        second: bar.ac.accentSoft
                    }
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 41
                    text: modelData.label
                    color: parent.selected ? bar.ac.text : bar.ac.muted
                    font.pixelSize: 12
                    font.weight: parent.selected ? Font.DemiBold : Font.Normal
                    Accessible.ignored: true
                }
                MouseArea { anchors.fill: parent; onClicked: bar.picked(index) }
            }
        }
    }
}
