import QtQuick
import QtQuick.Layouts
import Velkin

// The three tabs (home, location, settings), all alive, with the navigation bar.
// On the home tab the whole shell uses the hero palette.
Item {
    id: shell
    objectName: "appShell"
    property var appAc: Palettes.light
    property int tab: 0
    readonly property var ac: tab === 0 ? Palettes.hero : appAc

    Connections {
        target: app
        function onTabRequestChanged() { shell.tab = app.tabRequest }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: shell.tab
            HomeScreen {
                ac: Palettes.hero
                hasLocationHandler: !app.v.account.placeholder
                onLocationTapped: if (!app.v.account.placeholder) shell.tab = 1
            }
            LocationsScreen {
                ac: shell.appAc
                onPicked: shell.tab = 0
            }
            SettingsScreen {
                ac: shell.appAc
            }
        }
        NavBar {
            Layout.fillWidth: true
            ac: shell.ac
            current: shell.tab
            onPicked: (index) => shell.tab = index
        }
    }
}
