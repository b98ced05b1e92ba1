import QtQuick
import QtQuick.Controls
import Velkin

// Edits one text: Save gives the trimmed text, Cancel nothing.
VDialog {
    id: d
    objectName: "editDialog"
    property string current: ""
    property string help: ""
    property string hint: ""
    property bool number: false
    property bool singleLine: number
    signal saved(string text)
    text: help
    buttons: [{ text: "Save", value: "save", key: "editSave" }, { text: "Cancel", value: "", key: "editCancel" }]
    onDone: (value) => { if (value === "save") saved((singleLine ? single.text : multi.text).trim()) }
    onOpened: (singleLine ? single : multi).forceActiveFocus()
    VTextField {
        id: single
        objectName: "editField"
        visible: d.singleLine
        ac: d.ac
        width: parent.width
        text: d.current
        placeholderText: d.hint
        inputMethodHints: d.number ? Qt.ImhDigitsOnly : Qt.ImhNone
        onAccepted: d.answer("save")
    }
    Rectangle {
        visible: !d.singleLine
        width: parent.width
        height: Math.min(6, Math.max(3, multi.lineCount)) * 20 + 20
        radius: 12
        color: d.ac.surface
        border.width: multi.activeFocus ? 2 : 1
        border.color: multi.activeFocus ? d.ac.accent : d.ac.line
        Flickable {
            anchors.fill: parent
            anchors.margins: 2
            clip: true
            contentHeight: multi.implicitHeight
            TextArea.flickable: TextArea {
                id: multi
                objectName: "editArea"
                text: d.current
                placeholderText: d.hint
                placeholderTextColor: d.ac.muted
                color: d.ac.text
                wrapMode: TextEdit.Wrap
                font.pixelSize: Palettes.bodyMedium
                background: null
            }
        }
    }
}
