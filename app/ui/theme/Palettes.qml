pragma Singleton
import QtQuick

// The three palettes and the type scale every screen uses.
QtObject {
    readonly property var light: ({
        accent: "#1F6F5C", onAccent: "#FFFFFF", accentSoft: "#DCECE6", background: "#EEF3F1",
        surface: "#FFFFFF", text: "#13231F", muted: "#56665F", warn: "#9A5F08", warnSoft: "#F8EAD2",
        danger: "#A63A2A", line: "#D5E0DC", glow: "#3FD6A6", dark: false, hero: false
    })
    readonly property var dark: ({
        accent: "#4FB89A", onAccent: "#06251D", accentSoft: "#18332B", background: "#0D1614",
        surface: "#14211E", text: "#E4EDEA", muted: "#9DB0A9", warn: "#E3A33B", warnSoft: "#33270F",
        danger: "#EF8A78", line: "#24352F", glow: "#3FD6A6", dark: true, hero: false
    })
    readonly property var hero: ({
        accent: "#4FB89A", onAccent: "#06251D", accentSoft: "#123029", background: "#06120F",
        surface: "#0B1D18", text: "#E6F1ED", muted: "#97AEA6", warn: "#E3A33B", warnSoft: "#33270F",
        danger: "#EF8A78", line: "#1AFFFFFF", glow: "#3FD6A6", dark: true, hero: true
    })

    // The hero palette when asked (always dark), otherwise light or dark by brightness.
    function velkinTheme(isDark, isHero) {
        return isHero ? hero : (isDark ? dark : light)
    }

    readonly property string family: "Inter"
    readonly property string mono: Qt.platform.os === "osx" ? "Menlo" : "DejaVu Sans Mono"
    // Type scale.
    readonly property int pageTitle: 24
    readonly property int largeTitle: 22
    readonly property int sectionTitle: 16
    readonly property int smallTitle: 13
    readonly property int body: 16
    readonly property int bodyMedium: 15
    readonly property int bodySmall: 13
    readonly property int button: 15
}
