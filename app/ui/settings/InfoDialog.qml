import QtQuick
import Velkin

// A row's help: the text and, when there is one, a detail in a selectable box.
VDialog {
    id: d
    objectName: "infoDialog"
    property string detail: ""
    buttons: [{ text: "OK", value: "ok", key: "infoOk" }]
    Rectangle {
        visible: d.detail !== ""
        width: parent.width
        height: detailText.implicitHeight + 20
        radius: 10
        color: d.ac.background
        TextEdit {
            id: detailText
            objectName: "infoDetail"
            x: 10; y: 10
            width: parent.width - 20
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            text: d.detail
            color: d.ac.text
            font.family: Palettes.mono
            font.pixelSize: 13
        }
    }
}
