import QtQuick
import Velkin

// Asks before a link handed over from outside replaces or adds the account.
VDialog {
    id: d
    objectName: "linkDialog"
    property bool replaces: false
    title: "Add your Velkin account?"
    text: replaces ? "This replaces the account on this device." : ""
    buttons: [{ text: "Add", value: "add", key: "linkAdd" }, { text: "Cancel", value: "", key: "linkCancel" }]
    Item {
        width: parent.width
        height: 64
        MarkBadge { ac: d.ac; size: 56; anchors.left: parent.left }
    }
}
