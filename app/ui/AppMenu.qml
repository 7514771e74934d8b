import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Controls.Material

// A menu drawn from the theme's colours: the style's own background is drawn only through
// a shadow shader, which the software renderer does not run, so it would vanish there.
Menu {
    Material.elevation: 0
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 40
        radius: 8
        color: Theme.surfaceContainerHigh
        border.color: Theme.bubbleBorder
        border.width: 1
    }
}
