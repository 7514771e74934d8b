import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// A collapsed "Chi tiết kỹ thuật" section with the selectable error text and a button
// that copies it.
ColumnLayout {
    id: details
    property string text
    property bool expanded: false
    signal copied()
    spacing: 8
    AbstractButton {
        Layout.fillWidth: true
        implicitHeight: 36
        onClicked: details.expanded = !details.expanded
        contentItem: RowLayout {
            spacing: 6
            Icon { name: "error_outline"; size: 18; color: Theme.mutedInk }
            Text { text: "Chi tiết kỹ thuật"; color: Theme.mutedInk; font.pixelSize: 13; font.weight: Font.DemiBold; Layout.fillWidth: true }
            Text { text: details.expanded ? "▴" : "▾"; color: Theme.mutedInk; font.pixelSize: 13 }
        }
    }
    Rectangle {
        visible: details.expanded
        Layout.fillWidth: true
        implicitHeight: errorText.implicitHeight + 24
        radius: 8
        color: Theme.surfaceContainer
        border.color: Theme.hairline
        TextEdit {
            id: errorText
            anchors.fill: parent
            anchors.margins: 12
            text: details.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: Theme.ink
            font.family: "monospace"
            font.pixelSize: 12
        }
    }
    FilledButton {
        visible: details.expanded
        filled: false
        text: "Chép chi tiết"
        onClicked: { Session.copyText(details.text); details.copied() }
    }
}
