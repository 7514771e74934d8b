import QtQuick
import Velorin
import QtQuick.Controls

// A call summary or a group event, centred and muted.
Item {
    property alias text: label.text
    property string tip
    implicitHeight: label.implicitHeight + 16
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 760)
        color: Theme.mutedInk
        font.pixelSize: 12
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        ToolTip.visible: area.containsMouse
        ToolTip.text: parent.tip
        ToolTip.delay: 600
        MouseArea { id: area; anchors.fill: parent; hoverEnabled: true }
    }
}
