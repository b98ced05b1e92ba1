import QtQuick
import Velkin

// The small "info" button of a row: opens the row's help text.
Item {
    id: info
    property var ac: Palettes.light
    property string title: ""
    property string help: ""
    property string detail: ""
    objectName: "info:" + title
    width: 36; height: 36
    Accessible.role: Accessible.Button
    Accessible.name: "About " + title
    Accessible.onPressAction: open()
    function open() { Nav.root.info(info.ac, info.title, info.help, info.detail) }
    VelkinIcon { anchors.centerIn: parent; width: 20; height: 20; name: "info"; color: info.ac.muted }
    MouseArea { anchors.fill: parent; onClicked: info.open() }
}
