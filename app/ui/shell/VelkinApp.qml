import QtQuick
import QtQuick.Controls
import Velkin

// The root: one window with one navigator. Its first page follows the
// controller: the start error, a required update, the shell when an account is
// stored, otherwise the welcome screen. Sign-in and detail pages are pushed on top.
ApplicationWindow {
    id: root
    objectName: "velkinWindow"
    title: "Velkin"
    width: 440
    height: 800
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    font.family: Palettes.family

    readonly property var v: app.v
    readonly property string themeMode: typeof v.ui.theme === "string" ? v.ui.theme : "system"
    readonly property bool isDark: themeMode === "dark" ? true : themeMode === "light" ? false : app.systemDark
    readonly property var appAc: Palettes.velkinTheme(isDark, false)
    readonly property var heroAc: Palettes.velkinTheme(true, true)
    readonly property string rootKind: app.startError !== "" ? "startError"
                                     : v.updateRequired ? "updateRequired"
                                     : v.account.has ? "shell" : "welcome"
    readonly property var stack: nav
    property var shellItem: null
    color: Palettes.hero.background
    Behavior on color { ColorAnimation { duration: 200 } }

    // ---- pages ----
    function push(name, props) {
        var c = ({ email: emailPage, code: codePage, link: linkPage, advanced: advancedPage, logs: logsPage })[name]
        if (c) nav.push(c, props || {})
    }
    function popToFirst() { nav.pop(null) }
    function showMessage(text) { messageBar.show(text) }

    // ---- dialogs ----
    // opts: {ac, title, text, buttons: [{text, value, key}], sticky, width}; done(value) gets "" when closed otherwise.
    function confirm(opts, done) {
        var d = dialogComponent.createObject(root.contentItem, {
            ac: opts.ac || root.appAc, title: opts.title || "", text: opts.text || "",
            buttons: opts.buttons || [], sticky: opts.sticky || false, dialogWidth: opts.width || 420
        })
        d.done.connect(function (value) { if (done) done(value); d.destroy() })
        d.open()
        return d
    }
    function info(ac, title, text, detail) {
        var d = infoComponent.createObject(root.contentItem, { ac: ac || root.appAc, title: title, text: text, detail: detail || "" })
        d.done.connect(function () { d.destroy() })
        d.open()
        return d
    }
    // opts: {ac, title, current, help, hint, number}; done(text) only on Save.
    function editText(opts, done) {
        var d = editComponent.createObject(root.contentItem, {
            ac: opts.ac || root.appAc, title: opts.title, current: opts.current || "",
            help: opts.help || "", hint: opts.hint || "", number: opts.number || false,
            singleLine: opts.singleLine || opts.number || false
        })
        d.saved.connect(function (text) { if (done) done(text) })
        d.done.connect(function () { d.destroy() })
        d.open()
        return d
    }
    function askTelemetry() {
        confirm({
            ac: heroAc, sticky: true, title: "Help improve connection reliability?",
            text: "Velkin can send anonymous connection results: whether connecting worked, which connection type was used and how long it took. We keep only combined totals and use them only to improve connections and support.\n\nWe won't ask again. You can change this anytime in Settings.",
            buttons: [{ text: "Yes", value: "yes", key: "telemetryYes" }, { text: "No", value: "no", key: "telemetryNo" }]
        }, function (answer) { if (answer !== "") app.setShareTelemetry(answer === "yes", "prompt") })
    }

    Component.onCompleted: {
        Nav.root = root
        app.rootReady = true
    }

    Connections {
        target: app
        function onMessageShown(text) { messageBar.show(text) }
        function onPopToRoot() { nav.pop(null) }
        function onLinkOffered(link, replaces) {
            var d = linkComponent.createObject(root.contentItem, { ac: root.appAc, replaces: replaces })
            d.done.connect(function (value) {
                if (value === "add") app.setLink(link)
                d.destroy()
            })
            d.open()
        }
    }
    Shortcut { sequence: "Ctrl+Q"; onActivated: app.quit() }
    Shortcut { sequences: [StandardKey.Close]; onActivated: root.close() }
    Shortcut {
        sequence: "Ctrl+,"
        enabled: root.rootKind === "shell"
        onActivated: { nav.pop(null); if (root.shellItem) root.shellItem.tab = 2 }
    }

    StackView {
        id: nav
        objectName: "navigator"
        anchors.fill: parent
        initialItem: firstPage
    }

    Component {
        id: firstPage
        Loader {
            objectName: "rootPage"
            sourceComponent: ({ startError: startErrorComp, updateRequired: updateComp,
                                shell: shellComp, welcome: welcomeComp })[root.rootKind]
        }
    }
    Component { id: startErrorComp; StartErrorScreen { ac: root.heroAc } }
    Component { id: updateComp; UpdateRequiredScreen { ac: root.heroAc } }
    Component {
        id: shellComp
        AppShell {
            appAc: root.appAc
            Component.onCompleted: root.shellItem = this
        }
    }
    Component { id: welcomeComp; WelcomeScreen { ac: root.heroAc } }
    Component { id: emailPage; EmailScreen { ac: root.heroAc } }
    Component { id: codePage; CodeScreen { ac: root.heroAc } }
    Component { id: linkPage; LinkScreen { ac: root.heroAc } }
    Component { id: advancedPage; AdvancedScreen { ac: root.appAc } }
    Component { id: logsPage; LogsScreen { ac: root.appAc } }

    Component { id: dialogComponent; VDialog {} }
    Component { id: infoComponent; InfoDialog {} }
    Component { id: editComponent; EditTextDialog {} }
    Component { id: linkComponent; LinkConfirmDialog {} }

    MessageBar {
        id: messageBar
        ac: root.rootKind === "shell" && root.shellItem && root.shellItem.tab !== 0 && nav.depth === 1 ? root.appAc : root.heroAc
    }
}
