import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// confirm: a yes/no question; `answered(true)` only for the confirm button.
AppDialog {
    id: dialog
    objectName: "confirmDialog"
    property string message
    property string confirmLabel
    property bool confirmed: false
    signal answered(bool yes)
    onOpened: confirmed = false
    onClosed: answered(confirmed)
    Text {
        Layout.fillWidth: true
        text: dialog.message
        color: Theme.ink
        wrapMode: Text.Wrap
        lineHeight: 1.35
        font.pixelSize: 14
    }
    actions: [
        FilledButton { text: "Hủy"; filled: false; onClicked: { dialog.confirmed = false; dialog.close() } },
        FilledButton { objectName: "confirmButton"; text: dialog.confirmLabel; onClicked: { dialog.confirmed = true; dialog.close() } }
    ]
}
