import QtQuick
import Velkin

// A one-time tip with an icon and a Dismiss button.
Item {
    id: tip
    property var ac: Palettes.hero
    property string icon: ""
    property string text: ""
    signal dismissed()
    height: visible ? card.height + 12 : 0
    VelkinCard {
        id: card
        y: 12
        width: parent.width
        ac: tip.ac
        Item {
            width: parent.width
            height: Math.max(label.implicitHeight, 44)
            VelkinIcon { id: ic; name: tip.icon; color: tip.ac.accent; width: 20; height: 20; anchors.verticalCenter: parent.verticalCenter }
            Text {
                id: label
                anchors.left: ic.right; anchors.leftMargin: 12
                anchors.right: btn.left; anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: tip.text
                wrapMode: Text.WordWrap
                color: tip.ac.text
                font.pixelSize: Palettes.bodyMedium
            }
            VButton {
                id: btn
                objectName: tip.objectName + ":dismiss"
                ac: tip.ac
                kind: "text"
                text: "Dismiss"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                onClicked: tip.dismissed()
            }
        }
    }
}
