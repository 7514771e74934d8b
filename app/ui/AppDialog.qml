import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The frame every dialog shares: modal, centred, drawn from the theme; Esc and a click
// outside cancel.
Dialog {
    id: dialog
    property int preferredWidth: 420
    default property alias body: content.data
    property alias actions: actionRow.data
    parent: Overlay.overlay
    modal: true
    anchors.centerIn: parent
    width: Math.min(preferredWidth, (parent ? parent.width : 500) - 80)
    padding: 24
    topPadding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    background: Rectangle {
        radius: 28
        color: Theme.surfaceContainerHigh
        border.color: Theme.bubbleBorder
        border.width: 1
    }
    header: Text {
        text: dialog.title
        visible: text.length > 0
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        color: Theme.ink
        font.pixelSize: 20
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    contentItem: ColumnLayout {
        spacing: 16
        ColumnLayout {
            id: content
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
        }
        RowLayout {
            id: actionRow
            Layout.alignment: Qt.AlignRight
            spacing: 8
        }
    }
}
