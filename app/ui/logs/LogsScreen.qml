import QtQuick
import QtQuick.Controls
import Velkin

// The engine's recent log lines with a level filter, a search and a copy button.
Item {
    id: screen
    objectName: "logsScreen"
    property var ac: Palettes.light
    property string filter: "all"
    property string search: ""
    property int tick: 0
    readonly property string shown: { screen.tick; return app.logsText(filter, search) }
    Timer { interval: 2000; running: true; repeat: true; onTriggered: screen.tick++ }

    Rectangle { anchors.fill: parent; color: screen.ac.background }
    Column {
        id: top
        width: Math.min(640, parent.width - 32)
        x: (parent.width - width) / 2
        spacing: 8
        Item {
            width: parent.width
            height: 60
            VButton {
                objectName: "back"
                ac: screen.ac
                kind: "text"
                icon2: "back"
                text: ""
                Accessible.name: "Back"
                x: -12
                anchors.verticalCenter: parent.verticalCenter
                onClicked: Nav.root.stack.pop()
            }
            Text {
                x: 40
                text: "Logs"
                color: screen.ac.text
                font.pixelSize: Palettes.pageTitle
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            VButton {
                objectName: "copyLogs"
                ac: screen.ac
                kind: "text"
                icon2: "copy"
                text: ""
                Accessible.name: "Copy (redacted)"
                ToolTip.visible: hovered
                ToolTip.text: "Copy (redacted)"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                onClicked: app.copyText(screen.shown)
            }
        }
        Row {
            width: parent.width
            spacing: 8
            VTextField {
                id: searchField
                objectName: "logSearch"
                ac: screen.ac
                width: parent.width - levels.width - 8
                placeholderText: "Search"
                leftPadding: 40
                onTextChanged: screen.search = text
                VelkinIcon { x: 12; anchors.verticalCenter: parent.verticalCenter; width: 18; height: 18; name: "search"; color: screen.ac.muted }
            }
            ComboBox {
                id: levels
                objectName: "logFilter"
                width: 140
                height: 50
                textRole: "label"
                valueRole: "value"
                model: [{ label: "All", value: "all" }, { label: "Info+", value: "info" },
                        { label: "Warnings+", value: "warning" }, { label: "Errors", value: "error" }]
                onActivated: screen.filter = currentValue
                Accessible.name: "Level"
                background: Rectangle { radius: 12; color: screen.ac.surface; border.width: 1; border.color: screen.ac.line }
                contentItem: Text {
                    leftPadding: 14
                    text: levels.displayText
                    color: screen.ac.text
                    font.pixelSize: Palettes.bodyMedium
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
    Rectangle {
        anchors.top: top.bottom; anchors.topMargin: 12
        anchors.bottom: parent.bottom; anchors.bottomMargin: 16
        width: top.width
        x: top.x
        radius: 12
        color: screen.ac.surface
        border.width: 1
        border.color: screen.ac.line
        Flickable {
            id: flick
            anchors.fill: parent
            anchors.margins: 12
            clip: true
            contentWidth: width
            contentHeight: logText.implicitHeight
            // The newest lines are at the end: keep the end in view.
            onContentHeightChanged: contentY = Math.max(0, contentHeight - height)
            ScrollBar.vertical: ScrollBar {}
            TextEdit {
                id: logText
                objectName: "logText"
                width: flick.width
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                text: screen.shown !== "" ? screen.shown : "No log lines yet."
                color: screen.shown !== "" ? screen.ac.text : screen.ac.muted
                font.family: Palettes.mono
                font.pixelSize: 12
            }
        }
    }
}
