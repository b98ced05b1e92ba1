import QtQuick
import QtQuick.Controls
import Velkin

// The six-digit code from the e-mail: one invisible field over six boxes.
StepPage {
    id: page
    objectName: "codeScreen"
    property string address: ""
    title: "Enter your code"
    subtitle: "We sent a 6-digit code to " + address + "."
    property double tick: 0
    readonly property int cooldown: { page.tick; return app.codeCooldownLeft(address) }
    Timer { interval: 1000; running: true; repeat: true; onTriggered: page.tick++ }
    Connections { target: app; function onChanged() { page.tick++ } }

    function verify() {
        var digits = app.digitsOf(field.text)
        if (digits.length !== 6) return
        app.verifyCode(page.address, digits, function (ok) {
            if (ok) {
                Nav.root.popToFirst()
            } else {
                field.text = ""
                field.forceActiveFocus()
            }
        })
    }

    Item {
        width: parent.width
        height: boxes.height
        Row {
            id: boxes
            anchors.horizontalCenter: parent.horizontalCenter
            readonly property real boxHeight: Math.min(58, (parent.width - 54) / 6 / 0.82)
            Repeater {
                model: 6
                Item {
                    width: boxes.boxHeight * 0.82 + (index === 5 ? 0 : (index === 2 ? 14 : 8))
                    height: boxes.boxHeight
                    Accessible.ignored: true
                    Rectangle {
                        readonly property bool current: index === field.text.length
                        width: boxes.boxHeight * 0.82
                        height: parent.height
                        radius: 12
                        color: page.ac.surface
                        border.width: current && field.activeFocus ? 2 : 1
                        border.color: current && field.activeFocus ? page.ac.accent : page.ac.line
                        Behavior on border.color { ColorAnimation { duration: 120 } }
                        Text {
                            objectName: "codeBox" + index
                            anchors.centerIn: parent
                            text: field.text.length > index ? field.text.charAt(index) : ""
                            color: page.ac.text
                            font.pixelSize: 24
                            font.weight: Font.DemiBold
                        }
                    }
                }
            }
        }
        TextField {
            id: field
            objectName: "codeField"
            anchors.fill: boxes
            opacity: 0
            focus: true
            maximumLength: 6
            inputMethodHints: Qt.ImhDigitsOnly
            Accessible.name: "6-digit code"
            // Pasted text with spaces or dashes keeps only its digits.
            onTextChanged: {
                var digits = app.digitsOf(text).substring(0, 6)
                if (digits !== text) text = digits
                if (text.length === 6) page.verify()
            }
            Component.onCompleted: forceActiveFocus()
        }
        MouseArea { anchors.fill: boxes; onClicked: field.forceActiveFocus() }
    }
    VButton {
        objectName: "continue"
        ac: page.ac
        width: parent.width
        text: app.v.busy ? "Checking…" : "Continue"
        enabled: !app.v.busy && field.text.length === 6
        onClicked: page.verify()
    }
    VButton {
        objectName: "resend"
        ac: page.ac
        kind: "text"
        anchors.horizontalCenter: parent.horizontalCenter
        text: page.cooldown > 0 ? "Resend in " + page.cooldown + " s" : "Resend code"
        labelColor: page.cooldown > 0 ? page.ac.muted : page.ac.accent
        enabled: page.cooldown <= 0 && !app.v.busy
        onClicked: app.requestCode(page.address)
    }
    VButton {
        objectName: "differentEmail"
        ac: page.ac
        kind: "text"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Use a different email"
        onClicked: Nav.root.stack.pop()
    }
}
