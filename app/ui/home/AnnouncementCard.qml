import QtQuick
import Velkin

// The service's announcement, until the user dismisses this text.
Item {
    id: a
    property var ac: Palettes.hero
    property string announce: ""
    objectName: "announcement"
    height: visible ? card.height + 12 : 0
    VelkinCard {
        id: card
        width: parent.width
        ac: a.ac
        tint: a.ac.accentSoft
        Item {
            width: parent.width
            height: Math.max(msg.implicitHeight, 44)
            VelkinIcon { id: icon; name: "megaphone"; color: a.ac.accent; width: 20; height: 20; y: 2 }
            Text {
                id: msg
                anchors.left: icon.right; anchors.leftMargin: 12
                anchors.right: close.left; anchors.rightMargin: 8
                text: a.announce
                wrapMode: Text.WordWrap
                color: a.ac.text
                font.pixelSize: Palettes.bodyMedium
            }
            VButton {
                id: close
                objectName: "dismissAnnouncement"
                ac: a.ac
                kind: "text"
                text: "Dismiss"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                onClicked: app.setUi({ dismissedAnnounce: a.announce })
            }
        }
    }
}
