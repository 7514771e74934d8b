import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// One person in the contacts pane.
AbstractButton {
    id: tile
    required property string peerId
    required property string name
    required property string status
    required property string fingerprint
    required property string avatar
    required property bool online
    required property bool pinned
    required property bool muted
    required property bool hidden
    implicitHeight: 64
    hoverEnabled: true
    leftPadding: 20
    rightPadding: 12
    topPadding: 0
    bottomPadding: 0
    background: Rectangle {
        x: 8
        width: tile.width - 16
        height: tile.height
        radius: 16
        color: tile.hovered ? Theme.surfaceContainerHigh : "transparent"
    }
    contentItem: RowLayout {
        spacing: 12
        PeerAvatar { peerId: tile.peerId; name: tile.name; online: tile.online ? 1 : 0; radius: 20; picture: tile.avatar }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 4
                Text { text: tile.name; color: Theme.ink; font.pixelSize: 15; font.weight: Font.Medium; elide: Text.ElideRight; Layout.maximumWidth: 200 }
                Icon { visible: tile.pinned; name: "push_pin"; size: 14; color: Theme.mutedInk }
                Icon { visible: tile.muted; name: "notifications_off"; size: 14; color: Theme.mutedInk }
            }
            Text { Layout.fillWidth: true; text: tile.status + " · " + tile.fingerprint; color: Theme.mutedInk; font.pixelSize: 12; elide: Text.ElideRight; maximumLineCount: 1 }
        }
        IconButton {
            id: menuButton
            iconName: "more_vert"
            tip: "Tùy chọn"
            onClicked: menu.popup(menuButton, menuButton.width - menu.width, menuButton.height)
            AppMenu {
                id: menu
                MenuItem { text: tile.pinned ? "Bỏ ghim" : "Ghim lên đầu"; onTriggered: Session.setPinned(tile.peerId, !tile.pinned) }
                MenuItem { text: tile.muted ? "Bật thông báo" : "Tắt thông báo"; onTriggered: Session.setMuted(tile.peerId, !tile.muted) }
                MenuItem { text: tile.hidden ? "Hiện lại trong danh sách" : "Ẩn khỏi danh sách"; onTriggered: Session.setHidden(tile.peerId, !tile.hidden) }
                MenuItem { text: "Chép mã định danh"; onTriggered: Session.copyText(tile.peerId) }
                MenuItem {
                    text: "Xóa khỏi danh bạ"
                    onTriggered: ApplicationWindow.window.confirm("Xóa khỏi danh bạ",
                        "Xóa \"" + tile.name + "\" và toàn bộ tin nhắn với người này khỏi máy của bạn. Máy bên kia vẫn giữ bản của họ.",
                        "Xóa", function (yes) { if (yes) Session.deleteConversation(tile.peerId) })
                }
            }
        }
    }
}
