import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// Shown above the messages of a person who is neither a contact nor in a shared group.
Rectangle {
    id: banner
    objectName: "strangerBanner"
    property string fingerprint
    property string peerId
    property string name
    property bool narrow: false
    implicitHeight: layout.implicitHeight + 24
    color: Theme.tertiaryContainer
    GridLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 12
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        columns: banner.narrow ? 2 : 3
        columnSpacing: 12
        rowSpacing: 6
        Icon { name: "help_outline"; size: 20; color: Theme.onTertiaryContainer; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text { text: "Người lạ · " + banner.fingerprint; color: Theme.onTertiaryContainer; font.pixelSize: 14; font.weight: Font.Bold }
            Text {
                Layout.fillWidth: true
                text: "Người này chưa có trong danh bạ của bạn. Hãy đối chiếu mã trên với mã họ đọc cho bạn trước khi trao đổi việc."
                color: Theme.onTertiaryContainer
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        Item { visible: banner.narrow; Layout.preferredWidth: 1 }
        FilledButton {
            objectName: "blockButton"
            Layout.alignment: banner.narrow ? Qt.AlignRight : Qt.AlignVCenter
            filled: false
            tint: Theme.error
            text: "Chặn"
            onClicked: ApplicationWindow.window.confirm("Chặn người này",
                "\"" + banner.name + "\" sẽ không nhắn tin hay gọi cho bạn được nữa. Bạn bỏ chặn lại được bất cứ lúc nào trong Cài đặt, mục Riêng tư.",
                "Chặn", function (yes) { if (yes) Session.block(banner.peerId) })
        }
    }
}
