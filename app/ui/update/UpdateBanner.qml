import QtQuick
import Velkin

// An available update on the home screen: its progress while it runs, otherwise
// the release notes with "Later" and "Update now".
Item {
    id: banner
    objectName: "updateBanner"
    property var ac: Palettes.hero
    readonly property var up: app.v.update
    height: visible ? card.height + 12 : 0
    VelkinCard {
        id: card
        width: parent.width
        ac: banner.ac
        tint: banner.ac.accentSoft
        Item {
            width: parent.width
            height: 26
            VelkinIcon { id: ic; name: "update"; color: banner.ac.accent; width: 20; height: 20; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "updateLine"
                anchors.left: ic.right; anchors.leftMargin: 10
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                text: banner.up.busy ? banner.up.progressText : "Update available: Velkin " + banner.up.version
                color: banner.ac.text
                font.pixelSize: Palettes.bodyMedium
                font.weight: Font.DemiBold
            }
        }
        Item { width: 1; height: 8; visible: banner.up.busy }
        UpdateProgress { width: parent.width; visible: banner.up.busy; ac: banner.ac }
        Text {
            visible: !banner.up.busy && banner.up.notes !== ""
            width: parent.width
            topPadding: 6
            text: banner.up.notes
            maximumLineCount: 3
            elide: Text.ElideRight
            wrapMode: Text.WordWrap
            color: banner.ac.muted
            font.pixelSize: Palettes.bodySmall
        }
        Item {
            visible: !banner.up.busy
            width: parent.width
            height: visible ? 52 : 0
            Row {
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                spacing: 8
                VButton {
                    objectName: "updateLater"
                    ac: banner.ac
                    kind: "text"
                    text: "Later"
                    onClicked: app.dismissUpdateBanner()
                }
                VButton {
                    objectName: "updateNow"
                    ac: banner.ac
                    text: banner.up.state === "error" ? "Try again" : "Update now"
                    enabled: !app.v.busy
                    onClicked: app.startUpdate()
                }
            }
        }
    }
}
