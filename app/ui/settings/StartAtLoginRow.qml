import QtQuick
import Velkin

// "Start at login", as the desktop shell reports it; disabled while the shell cannot tell.
SwitchRow {
    id: row
    objectName: "startAtLogin"
    property var known: null
    title: "Start at login"
    subtitle: known === null ? "Not available in this build" : ""
    enabled: known !== null
    value: known === true
    Component.onCompleted: app.startAtLogin(function (v) { row.known = v })
    onToggled: (wanted) => app.setStartAtLogin(wanted, function (ok) {
        if (ok) row.known = wanted
        else app.showMessage("Velkin couldn't change this. Try again from System Settings > General > Login Items.")
    })
}
