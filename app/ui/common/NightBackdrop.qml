import QtQuick
import Velkin

// Behind a page: in the hero palette a gradient from background to surface, else the background colour.
Rectangle {
    property var ac: Palettes.light
    color: ac.background
    gradient: ac.hero ? night : null
    Gradient {
        id: night
        GradientStop { position: 0.0; color: ac.background }
        GradientStop { position: 1.0; color: ac.surface }
    }
}
