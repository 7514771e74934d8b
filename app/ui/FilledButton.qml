import QtQuick
import Velorin
import QtQuick.Controls

// A filled (emphasised) or text button drawn from the theme's colours.
AbstractButton {
    id: button
    property bool filled: true
    property color tint: Theme.primary
    property color ink: filled ? Theme.onPrimary : tint
    implicitHeight: 36
    implicitWidth: Math.max(64, label.implicitWidth + 32)
    hoverEnabled: true
    Accessible.name: text
    background: Rectangle {
        radius: height / 2
        color: button.filled ? (button.enabled ? button.tint : Theme.onSurface) : "transparent"
        opacity: button.filled && !button.enabled ? 0.12 : 1
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: button.filled ? Theme.onPrimary : button.tint
            opacity: button.pressed ? 0.14 : button.hovered ? 0.08 : 0
        }
    }
    contentItem: Text {
        id: label
        text: button.text
        color: button.enabled ? button.ink : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
        font.pixelSize: 14
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
