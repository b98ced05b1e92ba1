import QtQuick
import Velkin

// A row for a value edited in the text dialog. The subtitle is `shown`, else the
// current text, else the hint, else "Not set".
NavRow {
    id: row
    property string current: ""
    property string shown: ""
    property string hint: ""
    property string editHelp: ""
    property bool number: false
    property bool hasShown: shown !== ""
    signal save(string text)
    subtitle: hasShown ? shown : current !== "" ? current : hint !== "" ? hint : "Not set"
    detail: hasShown && current !== "" ? current : ""
    hasAction: true
    onActivated: Nav.root.editText({ ac: row.ac, title: row.title, current: row.current, help: row.editHelp,
                                     hint: row.hint, number: row.number },
                                   function (text) { row.save(text) })
}
