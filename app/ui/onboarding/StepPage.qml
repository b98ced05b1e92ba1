import QtQuick
import QtQuick.Controls
import Velkin

// The frame of the sign-in pages: a back control, the title, the subtitle and the page's controls.
Item {
    id: step
    property var ac: Palettes.hero
    property string title: ""
    property string subtitle: ""
    default property alias content: controls.data
    NightBackdrop { anchors.fill: parent; ac: step.ac }
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: col.implicitHeight + 40
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: col
            width: Math.min(420, flick.width - 40)
            x: (flick.width - width) / 2
            Item {
                width: parent.width
                height: 60
                VButton {
                    objectName: "back"
                    visible: Nav.root && Nav.root.stack.depth > 1
                    ac: step.ac
                    kind: "text"
                    icon2: "back"
                    text: ""
                    Accessible.name: "Back"
                    anchors.verticalCenter: parent.verticalCenter
                    x: -12
                    onClicked: Nav.root.stack.pop()
                }
            }
            Text {
                width: parent.width
                text: step.title
                wrapMode: Text.WordWrap
                color: step.ac.text
                font.pixelSize: Palettes.pageTitle
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                visible: step.subtitle !== ""
                width: parent.width
                text: step.subtitle
                wrapMode: Text.WordWrap
                color: step.ac.muted
                font.pixelSize: Palettes.bodyMedium
                topPadding: 8
            }
            Item { width: 1; height: 24 }
            Column {
                id: controls
                width: parent.width
                spacing: 12
            }
        }
    }
}
