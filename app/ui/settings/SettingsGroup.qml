import QtQuick
import Velkin

// A card of rows, one under the other, separated by thin dividers indented 16 pixels.
VelkinCard {
    id: group
    padding: 0
    default property alias rows: list.data
    Column {
        id: list
        width: parent.width
        onChildrenChanged: group.relayDividers()
    }
    function relayDividers() {
        var first = true
        for (var i = 0; i < list.children.length; ++i) {
            var row = list.children[i]
            if (row.divider === undefined) continue
            row.divider = !first && row.visible
            if (row.visible) first = false
        }
    }
    Component.onCompleted: relayDividers()
}
