import QtQuick
import QtQuick.Controls
import Velkin

// The settings tab: account, connection, appearance, general, help and about,
// and the switch that reveals the advanced screen.
Item {
    id: screen
    objectName: "settingsScreen"
    property var ac: Palettes.light
    readonly property var v: app.v
    readonly property var ui: v.ui
    readonly property var net: v.net

    function writeNet(key, value) { app.setNet(key, value) }

    Rectangle { anchors.fill: parent; color: screen.ac.background }
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: page.implicitHeight + 32
        ScrollBar.vertical: ScrollBar {}
        ContentWidth {
            id: page
            width: flick.width
            Text {
                text: "Settings"
                color: screen.ac.text
                font.pixelSize: Palettes.pageTitle
                font.weight: Font.DemiBold
                topPadding: 18
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            SectionLabel { ac: screen.ac; text: "Account" }
            SettingsGroup {
                width: parent.width
                ac: screen.ac
                RowBase {
                    objectName: "accountRow"
                    ac: screen.ac
                    leadingWidth: 40
                    title: typeof screen.ui.email === "string" && screen.ui.email !== "" ? screen.ui.email : "Velkin account"
                    subtitle: screen.v.account.usageLine
                    height: 68
                    leadingItem: MarkBadge { ac: screen.ac; size: 40; y: 14 }
                }
                NavRow {
                    objectName: "manageAccount"
                    ac: screen.ac
                    title: "Manage account"
                    external: true
                    hasAction: true
                    onActivated: app.openUrl(screen.v.account.webPageUrl !== "" ? screen.v.account.webPageUrl : app.site("/account"))
                }
                NavRow {
                    objectName: "deviceName"
                    ac: screen.ac
                    title: "Device name"
                    readonly property string stored: typeof screen.ui.deviceName === "string" ? screen.ui.deviceName : ""
                    subtitle: stored !== "" ? stored : app.deviceName()
                    hasAction: true
                    onActivated: Nav.root.editText({ ac: screen.ac, title: "Device name",
                                                     current: stored !== "" ? stored : app.deviceName() },
                                                   function (text) { app.setUi({ deviceName: text }) })
                }
                NavRow {
                    objectName: "signOut"
                    ac: screen.ac
                    title: "Sign out"
                    danger: true
                    hasAction: true
                    onActivated: Nav.root.confirm({
                        ac: screen.ac, title: "Sign out?",
                        text: "Velkin will disconnect and forget this account on this device.",
                        buttons: [{ text: "Sign out", value: "out", key: "confirmSignOut" }, { text: "Cancel", value: "" }]
                    }, function (answer) {
                        if (answer === "out") app.signOut(function () { Nav.root.popToFirst() })
                    })
                }
            }

            SectionLabel { ac: screen.ac; text: "Connection" }
            SettingsGroup {
                width: parent.width
                ac: screen.ac
                SwitchRow {
                    objectName: "connectOnLaunch"
                    ac: screen.ac
                    title: "Connect on launch"
                    value: typeof screen.ui.connectOnLaunch === "boolean" ? screen.ui.connectOnLaunch : true
                    onToggled: (wanted) => app.setUi({ connectOnLaunch: wanted })
                }
                StartAtLoginRow { ac: screen.ac }
                SwitchRow {
                    objectName: "chinaDirect"
                    ac: screen.ac
                    title: "Local sites go direct"
                    subtitle: "Local sites and apps stay fast and work normally"
                    value: screen.net.chinaDirect === true
                    onToggled: (wanted) => screen.writeNet("chinaDirect", wanted)
                }
            }

            SectionLabel { ac: screen.ac; text: "Appearance" }
            SegmentedControl {
                objectName: "themePicker"
                width: parent.width
                ac: screen.ac
                options: [{ value: "system", label: "System" }, { value: "light", label: "Light" }, { value: "dark", label: "Dark" }]
                value: typeof screen.ui.theme === "string" ? screen.ui.theme : "system"
                onPicked: (value) => app.setUi({ theme: value })
            }

            SectionLabel { ac: screen.ac; text: "General" }
            SettingsGroup {
                width: parent.width
                ac: screen.ac
                NavRow { ac: screen.ac; title: "Language"; subtitle: "English" }
                SwitchRow {
                    objectName: "shareTelemetry"
                    ac: screen.ac
                    title: "Share anonymous connection results"
                    value: screen.v.shareTelemetry
                    help: "When this is on, Velkin sends the result of each connection attempt: whether it worked, the connection type, roughly how long it took and, if it failed, a general reason. Reports never include your account, your device or what you do online. They are sent in batches at random times and kept only as combined hourly totals, which show us when a network or location is having trouble."
                    onToggled: (wanted) => app.setShareTelemetry(wanted, "settings")
                }
            }

            SectionLabel { ac: screen.ac; text: "Help & support" }
            SettingsGroup {
                width: parent.width
                ac: screen.ac
                NavRow { ac: screen.ac; title: "Help center"; external: true; hasAction: true; onActivated: app.openUrl(app.site("/help")) }
                NavRow {
                    objectName: "contactSupport"
                    ac: screen.ac
                    title: "Contact support"
                    external: true
                    hasAction: true
                    onActivated: app.openUrl(screen.v.account.supportUrl !== "" ? screen.v.account.supportUrl : app.site("/help"))
                }
                NavRow {
                    objectName: "diagnostics"
                    ac: screen.ac
                    title: "Send diagnostics to support"
                    subtitle: "Preview what is shared first"
                    hasAction: true
                    onActivated: diagnosticsComponent.createObject(Nav.root.contentItem, { ac: screen.ac }).open()
                }
            }

            SectionLabel { ac: screen.ac; text: "About" }
            SettingsGroup {
                width: parent.width
                ac: screen.ac
                NavRow { ac: screen.ac; title: "Version"; subtitle: app.version }
                NavRow { ac: screen.ac; title: "Terms"; external: true; hasAction: true; onActivated: app.openUrl(app.site("/terms")) }
                NavRow { ac: screen.ac; title: "Privacy"; external: true; hasAction: true; onActivated: app.openUrl(app.site("/privacy")) }
            }

            Item { width: 1; height: 16 }
            SettingsGroup {
                width: parent.width
                ac: screen.ac
                SwitchRow {
                    objectName: "advancedToggle"
                    ac: screen.ac
                    title: "Show advanced options"
                    subtitle: "Routing, DNS, servers, logs and more"
                    value: screen.v.advanced
                    onToggled: (wanted) => app.setUi({ advanced: wanted })
                }
                NavRow {
                    objectName: "openAdvanced"
                    visible: screen.v.advanced
                    ac: screen.ac
                    title: "Advanced settings"
                    hasAction: true
                    onActivated: Nav.root.push("advanced")
                }
            }
            Item { width: 1; height: 32 }
        }
    }

    Component {
        id: diagnosticsComponent
        VDialog {
            id: dlg
            objectName: "diagnosticsDialog"
            title: "Send diagnostics"
            dialogWidth: 480
            text: "This includes the app version, connection status and recent log lines. Passwords, server addresses and your account link are removed."
            readonly property string report: app.diagnostics()
            buttons: [{ text: "Copy for support", value: "copy", key: "copyDiagnostics" }, { text: "Cancel", value: "" }]
            onDone: (value) => {
                if (value === "copy") {
                    app.copyText(report)
                    app.showMessage("Diagnostics copied. Paste them into your message to support.")
                }
                dlg.destroy()
            }
            Rectangle {
                width: parent.width
                height: Math.min(220, diag.implicitHeight + 20)
                radius: 10
                color: dlg.ac.background
                Flickable {
                    anchors.fill: parent
                    anchors.margins: 10
                    clip: true
                    contentHeight: diag.implicitHeight
                    TextEdit {
                        id: diag
                        objectName: "diagnosticsText"
                        width: parent.width
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        text: dlg.report
                        color: dlg.ac.text
                        font.family: Palettes.mono
                        font.pixelSize: 11
                    }
                }
            }
        }
    }
}
