import QtQuick
import Velorin
import QtQuick.Controls

// A round icon button with a tooltip; its surfaces are drawn here, not by the style.
AbstractButton {
    id: button
    property string iconName
    property string tip
    property color iconColor: Theme.onSurfaceVariant
    property color fill: "transparent"
    property int iconSize: 20
    implicitWidth: 36
    implicitHeight: 36
    hoverEnabled: true
    focusPolicy: Qt.NoFocus
    Accessible.name: tip
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.delay: 600
    ToolTip.text: tip
    background: Rectangle {
        radius: width / 2
        color: button.fill
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Theme.onSurface
            opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
        }
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: button.iconName
            size: button.iconSize
            color: button.enabled ? button.iconColor : Theme.outline
        }
    }
}
