import QtQuick
import Velorin
import QtQuick.Layouts

// The panel beside the sidebar when no conversation is open.
Rectangle {
    id: panel
    objectName: "emptyChat"
    color: Theme.canvas
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 48)
        spacing: 12
        Icon { name: "lan"; size: 64; color: Theme.primary; Layout.alignment: Qt.AlignHCenter }
        Text { text: "Velorin"; color: Theme.ink; font.pixelSize: 26; font.weight: Font.Bold; Layout.alignment: Qt.AlignHCenter }
        Text {
            Layout.fillWidth: true
            text: "Nhắn tin, chat nhóm và gửi file trong mạng nội bộ, không cần Internet, không qua máy chủ."
            color: Theme.mutedInk
            font.pixelSize: 14
            lineHeight: 1.35
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        TextEdit {
            visible: Session.localAddresses.length > 0
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            horizontalAlignment: TextEdit.AlignHCenter
            color: Theme.mutedInk
            font.pixelSize: 13
            text: "Địa chỉ máy này: " + Session.localAddresses.map(function (a) { return a + ":" + Session.port }).join("  ·  ")
        }
    }
}
