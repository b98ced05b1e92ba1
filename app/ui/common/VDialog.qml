import QtQuick
import QtQuick.Controls
import Velkin

// A modal dialog: radius 22, title, text, optional content, and a row of
// buttons. `buttons` is a list of {text, value, key, kind}; closing it any
// other way (tapping outside, Escape) answers "" unless `sticky`.
Popup {
    id: d
    property var ac: Palettes.light
    property string title: ""
    property string text: ""
    property var buttons: []
    property bool sticky: false
    property real dialogWidth: 420
    property bool answered: false
    default property alias content: extra.data
    signal done(string value)

    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(dialogWidth, (parent ? parent.width : dialogWidth) - 32)
    padding: 24
    closePolicy: sticky ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { radius: 22; color: d.ac.surface; border.width: d.ac.dark ? 1 : 0; border.color: d.ac.line }

    function answer(value) {
        if (answered) return
        answered = true
        close()
        done(value)
    }
    onClosed: if (!answered) { answered = true; done("") }

    contentItem: Column {
        spacing: 14
        Text {
            visible: d.title !== ""
            width: parent.width
            text: d.title
            color: d.ac.text
            wrapMode: Text.WordWrap
            font.pixelSize: Palettes.largeTitle
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            visible: d.text !== ""
            width: parent.width
            text: d.text
            color: d.ac.muted
            wrapMode: Text.WordWrap
            font.pixelSize: Palettes.bodyMedium
            lineHeight: 1.15
        }
        Column {
            id: extra
            width: parent.width
            spacing: 10
        }
        Flow {
            width: parent.width
            layoutDirection: Qt.RightToLeft
            spacing: 8
            Repeater {
                model: d.buttons.slice().reverse()
                VButton {
                    ac: d.ac
                    objectName: modelData.key || ("dialog:" + modelData.text)
                    text: modelData.text
                    kind: modelData.kind || (index === 0 ? "filled" : "text")
                    danger: modelData.danger || false
                    onClicked: d.answer(modelData.value)
                }
            }
        }
    }
}
