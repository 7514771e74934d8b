import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The fingerprint of a person, for narrow windows.
AppDialog {
    id: dialog
    objectName: "fingerprintDialog"
    property string fingerprint
    title: "Mã định danh"
    TextEdit {
        text: dialog.fingerprint
        readOnly: true
        selectByMouse: true
        color: Theme.ink
        font.pixelSize: 22
        font.weight: Font.DemiBold
        font.letterSpacing: 1
    }
    Text {
        Layout.fillWidth: true
        text: "So khớp mã này với mã hiển thị trên máy bên kia để chắc chắn đúng người."
        color: Theme.mutedInk
        wrapMode: Text.Wrap
        font.pixelSize: 14
    }
    actions: [ FilledButton { text: "Đóng"; onClicked: dialog.close() } ]
}
