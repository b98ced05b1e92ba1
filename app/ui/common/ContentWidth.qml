import QtQuick

// Centres its content and limits its width (520 for the tabs, 420 for sign-in pages).
Item {
    id: cw
    property real maxWidth: 520
    property real sidePadding: 20
    default property alias content: inner.data
    implicitHeight: inner.implicitHeight
    Column {
        id: inner
        width: Math.min(cw.maxWidth, cw.width - 2 * cw.sidePadding)
        x: (cw.width - width) / 2
    }
}
