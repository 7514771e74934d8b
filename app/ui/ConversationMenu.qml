import QtQuick
import Velorin
import QtQuick.Controls

// The context menu of a conversation tile.
AppMenu {
    id: menu
    objectName: "conversationMenu"
    property var home
    property string conversationId
    readonly property bool pinned: conversationId.length > 0 && Session.revision >= 0 && Session.isPinned(conversationId)
    readonly property bool muted: conversationId.length > 0 && Session.revision >= 0 && Session.isMuted(conversationId)
    MenuItem { objectName: "pinItem"; text: menu.pinned ? "Bỏ ghim" : "Ghim lên đầu"; onTriggered: Session.setPinned(menu.conversationId, !menu.pinned) }
    MenuItem { objectName: "muteItem"; text: menu.muted ? "Bật thông báo" : "Tắt thông báo"; onTriggered: Session.setMuted(menu.conversationId, !menu.muted) }
    MenuItem { objectName: "unreadItem"; text: "Đánh dấu chưa đọc"; onTriggered: home.markUnread(menu.conversationId) }
    MenuItem { objectName: "exportItem"; text: "Xuất lịch sử ra file…"; onTriggered: home.exportConversation(menu.conversationId) }
    MenuItem { objectName: "deleteItem"; text: "Xóa cuộc trò chuyện"; onTriggered: home.deleteConversation(menu.conversationId) }
}
