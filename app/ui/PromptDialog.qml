import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// promptText: one line of text; `answered(text)` with the trimmed text, or
// `cancelled()`. A blank answer keeps the dialog open with an error naming the button.
AppDialog {
    id: dialog
    objectName: "promptDialog"
    property string confirmLabel
    property string hint
    property string initial
    property string message
    property string error
    property bool done: false
    signal answered(string text)
    signal cancelled()
    function confirm() {
        const trimmed = field.text.trim()
        if (trimmed.length === 0) {
            error = "Chưa nhập gì. Hãy gõ nội dung rồi bấm \"" + confirmLabel + "\"."
            return
        }
        done = true
        close()
        answered(trimmed)
    }
    onAboutToShow: { done = false; error = ""; field.text = initial }
    onOpened: field.forceActiveFocus()
    onClosed: if (!done) cancelled()
    Text {
        visible: dialog.message.length > 0
        Layout.fillWidth: true
        text: dialog.message
        color: Theme.mutedInk
        wrapMode: Text.Wrap
        font.pixelSize: 14
        lineHeight: 1.35
    }
    TextField {
        id: field
        objectName: "promptField"
        Layout.fillWidth: true
        placeholderText: dialog.hint
        maximumLength: 60
        color: Theme.ink
        font.pixelSize: 15
        onTextEdited: dialog.error = ""
        onAccepted: dialog.confirm()
    }
    Text {
        objectName: "promptError"
        visible: dialog.error.length > 0
        Layout.fillWidth: true
        text: dialog.error
        color: Theme.danger
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    actions: [
        FilledButton { text: "Hủy"; filled: false; onClicked: dialog.close() },
        FilledButton { objectName: "promptConfirm"; text: dialog.confirmLabel; onClicked: dialog.confirm() }
    ]
}
