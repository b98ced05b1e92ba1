import QtQuick
import Velkin

// The brand mark in the accent colour; hidden from screen readers.
VelkinIcon {
    property var ac: Palettes.light
    property real size: 24
    name: "mark"
    color: ac.accent
    width: size
    height: size
    Accessible.ignored: true
}
