import QtQuick
import QtQuick.Controls
import Velkin

// The location tab: automatic choice, a city, or (advanced) one server.
Item {
    id: screen
    objectName: "locationsScreen"
    property var ac: Palettes.light
    signal picked()
    readonly property var v: app.v
    readonly property string pinnedLocation: typeof v.settings.pinnedLocation === "string" ? v.settings.pinnedLocation : ""
    readonly property string pinnedServer: typeof v.settings.pinnedServer === "string" ? v.settings.pinnedServer : ""
    readonly property bool auto: pinnedLocation === "" && pinnedServer === ""

    function pick(location, serverId) {
        app.select(location, serverId)
        screen.picked()
    }

    Rectangle { anchors.fill: parent; color: screen.ac.background }
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: page.implicitHeight + 32
        ScrollBar.vertical: ScrollBar {}
        ContentWidth {
            id: page
            width: flick.width
            Item {
                width: parent.width
                height: 64
                Text {
                    text: "Location"
                    color: screen.ac.text
                    font.pixelSize: Palettes.pageTitle
                    font.weight: Font.DemiBold
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                VButton {
                    objectName: "testAll"
                    visible: screen.v.advanced
                    ac: screen.ac
                    kind: "text"
                    text: screen.v.status.testing ? "Testing…" : "Test all"
                    enabled: !screen.v.status.testing
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: app.testNow()
                }
            }
            VelkinCard {
                width: parent.width
                ac: screen.ac
                padding: 0
                PickRow {
                    objectName: "pick:auto"
                    ac: screen.ac
                    divider: false
                    title: "Auto · Fastest"
                    subtitle: screen.auto && screen.v.realState === "connected" && screen.v.status.location !== ""
                              ? "Now using " + screen.v.status.location : "Velkin picks the fastest route for you"
                    chosen: screen.auto
                    leading: VelkinIcon { width: 24; height: 24; y: 4; name: "bolt"; color: screen.ac.accent }
                    onTapped: screen.pick("", "")
                }
            }
            SectionLabel { ac: screen.ac; text: "Cities"; visible: screen.v.account.locations.length > 0 }
            VelkinCard {
                visible: screen.v.account.locations.length > 0
                width: parent.width
                ac: screen.ac
                padding: 0
                Repeater {
                    model: screen.v.account.locations
                    PickRow {
                        objectName: "pick:location:" + modelData
                        ac: screen.ac
                        divider: index > 0
                        title: modelData
                        chosen: screen.pinnedServer === "" && screen.pinnedLocation === modelData
                        readonly property string flag: app.flagFor(modelData)
                        readonly property real best: { screen.v; return app.bestDelay(modelData) }
                        leading: [
                            Text { visible: flag !== ""; text: flag; font.pixelSize: 20; y: 2 },
                            VelkinIcon { visible: flag === ""; width: 22; height: 22; y: 5; name: "globe"; color: screen.ac.muted }
                        ]
                        trailing: [
                            Text {
                                visible: screen.v.advanced
                                text: best > 0 ? best + " ms" : "—"
                                color: screen.ac.muted
                                font.pixelSize: Palettes.bodySmall
                                font.family: Palettes.mono
                            },
                            SignalBars { visible: !screen.v.advanced; ac: screen.ac; delayMs: best }
                        ]
                        onTapped: screen.pick(modelData, "")
                    }
                }
            }
            SectionLabel { ac: screen.ac; text: "Servers"; visible: screen.v.advanced && screen.v.account.servers.length > 0 }
            VelkinCard {
                visible: screen.v.advanced && screen.v.account.servers.length > 0
                width: parent.width
                ac: screen.ac
                padding: 0
                Repeater {
                    model: screen.v.advanced ? screen.v.account.servers : []
                    PickRow {
                        objectName: "pick:server:" + modelData.id
                        ac: screen.ac
                        divider: index > 0
                        title: modelData.name
                        subtitle: modelData.protocol === "hysteria2" ? "Hysteria 2 · Fast" : "VLESS Reality · Compatible"
                        chosen: screen.pinnedServer === modelData.id
                        readonly property string flag: app.flagFor(modelData.location)
                        leading: [
                            Text { visible: flag !== ""; text: flag; font.pixelSize: 20; y: 2 },
                            VelkinIcon { visible: flag === ""; width: 22; height: 22; y: 5; name: "globe"; color: screen.ac.muted }
                        ]
                        trailing: Text {
                            text: modelData.delayMs > 0 ? modelData.delayMs + " ms" : modelData.delayMs < 0 ? "timeout" : "—"
                            color: modelData.delayMs < 0 ? screen.ac.danger : screen.ac.muted
                            font.pixelSize: Palettes.bodySmall
                            font.family: Palettes.mono
                        }
                        onTapped: screen.pick("", modelData.id)
                    }
                }
            }
        }
    }
}
