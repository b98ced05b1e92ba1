import QtQuick
import Velkin

// A section heading in the muted colour.
Text {
    property var ac: Palettes.light
    color: ac.muted
    font.pixelSize: Palettes.smallTitle
    font.weight: Font.DemiBold
    topPadding: 22
    bottomPadding: 8
    leftPadding: 4
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
