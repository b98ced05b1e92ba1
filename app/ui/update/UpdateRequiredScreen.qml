import QtQuick
import QtQuick.Controls
import Velkin

// A required update: replaces everything until this version is updated.
Item {
    id: screen
    objectName: "updateRequiredScreen"
    property var ac: Palettes.hero
    readonly property var up: app.v.update
    NightBackdrop { anchors.fill: parent; ac: screen.ac }
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: Math.max(height, page.implicitHeight + 48)
        ContentWidth {
            id: page
            width: flick.width
            maxWidth: 420
            y: Math.max(24, (flick.height - implicitHeight) / 2)
            Item {
                width: parent.width; height: 96
                MarkBadge { ac: screen.ac; size: 80; anchors.centerIn: parent }
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Update required to connect"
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
                text: "This version of Velkin is too old to connect. The update takes about a minute, and your account and settings stay as they are."
                color: screen.ac.muted
                font.pixelSize: Palettes.bodyMedium
                topPadding: 10
                bottomPadding: 24
            }
            UpdateProgress { width: parent.width; visible: screen.up.busy; ac: screen.ac }
            Text {
                visible: screen.up.busy
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: screen.up.progressText
                color: screen.ac.muted
                font.pixelSize: Palettes.bodySmall
                topPadding: 10
            }
            VButton {
                objectName: "updateNow"
                visible: !screen.up.busy
                width: parent.width
                ac: screen.ac
                text: screen.up.state === "error" ? "Try again" : "Update now"
                enabled: !app.v.busy
                onClicked: app.startUpdate()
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
}
