import QtQuick
import QtQuick.Controls
import Velkin

// The first screen while no account is stored: sign in by e-mail or add a link.
Item {
    id: screen
    objectName: "welcomeScreen"
    property var ac: Palettes.hero
    NightBackdrop { anchors.fill: parent; ac: screen.ac }
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: Math.max(height, col.implicitHeight)
        Column {
            id: col
            width: Math.min(420, flick.width - 40)
            x: (flick.width - width) / 2
            readonly property real spare: Math.max(0, flick.height - fixed.height - footer.height - buttons.height - 24)
            Item { width: 1; height: col.spare * 3 / 7 }
            Column {
                id: fixed
                width: parent.width
                Item {
                    width: parent.width; height: 180
                    JadeGlow { ac: screen.ac; size: 96; lit: true; anchors.centerIn: parent }
                    VelkinMark { ac: screen.ac; size: 96; anchors.centerIn: parent }
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "velkin"
                    color: screen.ac.text
                    font.pixelSize: 34
                    font.bold: true
                    Accessible.name: "Velkin"
                    Accessible.role: Accessible.Heading
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "The VPN that just works."
                    color: screen.ac.muted
                    font.pixelSize: Palettes.body
                    topPadding: 8
                }
            }
            Item { width: 1; height: col.spare * 4 / 7 }
            Column {
                id: buttons
                width: parent.width
                spacing: 10
                VButton {
                    objectName: "haveAccount"
                    ac: screen.ac
                    width: parent.width
                    text: "I have an account"
                    onClicked: Nav.root.push("email")
                }
                VButton {
                    objectName: "haveLink"
                    ac: screen.ac
                    width: parent.width
                    kind: "outlined"
                    text: "I have a link"
                    onClicked: Nav.root.push("link")
                }
            }
            Row {
                id: footer
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 12
                bottomPadding: 12
                VButton { ac: screen.ac; kind: "text"; text: "Terms"; onClicked: app.openUrl(app.site("/terms")) }
                Text { text: "·"; color: screen.ac.muted; anchors.verticalCenter: parent.verticalCenter }
                VButton { ac: screen.ac; kind: "text"; text: "Privacy"; onClicked: app.openUrl(app.site("/privacy")) }
            }
        }
    }
}
