import QtQuick
import QtQuick.Controls
import Velkin

// The home tab: the connect button in its glow, the status in words, the time
// connected and the speeds, the buttons out of a failure, the location card,
// the account card and a few one-time tips. Always in the hero palette.
Item {
    id: home
    objectName: "homeScreen"
    property var ac: Palettes.hero
    property bool hasLocationHandler: true
    signal locationTapped()

    readonly property var v: app.v
    readonly property var hv: v.home
    readonly property var ui: v.ui
    readonly property bool placeholder: v.account.placeholder
    readonly property bool connected: v.state === "connected"
    property bool askedTelemetry: false
    property double nowMs: app.now()

    Timer {
        interval: 1000; running: home.visible; repeat: true
        onTriggered: if (app.v.realState === "connected") home.nowMs = app.now()
    }

    function onConnectTap() {
        if (v.realState !== "disconnected" && v.killSwitch) {
            Nav.root.confirm({
                ac: home.ac, title: "Disconnect and block internet?",
                text: "With 'Block internet if Velkin disconnects' on, nothing will load until you reconnect.",
                buttons: [{ text: "Disconnect", value: "disconnect", key: "confirmDisconnect" },
                          { text: "Cancel", value: "" }]
            }, function (answer) { if (answer === "disconnect") app.toggle(true) })
            return
        }
        app.toggle(true)
    }

    function openAction(action) {
        var meta = v.account
        if (action === "retry") app.testNow()
        else if (action === "help") app.openUrl(meta.supportUrl !== "" ? meta.supportUrl : app.site("/help"))
        else if (action === "manage") app.openUrl(meta.webPageUrl !== "" ? meta.webPageUrl : app.site("/account"))
        else if (action === "signInAgain") app.signOut()
    }

    onVChanged: {
        if (v.shouldAskTelemetry && !askedTelemetry && visible) {
            askedTelemetry = true
            Qt.callLater(function () { Nav.root.askTelemetry() })
        }
    }

    Shortcut {
        sequence: "Space"
        enabled: home.visible && !home.v.busy && home.hv.button !== "disabled"
        onActivated: home.onConnectTap()
    }

    NightBackdrop { anchors.fill: parent; ac: home.ac }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: page.implicitHeight + 32
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        onDragEnded: if (contentY < -72) app.refresh()

        ContentWidth {
            id: page
            width: flick.width
            maxWidth: 520
            Item { width: parent.width; height: 16 }
            Item {
                width: parent.width; height: 40
                Wordmark { ac: home.ac; anchors.verticalCenter: parent.verticalCenter }
            }
            UpdateBanner {
                width: parent.width
                visible: home.v.showUpdateBanner
                ac: home.ac
            }
            AnnouncementCard {
                width: parent.width
                ac: home.ac
                announce: home.v.account.announce
                visible: announce !== "" && announce !== (home.ui.dismissedAnnounce || "")
            }

            Item {
                id: stage
                width: parent.width
                readonly property real buttonSize: app.connectButtonSize(width)
                height: buttonSize * 1.55
                JadeGlow {
                    ac: home.ac
                    size: stage.buttonSize
                    lit: home.connected
                    anchors.centerIn: parent
                }
                ConnectButton {
                    ac: home.ac
                    size: stage.buttonSize
                    kind: home.hv.button
                    stateLabel: home.v.buttonStateLabel
                    countdown: home.v.countdown
                    tappable: !home.v.busy || home.v.state === "connecting"
                    anchors.centerIn: parent
                    onTapped: home.onConnectTap()
                }
            }

            // The status line, a live region read as the spoken state.
            Item {
                width: parent.width
                height: statusBox.height
                Accessible.role: Accessible.StaticText
                Accessible.name: home.v.spoken
                Rectangle {
                    id: statusBox
                    objectName: "statusLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: statusText.implicitWidth + 28
                    height: statusText.implicitHeight + 12
                    radius: height / 2
                    color: statusTap.containsMouse && statusTap.enabled ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                    Text {
                        id: statusText
                        objectName: "statusText"
                        anchors.centerIn: parent
                        text: home.hv.status !== "" ? home.hv.status : home.hv.sub
                        color: home.hv.status !== "" ? home.ac.text : home.ac.muted
                        font.pixelSize: home.hv.status !== "" ? Palettes.largeTitle : Palettes.body
                        font.weight: home.hv.status !== "" ? Font.DemiBold : Font.Normal
                        Accessible.ignored: true
                    }
                    MouseArea {
                        id: statusTap
                        anchors.fill: parent
                        hoverEnabled: true
                        enabled: home.hv.status !== "" && home.v.state !== "disconnected"
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: checkSheet.open()
                    }
                }
            }
            Text {
                objectName: "elapsed"
                visible: home.connected && home.v.status.since > 0
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: visible ? app.formatElapsed(home.nowMs - home.v.status.since) : ""
                color: home.ac.text
                font.pixelSize: Palettes.bodyMedium
                font.family: Palettes.mono
                topPadding: 2
            }
            Text {
                objectName: "subText"
                visible: home.hv.status !== "" && home.hv.sub !== ""
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: home.hv.sub
                color: home.ac.muted
                font.pixelSize: Palettes.bodyMedium
                topPadding: 6
            }
            Item {
                visible: home.hv.badge !== ""
                width: parent.width
                height: visible ? 40 : 0
                Badge2 {
                    objectName: "protocolBadge"
                    ac: home.ac
                    icon: "shield"
                    text: home.v.advanced ? "TCP · VLESS" : home.hv.badge
                    anchors.centerIn: parent
                }
            }
            Text {
                objectName: "speeds"
                visible: home.connected
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "↓ " + app.formatSpeed(home.v.status.downBps) + "    ↑ " + app.formatSpeed(home.v.status.upBps)
                color: home.ac.muted
                font.pixelSize: Palettes.bodySmall
                font.family: Palettes.mono
                topPadding: 8
            }
            Item {
                visible: home.hv.actions.length > 0
                width: parent.width
                height: visible ? actionsFlow.implicitHeight + 16 : 0
                Flow {
                    id: actionsFlow
                    y: 12
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(parent.width, implicitWidthHint)
                    property real implicitWidthHint: 0
                    spacing: 8
                    Repeater {
                        model: home.hv.actions
                        VButton {
                            ac: home.ac
                            objectName: "action:" + modelData
                            kind: "outlined"
                            text: ({ retry: "Try again", help: "Get help", manage: "Manage account",
                                     signInAgain: "Sign in again" })[modelData]
                            onClicked: home.openAction(modelData)
                            Component.onCompleted: actionsFlow.implicitWidthHint += implicitWidth + 8
                        }
                    }
                }
            }
            Item { width: parent.width; height: 20 }

            VelkinCard {
                objectName: "locationCard"
                visible: !home.placeholder
                width: parent.width
                ac: home.ac
                tappable: home.hasLocationHandler
                onTapped: home.locationTapped()
                Accessible.role: Accessible.Button
                Accessible.name: "Location, " + home.v.locationLabel
                Accessible.onPressAction: home.locationTapped()
                Item {
                    width: parent.width
                    height: 44
                    Rectangle {
                        id: flagBox
                        width: 44; height: 44; radius: 12
                        color: home.ac.accentSoft
                        Text {
                            visible: home.v.locationFlag !== ""
                            anchors.centerIn: parent
                            text: home.v.locationFlag
                            font.pixelSize: 22
                        }
                        VelkinIcon {
                            visible: home.v.locationFlag === ""
                            anchors.centerIn: parent
                            width: 22; height: 22
                            name: "globe"
                            color: home.ac.accent
                        }
                    }
                    Column {
                        anchors.left: flagBox.right
                        anchors.leftMargin: 14
                        anchors.right: chev.left
                        anchors.verticalCenter: parent.verticalCenter
                        Text { text: "Location"; color: home.ac.muted; font.pixelSize: Palettes.bodySmall }
                        Text {
                            objectName: "locationLabel"
                            width: parent.width
                            elide: Text.ElideRight
                            text: home.v.locationLabel
                            color: home.ac.text
                            font.pixelSize: Palettes.body
                            font.weight: Font.DemiBold
                        }
                    }
                    VelkinIcon {
                        id: chev
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20; height: 20
                        name: "chevron"
                        color: home.ac.muted
                    }
                }
            }
            Item { width: parent.width; height: 12 }
            AccountCard { width: parent.width; ac: home.ac }

            TipCard {
                objectName: "firstConnectTip"
                width: parent.width
                ac: home.ac
                visible: home.connected && home.ui.firstConnectSeen !== true
                icon: "shield"
                text: "You're protected. Your local apps still work normally."
                onDismissed: app.setUi({ firstConnectSeen: true })
            }
            TipCard {
                objectName: "travelTip"
                width: parent.width
                ac: home.ac
                visible: home.ui.firstConnectSeen !== true && home.ui.wasConnected !== true && !home.connected
                         && home.ui.flyTipDismissed !== true && app.looksAbroad() && !home.placeholder
                icon: "plane"
                text: "Tip: connect once before you land, so everything's ready."
                onDismissed: app.setUi({ flyTipDismissed: true })
            }
        }
    }

    ConnectionCheckSheet { id: checkSheet; ac: home.ac }
}
