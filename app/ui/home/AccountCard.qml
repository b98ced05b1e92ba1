import QtQuick
import Velkin

// The account card: usage this month, in advanced mode the last refresh, and the account page.
VelkinCard {
    id: card
    objectName: "accountCard"
    readonly property var acct: app.v.account
    Item {
        width: parent.width
        height: 28
        VelkinIcon {
            id: ic
            width: 18; height: 18
            anchors.verticalCenter: parent.verticalCenter
            name: card.acct.placeholder ? "errorOutline" : "calendarTick"
            color: card.acct.placeholder ? card.ac.warn : card.ac.accent
        }
        Text {
            objectName: "usageLine"
            anchors.left: ic.right; anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: card.acct.usageLine
            color: card.ac.text
            font.pixelSize: Palettes.bodyMedium
        }
    }
    Text {
        objectName: "refreshLine"
        visible: app.v.advanced && card.acct.lastSuccess > 0
        width: parent.width
        wrapMode: Text.WordWrap
        text: visible ? app.updatedAgo(card.acct.lastSuccess)
                        + (card.acct.lastError !== "" ? " · last try failed (" + card.acct.lastError + ")" : "") : ""
        color: card.ac.muted
        font.pixelSize: Palettes.bodySmall
        topPadding: 4
    }
    VButton {
        objectName: "manageAccount"
        ac: card.ac
        kind: "text"
        text: "Manage account"
        trailingIcon: "external"
        leftPadding: 0
        onClicked: app.openUrl(card.acct.webPageUrl !== "" ? card.acct.webPageUrl : app.site("/account"))
    }
}
