import QtQuick
import Velkin

// A card: radius 18 in the surface colour (or a tint), a line border in dark
// palettes and a soft double shadow in light ones; optionally tappable.
Item {
    id: card
    property var ac: Palettes.light
    property color tint: ac.surface
    property real padding: 16
    property bool tappable: false
    signal tapped()
    default property alias content: inner.data
    implicitWidth: inner.implicitWidth + 2 * padding
    implicitHeight: inner.implicitHeight + 2 * padding

    Rectangle {
        visible: !card.ac.dark
        anchors.fill: face
        anchors.topMargin: 6; anchors.bottomMargin: -6
        anchors.leftMargin: 2; anchors.rightMargin: 2
        radius: 20
        color: "#0A000000"
    }
    Rectangle {
        visible: !card.ac.dark
        anchors.fill: face
        anchors.topMargin: 1; anchors.bottomMargin: -2
        radius: 19
        color: "#0D000000"
    }
    Rectangle {
        id: face
        anchors.fill: parent
        radius: 18
        color: card.tint
        border.width: card.ac.dark ? 1 : 0
        border.color: card.ac.line
    }
    MouseArea {
        anchors.fill: parent
        enabled: card.tappable
        cursorShape: card.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: card.tapped()
    }
    Column {
        id: inner
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 0
    }
}
