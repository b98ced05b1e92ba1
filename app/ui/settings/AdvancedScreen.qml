import QtQuick
import QtQuick.Controls
import Velkin

// Every technical setting: servers, fast mode, routing, DNS, network, mode,
// protection, account data, troubleshooting, desktop and about.
Item {
    id: screen
    objectName: "advancedScreen"
    property var ac: Palettes.light
    readonly property var v: app.v
    readonly property var s: v.settings
    readonly property var net: v.net
    readonly property var st: v.status
    readonly property string mode: v.desktopMode
    readonly property bool connected: v.realState === "connected"
    readonly property string exampleRule: "suffix example.com proxy"

    function setTop(key, value) { app.setTop(key, value) }
    function setNet(key, value) { app.setNet(key, value) }
    function text(v) { return v === undefined || v === null ? "" : String(v) }
    function chooseTun() {
        app.helperStatus(function (status) {
            if (status === "ok") { app.setDesktopMode("tun"); return }
            var d = helperDialog.createObject(Nav.root.contentItem, {
                ac: screen.ac, title: status === "outdated" ? "Update the Velkin helper" : "Install the Velkin helper" })
            d.done.connect(function (value) {
                d.destroy()
                if (value !== "install") return
                app.installHelper(function (ok) { if (ok) app.setDesktopMode("tun") })
            })
            d.open()
        })
    }

    Rectangle { anchors.fill: parent; color: screen.ac.background }
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: page.implicitHeight + 40
        ScrollBar.vertical: ScrollBar {}
        ContentWidth {
            id: page
            width: flick.width
            maxWidth: 640
            Item {
                width: parent.width
                height: 60
                VButton {
                    objectName: "back"
                    ac: screen.ac; kind: "text"; icon2: "back"; text: ""
                    Accessible.name: "Back"
                    x: -12
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: Nav.root.stack.pop()
                }
                Text {
                    x: 40
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Advanced"
                    color: screen.ac.text
                    font.pixelSize: Palettes.pageTitle
                    font.weight: Font.DemiBold
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }

            SectionLabel { ac: screen.ac; text: "Servers" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                ChoiceRow {
                    objectName: "pref"
                    ac: screen.ac
                    title: "Connection type"
                    value: typeof screen.s.pref === "string" ? screen.s.pref : "auto"
                    choices: [{ value: "auto", label: "Automatic" }, { value: "udp", label: "Fast mode" }, { value: "tcp", label: "Compatibility mode" }]
                    help: "Automatic uses Fast mode and switches to Compatibility mode when your network blocks or slows it. Fast mode (Hysteria2, UDP) is quickest. Compatibility mode (VLESS + Reality, TCP) is slower but gets through almost anywhere."
                    onChosen: (value) => screen.setTop("pref", value)
                }
                ChoiceRow {
                    objectName: "strategy"
                    ac: screen.ac
                    title: "Server choice"
                    value: typeof screen.s.strategy === "string" ? screen.s.strategy : "fastest"
                    choices: [{ value: "fastest", label: "Fastest" }, { value: "stable", label: "Most stable" }]
                    help: "Velkin keeps testing servers in the background. Fastest moves you to a server that is clearly faster. Most stable stays on your current server as long as it works."
                    onChosen: (value) => screen.setTop("strategy", value)
                }
                NavRow {
                    objectName: "testAllServers"
                    ac: screen.ac
                    title: "Test all servers"
                    subtitle: screen.connected ? "Results show under Location" : "Connect first"
                    hasAction: screen.connected
                    help: "Measures the delay (ping) to every server through your connection right now. Lower is faster."
                    onActivated: if (screen.connected) app.testNow()
                }
            }

            SectionLabel { ac: screen.ac; text: "Fast mode" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                SwitchRow {
                    objectName: "portHopping"
                    ac: screen.ac
                    title: "Port hopping"
                    subtitle: "Harder for networks to slow you down"
                    value: screen.s.portHopping !== false
                    help: "Fast mode keeps switching between server ports, which makes it harder for a network to throttle the connection. Only works when the server offers a port range."
                    onToggled: (wanted) => screen.setTop("portHopping", wanted)
                }
                TextRow {
                    objectName: "hopInterval"
                    ac: screen.ac
                    title: "Hop every"
                    current: (screen.s.hopIntervalSec > 0 ? screen.s.hopIntervalSec : 30) + " s"
                    number: true
                    editHelp: "5 to 120 seconds. Default 30."
                    help: "How often port hopping changes port. 5 to 120 seconds; the default is 30."
                    onSave: (t) => screen.setTop("hopIntervalSec", app.digitsNumber(t))
                }
                TextRow {
                    objectName: "downMbps"
                    ac: screen.ac
                    title: "Download speed"
                    current: screen.s.downMbps > 0 ? String(screen.s.downMbps) : ""
                    shown: current === "" ? "Automatic" : current + " Mbps"
                    number: true
                    hint: "Automatic"
                    editHelp: "In Mbps. Your connection speed. Can only lower the server limit."
                    help: "Your real download speed in Mbps, so Fast mode doesn't send faster than your line can take. Leave it on Automatic unless support asks. It can only lower the server's limit."
                    onSave: (t) => screen.setTop("downMbps", app.decimalOr(t, 0))
                }
                TextRow {
                    objectName: "upMbps"
                    ac: screen.ac
                    title: "Upload speed"
                    current: screen.s.upMbps > 0 ? String(screen.s.upMbps) : ""
                    shown: current === "" ? "Automatic" : current + " Mbps"
                    number: true
                    hint: "Automatic"
                    editHelp: "In Mbps. Your connection speed. Can only lower the server limit."
                    help: "Your real upload speed in Mbps, so Fast mode doesn't send faster than your line can take. Leave it on Automatic unless support asks. It can only lower the server's limit."
                    onSave: (t) => screen.setTop("upMbps", app.decimalOr(t, 0))
                }
            }

            SectionLabel { ac: screen.ac; text: "Routing" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                ChoiceRow {
                    objectName: "routing"
                    ac: screen.ac
                    title: "What uses Velkin"
                    value: screen.net.chinaDirect === true ? "cn" : "all"
                    choices: [{ value: "cn", label: "All but local sites" }, { value: "all", label: "Everything" }]
                    help: "All but local sites: sites and apps based where you are go straight to the internet, so they stay fast and work normally. Everything else goes through Velkin. Everything: all traffic goes through Velkin."
                    onChosen: (value) => screen.setNet("chinaDirect", value === "cn")
                }
                SwitchRow {
                    objectName: "bypassLan"
                    ac: screen.ac
                    title: "Home devices go direct"
                    subtitle: "Printers, routers and other local devices"
                    value: screen.net.bypassLan === true
                    help: "Addresses on your own network (like 192.168.x.x, 10.x.x.x and .local names) skip Velkin, so printers, network drives and your router keep working."
                    onToggled: (wanted) => screen.setNet("bypassLan", wanted)
                }
                SwitchRow {
                    objectName: "blockAds"
                    ac: screen.ac
                    title: "Block ads"
                    subtitle: "Blocks known ad sites"
                    value: screen.net.blockAds === true
                    help: "Velkin refuses connections to a public list of ad domains. If a site or app stops working, turn this off."
                    onToggled: (wanted) => screen.setNet("blockAds", wanted)
                }
                TextRow {
                    objectName: "rules"
                    ac: screen.ac
                    title: "Custom rules"
                    readonly property int count: Array.isArray(screen.net.rules) ? screen.net.rules.length : 0
                    current: { screen.v; return app.rulesText() }
                    shown: count === 0 ? "None" : count + " " + (count === 1 ? "rule" : "rules")
                    hint: "None"
                    editHelp: "One per line: type value action.\nTypes: domain, suffix, keyword, ip, port, process. Actions: proxy, direct, block.\nExample: " + screen.exampleRule
                    help: "Your own rules for specific sites or apps: send them through Velkin, straight to the internet, or block them. One rule per line, e.g. \"" + screen.exampleRule + "\"."
                    onSave: (t) => app.saveRules(t)
                }
            }

            SectionLabel { ac: screen.ac; text: "DNS" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                TextRow {
                    objectName: "remoteDns"
                    ac: screen.ac
                    title: "DNS through Velkin"
                    current: screen.text(screen.net.remoteDns)
                    shown: current !== "" && current !== "https://1.1.1.1/dns-query" ? "Custom" : "Default"
                    editHelp: "Used for sites that go through Velkin. Leave empty to reset."
                    help: "The server that looks up the addresses of sites going through Velkin. The default is Cloudflare over encrypted DNS (https://1.1.1.1/dns-query)."
                    onSave: (t) => screen.setNet("remoteDns", t !== "" ? t : "https://1.1.1.1/dns-query")
                }
                TextRow {
                    objectName: "directDns"
                    ac: screen.ac
                    title: "DNS for local sites"
                    current: screen.text(screen.net.directDns)
                    shown: current !== "" && current !== "223.5.5.5" ? "Custom" : "Default"
                    editHelp: "Used for local sites that go direct. Leave empty to reset."
                    help: "The server that looks up local sites that skip Velkin. The default is a fast local DNS server (223.5.5.5)."
                    onSave: (t) => screen.setNet("directDns", t !== "" ? t : "223.5.5.5")
                }
                SwitchRow {
                    objectName: "fakeDns"
                    ac: screen.ac
                    title: "Fake DNS"
                    subtitle: "Faster lookups. Rarely confuses apps"
                    value: screen.net.fakeDns === true
                    help: "Velkin answers lookups at once with stand-in addresses and finds the real address on the server. Faster and more private, but a few apps that check addresses may misbehave."
                    onToggled: (wanted) => screen.setNet("fakeDns", wanted)
                }
            }

            SectionLabel { ac: screen.ac; text: "Network" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                SwitchRow {
                    objectName: "ipv6"
                    ac: screen.ac
                    title: "IPv6"
                    subtitle: "Off: apps use IPv4 instead"
                    value: screen.net.ipv6 === true
                    help: "Lets IPv6 traffic go through Velkin. When off, IPv6 is refused right away so apps fall back to IPv4, which works everywhere."
                    onToggled: (wanted) => screen.setNet("ipv6", wanted)
                }
                ChoiceRow {
                    objectName: "blockQuic"
                    ac: screen.ac
                    title: "Block QUIC"
                    value: typeof screen.net.blockQuic === "string" ? screen.net.blockQuic : "auto"
                    choices: [{ value: "auto", label: "Auto" }, { value: "on", label: "On" }, { value: "off", label: "Off" }]
                    help: "QUIC is the UDP-based protocol behind HTTP/3 (UDP port 443). Blocking it makes browsers use regular HTTPS instead, which often works better in Compatibility mode. Auto blocks it only in Compatibility mode."
                    onChosen: (value) => screen.setNet("blockQuic", value)
                }
                TextRow {
                    objectName: "mtu"
                    ac: screen.ac
                    title: "Packet size (MTU)"
                    current: screen.net.mtu > 0 ? String(screen.net.mtu) : "1500"
                    number: true
                    editHelp: "Full-device mode only. 1280 to 9000."
                    help: "The largest packet size in Full device mode. Only lower it (for example to 1400) if some sites hang while loading. 1280 to 9000; the default is 1500."
                    onSave: (t) => screen.setNet("mtu", app.mtuFrom(t))
                }
                TextRow {
                    objectName: "excludedRoutes"
                    ac: screen.ac
                    title: "Addresses that skip Velkin"
                    readonly property int count: Array.isArray(screen.net.excludedRoutes) ? screen.net.excludedRoutes.length : 0
                    current: { screen.v; return app.routesText() }
                    shown: count === 0 ? "None" : count + " " + (count === 1 ? "range" : "ranges")
                    hint: "None"
                    editHelp: "Comma-separated CIDRs that skip Velkin, e.g. 100.64.0.0/10 for Tailscale."
                    help: "IP ranges that always go direct, written as CIDRs and separated by commas. Example: 100.64.0.0/10 keeps Tailscale working."
                    onSave: (t) => app.saveRoutes(t)
                }
            }

            SectionLabel { ac: screen.ac; text: "Mode" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                ModeRow {
                    objectName: "modeTun"
                    ac: screen.ac
                    title: "Full device"
                    subtitle: "Recommended. Every app uses Velkin"
                    selected: screen.mode === "tun"
                    help: "Velkin adds a virtual network adapter (TUN), so every app's traffic goes through it, even apps that ignore proxy settings. On Mac it needs a small helper, installed once with your password."
                    onChosen: screen.chooseTun()
                }
                ModeRow {
                    objectName: "modeProxy"
                    ac: screen.ac
                    title: "System proxy"
                    subtitle: "Browsers and most apps use Velkin"
                    selected: screen.mode === "system"
                    help: "Velkin sets itself as the system's HTTP and SOCKS proxy for the network you're on now. Browsers and most apps follow it; some games and command-line tools don't. Your old settings come back when you disconnect."
                    onChosen: app.setDesktopMode("system")
                }
                ModeRow {
                    objectName: "modeLocal"
                    ac: screen.ac
                    title: "Local proxy only"
                    subtitle: "Only apps you set up use Velkin"
                    selected: screen.mode === "local"
                    readonly property var port: screen.st.socksPort >= 1 ? screen.st.socksPort
                                              : (screen.net.localPort && String(screen.net.localPort) !== "0" ? screen.net.localPort : 17890)
                    help: "Velkin runs a proxy on this computer without changing any system settings. Only apps you point at it (like Firefox, set to SOCKS5 127.0.0.1:" + port + ") use Velkin."
                    onChosen: app.setDesktopMode("local")
                }
                NavRow {
                    objectName: "localPorts"
                    visible: screen.mode === "local"
                    ac: screen.ac
                    title: "Proxy address"
                    subtitle: screen.st.socksPort < 1 ? "Ready when connected" : "Ready. Tap ⓘ for the address"
                    help: "Point an app's proxy settings at this address. Use SOCKS5 if the app offers it, otherwise HTTP."
                    detail: { screen.v; return app.portsLine() }
                }
                NavRow {
                    objectName: "removeHelper"
                    visible: screen.mode === "tun"
                    ac: screen.ac
                    title: "Remove helper"
                    subtitle: "Switches back to System proxy"
                    help: "Uninstalls the background helper that Full device mode uses. Velkin switches to System proxy."
                    hasAction: true
                    onActivated: app.uninstallHelper(function (ok) { if (ok) app.setDesktopMode("system") })
                }
                NavRow {
                    objectName: "proxyPort"
                    ac: screen.ac
                    title: "Proxy port"
                    readonly property string port: screen.net.localPort && String(screen.net.localPort) !== "0" ? String(screen.net.localPort) : ""
                    subtitle: port !== "" ? port : "Automatic"
                    help: "The port number of the proxy on this computer. SOCKS5 uses this port and HTTP the next one up. Change it only if an app expects a fixed port (7890 is common)."
                    detail: { screen.v; return app.portsLine() }
                    hasAction: true
                    onActivated: Nav.root.editText({ ac: screen.ac, title: "Proxy port", current: port, number: true,
                                                     hint: "Automatic", help: "SOCKS port. HTTP uses the next port. 7890 is common." },
                                                   function (t) { screen.setNet("localPort", app.decimalOr(t, 0)) })
                }
                NavRow {
                    objectName: "copyTerminal"
                    visible: screen.st.socksPort > 0
                    ac: screen.ac
                    title: "Copy terminal proxy command"
                    subtitle: "For Terminal and command-line tools"
                    help: "Copies a command that sets https_proxy, http_proxy and all_proxy. Paste it into a terminal so tools like curl and git use Velkin."
                    detail: { screen.v; return app.terminalProxyCommand() }
                    hasAction: true
                    onActivated: { app.copyText(app.terminalProxyCommand()); app.showMessage("Command copied.") }
                }
                SwitchRow {
                    objectName: "shareLan"
                    ac: screen.ac
                    title: "Share with local network"
                    subtitle: "Let a TV or console here use Velkin"
                    value: screen.net.shareLan === true
                    help: "Opens the proxy to other devices on your Wi-Fi, like a TV or game console. Set them to this computer's local IP address and the proxy port. Add a proxy password if others share the network."
                    onToggled: (wanted) => screen.setNet("shareLan", wanted)
                }
                NavRow {
                    objectName: "proxyPassword"
                    ac: screen.ac
                    title: "Proxy password"
                    readonly property bool isSet: typeof screen.net.proxyPass === "string" && screen.net.proxyPass !== ""
                    subtitle: isSet ? "••••••" : "None"
                    help: "Apps must give a user name and password to use the proxy. The user name is \"velkin\". Leave it empty for no password."
                    hasAction: true
                    onActivated: Nav.root.editText({ ac: screen.ac, title: "Proxy password", current: isSet ? "••••••" : "",
                                                     hint: "None", help: "User name is \"velkin\". Leave empty for no password.", singleLine: true },
                                                   function (t) {
                                                       // The mask left untouched keeps the stored password.
                                                       if (isSet && t === "••••••") return
                                                       app.setNet("proxyUser", t !== "" ? "velkin" : "")
                                                       app.setNet("proxyPass", t)
                                                   })
                }
            }

            SectionLabel { ac: screen.ac; text: "Protection" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                SwitchRow {
                    objectName: "killSwitch"
                    ac: screen.ac
                    readonly property bool tun: (typeof screen.net.mode === "string" ? screen.net.mode : "proxy") === "tun"
                    title: "Block internet if Velkin disconnects"
                    subtitle: tun ? "" : "Needs Full device mode"
                    enabled: tun
                    value: screen.s.killSwitch === true
                    help: "A kill switch: if Velkin drops, internet traffic is blocked until it reconnects, so nothing goes out unprotected. Works in Full device mode only."
                    onToggled: (wanted) => screen.setTop("killSwitch", wanted)
                }
                SwitchRow {
                    objectName: "allowLanBlocked"
                    visible: screen.s.killSwitch === true
                    ac: screen.ac
                    title: "Allow local network while blocked"
                    subtitle: "Printers and home devices still work"
                    value: screen.s.allowLanBlocked !== false
                    help: "While the kill switch blocks the internet, devices on your own network (printers, router, network drives) stay reachable."
                    onToggled: (wanted) => screen.setTop("allowLanBlocked", wanted)
                }
            }

            SectionLabel { ac: screen.ac; text: "Account data" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                NavRow {
                    objectName: "copyLink"
                    ac: screen.ac
                    title: "Copy my subscription link"
                    subtitle: "Keep it private"
                    help: "Your personal account link. Other VPN apps can import it to use your account, and so can anyone who has it. Never share it."
                    hasAction: true
                    onActivated: Nav.root.confirm({ ac: screen.ac, title: "Copy your link?",
                                                    text: "Anyone with this link can use your account. Keep it private.",
                                                    buttons: [{ text: "Copy", value: "copy", key: "confirmCopyLink" }, { text: "Cancel", value: "" }] },
                                                  function (answer) {
                                                      if (answer !== "copy") return
                                                      app.copyText(app.subscriptionUrl())
                                                      app.showMessage("Link copied. Keep it private.")
                                                  })
                }
                NavRow {
                    objectName: "refreshNow"
                    ac: screen.ac
                    title: "Refresh now"
                    subtitle: screen.v.account.lastSuccess < 1 ? "Never updated" : app.updatedAgo(screen.v.account.lastSuccess)
                    help: "Downloads your latest servers and account details now. Velkin also does this on its own."
                    hasAction: true
                    onActivated: app.refresh(function (ok) { if (ok) app.showMessage("Updated.") })
                }
                NavRow {
                    ac: screen.ac
                    title: "Refresh interval"
                    subtitle: "Every " + screen.v.account.updateIntervalHours + " h"
                    help: "How often Velkin updates your servers by itself. Your account sets this."
                }
                NavRow {
                    objectName: "differentLink"
                    ac: screen.ac
                    title: "Use a different link"
                    subtitle: "Replaces the account on this device"
                    help: "Signs this device in with another account link instead of the current one."
                    hasAction: true
                    onActivated: Nav.root.push("link")
                }
                SwitchRow {
                    objectName: "allowOtherSubs"
                    ac: screen.ac
                    title: "Allow non-Velkin subscription links"
                    subtitle: "For testing only"
                    value: screen.s.allowOtherSubs === true
                    help: "Lets you add a subscription link from another provider. Velkin support only covers Velkin links."
                    onToggled: (wanted) => screen.setTop("allowOtherSubs", wanted)
                }
                NavRow {
                    objectName: "deviceId"
                    ac: screen.ac
                    title: "Device ID"
                    subtitle: "Support may ask for it"
                    help: "A random ID for this app install. It doesn't identify you; support can use it to find this device's connection problems."
                    detail: screen.v.hwid
                }
            }

            SectionLabel { ac: screen.ac; text: "Troubleshooting" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                ChoiceRow {
                    objectName: "logLevel"
                    ac: screen.ac
                    title: "Log detail"
                    value: typeof screen.net.logLevel === "string" ? screen.net.logLevel : "warning"
                    choices: [{ value: "error", label: "Errors only" }, { value: "warning", label: "Normal" },
                              { value: "info", label: "More" }, { value: "debug", label: "Everything" }]
                    help: "How much Velkin writes to its log (levels: error, warning, info, debug). Normal is enough day to day; turn it up only when support asks."
                    onChosen: (value) => screen.setNet("logLevel", value)
                }
                NavRow {
                    objectName: "openLogs"
                    ac: screen.ac
                    title: "Logs"
                    subtitle: "What Velkin has been doing"
                    help: "Velkin's recent log lines, useful when something isn't working."
                    hasAction: true
                    onActivated: Nav.root.push("logs")
                }
                NavRow {
                    objectName: "resetSettings"
                    ac: screen.ac
                    title: "Reset all settings"
                    danger: true
                    help: "Puts every setting back to its default. You stay signed in."
                    hasAction: true
                    onActivated: Nav.root.confirm({ ac: screen.ac, title: "Reset all settings?",
                                                    text: "Your account stays. Everything else goes back to the defaults.",
                                                    buttons: [{ text: "Reset", value: "reset", key: "confirmReset" }, { text: "Cancel", value: "" }] },
                                                  function (answer) { if (answer === "reset") app.resetSettings() })
                }
            }

            SectionLabel { ac: screen.ac; text: "Desktop" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                SwitchRow {
                    objectName: "keepInDock"
                    ac: screen.ac
                    title: "Keep in Dock"
                    subtitle: "Velkin always stays in the menu bar"
                    value: screen.v.ui.keepInDock === true
                    help: "Shows Velkin in the Dock too, even when its window is closed. It is always in the menu bar."
                    onToggled: (wanted) => app.setUi({ keepInDock: wanted })
                }
            }

            SectionLabel { ac: screen.ac; text: "About" }
            SettingsGroup {
                width: parent.width; ac: screen.ac
                NavRow {
                    objectName: "licenses"
                    ac: screen.ac
                    title: "Open-source licenses"
                    help: "Velkin is built with open-source software. This lists each project and its license."
                    hasAction: true
                    onActivated: Nav.root.info(screen.ac, "Open-source licenses",
                                               "Velkin " + app.version + " is built with Qt (LGPL-3.0), nlohmann/json (MIT), OpenSSL (Apache-2.0), GnuTLS (LGPL-2.1), ngtcp2 and nghttp3 (MIT), nghttp2 (MIT), libsodium (ISC), yaml-cpp (MIT), Asio (BSL-1.0) and brotli (MIT).", "")
                }
            }
            Item { width: 1; height: 40 }
        }
    }

    Component {
        id: helperDialog
        VDialog {
            id: hd
            objectName: "helperDialog"
            text: "Full-device mode sends every app through Velkin. It needs a small helper that runs in the background. macOS will ask for your administrator password once. You can remove it here at any time."
            buttons: [{ text: "Install", value: "install", key: "installHelper" }, { text: "Cancel", value: "" }]
            Item { width: parent.width; height: 60; MarkBadge { ac: hd.ac; size: 56 } }
        }
    }
}
