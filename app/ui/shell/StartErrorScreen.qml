import QtQuick
import QtQuick.Controls
import Velkin

// Shown when the engine library cannot be loaded or refuses to start, in place of screens that could not work.
Item {
    id: screen
    objectName: "startErrorScreen"
    property var ac: Palettes.hero
    NightBackdrop { anchors.fill: parent; ac: screen.ac }
    ContentWidth {
        width: parent.width
        maxWidth: 420
        y: Math.max(24, (parent.height - implicitHeight) / 2)
        Item {
            width: parent.width; height: 96
            MarkBadge { ac: screen.ac; size: 80; anchors.centerIn: parent }
        }
        Text {
            objectName: "startErrorTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Velkin can't start"
            color: screen.ac.text
            font.pixelSize: Palettes.pageTitle
            font.weight: Font.DemiBold
            topPadding: 12
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Part of Velkin is missing or damaged. Reinstall Velkin, then open it again."
            color: screen.ac.muted
            font.pixelSize: Palettes.bodyMedium
            topPadding: 10
            bottomPadding: 16
        }
        Rectangle {
            width: parent.width
            height: detail.implicitHeight + 20
            radius: 12
            color: screen.ac.background
            border.width: 1
            border.color: screen.ac.line
            TextEdit {
                id: detail
                objectName: "startErrorDetail"
                x: 10; y: 10
                width: parent.width - 20
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                text: app.startError
                color: screen.ac.muted
                font.family: Palettes.mono
                font.pixelSize: 12
            }
        }
        Item { width: 1; height: 20 }
        VButton {
            objectName: "startErrorQuit"
            width: parent.width
            ac: screen.ac
            text: "Quit"
            onClicked: app.quit()
        }
        Item { width: 1; height: 8 }
        VButton {
            width: parent.width
            ac: screen.ac
            kind: "text"
            text: "Get help"
            onClicked: app.openUrl(app.site("/help"))
        }
    }
}
