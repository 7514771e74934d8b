import QtQuick
import Velorin
import QtQuick.Layouts

// A thin line, the day, a thin line.
Item {
    property string label
    implicitHeight: 40
    RowLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 760)
        spacing: 12
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.hairline }
        Text { text: label; color: Theme.mutedInk; font.pixelSize: 12; font.weight: Font.Medium }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.hairline }
    }
}
