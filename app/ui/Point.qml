import QtQuick
import Velorin
import QtQuick.Layouts

// An icon beside a heading and a short text (the welcome dialog's points).
RowLayout {
    property string icon
    property string heading
    property string text
    spacing: 14
    Icon { name: parent.icon; size: 20; color: Theme.primary; Layout.alignment: Qt.AlignTop; Layout.topMargin: 2 }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text { text: heading; color: Theme.ink; font.pixelSize: 15; font.weight: Font.DemiBold; Layout.fillWidth: true; wrapMode: Text.Wrap }
        Text { text: parent.parent.text; color: Theme.mutedInk; font.pixelSize: 13; lineHeight: 1.35; Layout.fillWidth: true; wrapMode: Text.Wrap }
    }
}
