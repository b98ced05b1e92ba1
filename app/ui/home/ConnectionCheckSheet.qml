import QtQuick
import Velkin

// The connection check: what the connection is doing, in words, with a way to test again.
BottomSheet {
    id: sheet
    objectName: "connectionCheck"
    readonly property var v: app.v
    readonly property var check: v.check
    VelkinIcon {
        width: 40; height: 40
        name: ({ ok: "tickOutline", switched: "altRoute", blocked: "wifiOff", idle: "power" })[sheet.check.kind]
        color: ({ ok: sheet.ac.accent, switched: sheet.ac.warn, blocked: sheet.ac.danger, idle: sheet.ac.muted })[sheet.check.kind]
    }
    Text {
        objectName: "checkTitle"
        width: parent.width
        wrapMode: Text.WordWrap
        text: sheet.check.title
        color: sheet.ac.text
        font.pixelSize: Palettes.largeTitle
        font.weight: Font.DemiBold
    }
    Text {
        width: parent.width
        wrapMode: Text.WordWrap
        text: sheet.check.body
        color: sheet.ac.muted
        font.pixelSize: Palettes.bodyMedium
    }
    Text {
        objectName: "checkServer"
        visible: sheet.v.advanced && sheet.v.status.serverName !== ""
        width: parent.width
        text: sheet.v.status.serverName + " · " + (sheet.v.status.protocol === "hysteria2" ? "Hysteria 2" : "VLESS Reality")
              + (sheet.v.status.delayMs >= 1 ? " · " + sheet.v.status.delayMs + " ms" : "")
        color: sheet.ac.text
        font.pixelSize: Palettes.bodySmall
        font.family: Palettes.mono
    }
    VButton {
        objectName: "checkTryAgain"
        ac: sheet.ac
        width: parent.width
        text: sheet.v.status.testing ? "Checking…" : "Try again"
        enabled: !sheet.v.status.testing
        onClicked: app.testNow()
    }
}
