import QtQuick
import Velkin

// The round connect button: a disc with the power sign (or a warning, a
// padlock, or the countdown digit) inside a ring of ticks that spins while busy.
Item {
    id: cb
    property var ac: Palettes.hero
    property string kind: "idle"     // idle, busy, on, warn, disabled
    property bool tappable: true     // false: the button is inert
    property real size: 180
    property string stateLabel: ""
    property int countdown: 0        // 0: none
    property bool reduceMotion: app.reduceMotion
    signal tapped()

    objectName: "connectButton"
    width: size
    height: size
    enabled: kind !== "disabled" && tappable
    activeFocusOnTab: true

    readonly property bool busy: kind === "busy"
    readonly property bool on: kind === "on"
    readonly property color kindColor: kind === "warn" ? ac.warn
                                     : kind === "disabled" ? Qt.rgba(mutedColor.r, mutedColor.g, mutedColor.b, 0.5)
                                     : ac.accent
    readonly property color mutedColor: ac.muted
    readonly property real inner: size * 0.72
    property real spin: 0
    property real settle: 1
    property string previousKind: kind

    Accessible.role: Accessible.Button
    Accessible.name: ({ idle: "Connect", busy: "Cancel", on: "Disconnect", warn: "Disconnect",
                        disabled: "Connect unavailable" })[kind] || "Connect"
    Accessible.description: stateLabel
    Accessible.onPressAction: if (enabled) tapped()

    onKindChanged: {
        if (kind === "on" && previousKind !== "on") {
            settleAnim.stop()
            if (reduceMotion) settle = 1
            else settleAnim.start()
        }
        previousKind = kind
    }
    NumberAnimation {
        id: settleAnim
        target: cb; property: "settle"; from: 0; to: 1; duration: 520
        easing.type: Easing.OutBack
    }
    NumberAnimation on spin {
        from: 0; to: 1; duration: 6000
        loops: Animation.Infinite
        running: cb.busy && !cb.reduceMotion
    }

    BezelPainter {
        anchors.fill: parent
        kindColor: cb.kindColor
        lineColor: cb.ac.line
        busy: cb.busy
        on: cb.on
        reduceMotion: cb.reduceMotion
        rotation: cb.busy ? cb.spin * 360 : 0
    }

    Item {
        id: discArea
        width: cb.inner
        height: cb.inner
        anchors.centerIn: parent
        scale: cb.on ? 0.94 + 0.06 * cb.settle : 1

        // Raised in light palettes: a soft shadow under an enabled disc.
        Rectangle {
            visible: !cb.ac.dark && cb.kind !== "disabled"
            anchors.fill: disc
            anchors.topMargin: cb.on ? 6 : 2
            anchors.bottomMargin: cb.on ? -6 : -2
            radius: width / 2
            color: cb.on ? "#33000000" : "#1F000000"
        }
        Rectangle {
            id: disc
            anchors.fill: parent
            radius: width / 2
            color: cb.on ? cb.ac.accent : cb.ac.surface
            border.width: cb.on ? 0 : 2.5
            border.color: cb.kindColor
        }
        Column {
            anchors.centerIn: parent
            visible: !(cb.busy && cb.countdown > 0)
            spacing: 2
            VelkinIcon {
                objectName: "connectIcon"
                name: cb.kind === "warn" ? "exclamation" : cb.kind === "disabled" ? "padlock" : "power"
                color: cb.on ? cb.ac.onAccent : cb.kindColor
                width: cb.inner * 0.34
                height: width
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                visible: cb.kind === "on" || cb.kind === "idle"
                text: cb.on ? "On" : "Off"
                color: cb.on ? cb.ac.onAccent : cb.kindColor
                font.pixelSize: 13
                font.weight: Font.DemiBold
                anchors.horizontalCenter: parent.horizontalCenter
                Accessible.ignored: true
            }
        }
        Text {
            id: digit
            objectName: "countdownDigit"
            visible: cb.busy && cb.countdown > 0
            anchors.centerIn: parent
            text: cb.countdown > 0 ? String(cb.countdown) : ""
            color: cb.kindColor
            font.pixelSize: cb.inner * 0.42
            font.bold: true
            Accessible.ignored: true
            onTextChanged: if (visible && !cb.reduceMotion) digitIn.restart()
            ParallelAnimation {
                id: digitIn
                NumberAnimation { target: digit; property: "scale"; from: 1.35; to: 1; duration: 360; easing.type: Easing.OutCubic }
                NumberAnimation { target: digit; property: "opacity"; from: 0; to: 1; duration: 360 }
            }
        }
    }

    MouseArea {
        anchors.centerIn: parent
        width: cb.inner
        height: cb.inner
        cursorShape: Qt.PointingHandCursor
        onClicked: cb.tapped()
    }
}
