import QtQuick
import QtQuick.Controls
import Velkin

// Add an account by its subscription link (also opened from Advanced).
StepPage {
    id: page
    objectName: "linkScreen"
    title: "Add your account"
    subtitle: "Paste the link from your Velkin account page or email."
    property bool foundOnClipboard: false

    Component.onCompleted: {
        var clip = app.clipboardText().trim()
        if (field.text === "" && app.looksLikeVelkinLink(clip)) {
            field.text = clip
            foundOnClipboard = true
        }
    }

    Rectangle {
        width: parent.width
        height: 104
        radius: 12
        color: page.ac.surface
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? page.ac.accent : page.ac.line
        TextArea {
            id: field
            objectName: "linkField"
            anchors.fill: parent
            anchors.margins: 4
            wrapMode: TextEdit.WrapAnywhere
            color: page.ac.text
            placeholderText: "https://" + app.webDomain + "/s/…"
            placeholderTextColor: page.ac.muted
            font.pixelSize: 14
            background: null
            Accessible.name: "Link"
            onTextChanged: if (activeFocus) page.foundOnClipboard = false
        }
    }
    Row {
        objectName: "clipboardHint"
        visible: page.foundOnClipboard
        spacing: 6
        VelkinIcon { name: "tickOutline"; color: page.ac.accent; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
        Text { text: "Found an Velkin link on your clipboard"; color: page.ac.muted; font.pixelSize: Palettes.bodySmall }
    }
    VButton {
        objectName: "paste"
        ac: page.ac
        kind: "outlined"
        icon2: "clipboard"
        text: "Paste"
        onClicked: { field.text = app.clipboardText().trim(); page.foundOnClipboard = false }
    }
    VButton {
        objectName: "addLink"
        ac: page.ac
        width: parent.width
        text: app.v.busy ? "Adding…" : "Add"
        enabled: !app.v.busy
        onClicked: app.setLink(field.text, function (ok) { if (ok) Nav.root.popToFirst() })
    }
}
