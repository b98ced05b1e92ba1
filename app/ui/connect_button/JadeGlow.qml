import QtQuick
import QtQuick.Shapes
import Velkin

// The glow behind the connect button (hero palette only): a radial gradient 1.9
// times the button's size whose strength swells once when the button lights up.
Item {
    id: glow
    property var ac: Palettes.hero
    property real size: 180
    property bool lit: false
    property bool reduceMotion: app.reduceMotion
    property real swell: lit ? 1 : 0
    property real swellEased: lit ? 1 : 0
    visible: ac.hero
    width: size * 1.9
    height: size * 1.9
    readonly property real strength: 0.12 + 0.22 * swellEased + (swell < 1 ? 0.16 * Math.sin(Math.PI * swell) : 0)
    opacity: strength
    Accessible.ignored: true

    onLitChanged: {
        flare.stop()
        if (lit && !reduceMotion) {
            swell = 0
            swellEased = 0
            flare.start()
        } else {
            swell = lit ? 1 : 0
            swellEased = lit ? 1 : 0
        }
    }
    ParallelAnimation {
        id: flare
        NumberAnimation { target: glow; property: "swell"; from: 0; to: 1; duration: 2400 }
        NumberAnimation {
            target: glow; property: "swellEased"; from: 0; to: 1; duration: 2400
            easing.type: Easing.BezierSpline
            easing.bezierCurve: [0.2, 0.8, 0.2, 1.0, 1, 1]
        }
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: glow.width / 2; centerY: glow.height / 2
                centerRadius: glow.width / 2
                focalX: centerX; focalY: centerY
                GradientStop { position: 0.0; color: glow.ac.glow }
                GradientStop { position: 0.25; color: glow.ac.glow }
                GradientStop { position: 0.55; color: Qt.rgba(0.247, 0.839, 0.651, 0.35) }
                GradientStop { position: 1.0; color: Qt.rgba(0.247, 0.839, 0.651, 0.0) }
            }
            PathAngleArc {
                centerX: glow.width / 2; centerY: glow.height / 2
                radiusX: glow.width / 2; radiusY: glow.height / 2
                startAngle: 0; sweepAngle: 360
            }
        }
    }
}
