import QtQuick
import QtQuick.Controls
import Velkin

// Sign in: the e-mail address the code goes to.
StepPage {
    id: page
    objectName: "emailScreen"
    title: "Sign in"
    subtitle: "We'll email you a 6-digit code. No password needed."
    property double tick: 0
    readonly property string typed: field.text.trim()
    readonly property int cooldown: { page.tick; return app.codeCooldownLeft(typed) }
    readonly property bool fresh: { page.tick; return app.codeFresh(typed) }
    Timer { interval: 1000; running: true; repeat: true; onTriggered: page.tick++ }
    Connections { target: app; function onChanged() { page.tick++ } }

    function send() {
        var address = field.text.trim()
        if (!app.validEmail(address)) {
            app.showMessage("Enter a valid email address.")
            return
        }
        if (app.codeCooldownLeft(address) >= 1) return
        app.requestCode(address, function (ok) {
            if (ok && page.StackView.status === StackView.Active) Nav.root.push("code", { address: address })
        })
    }

    VTextField {
        id: field
        objectName: "emailField"
        ac: page.ac
        width: parent.width
        placeholderText: "Email"
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        focus: true
        onAccepted: page.send()
    }
    VButton {
        objectName: "sendCode"
        ac: page.ac
        width: parent.width
        text: app.v.busy ? "Sending…" : page.cooldown > 0 ? "Send again in " + page.cooldown + " s" : "Send code"
        enabled: !app.v.busy && page.cooldown <= 0
        onClicked: page.send()
    }
    VButton {
        objectName: "enterCode"
        visible: page.fresh
        ac: page.ac
        kind: "text"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Enter the code we sent"
        onClicked: Nav.root.push("code", { address: page.typed })
    }
}
