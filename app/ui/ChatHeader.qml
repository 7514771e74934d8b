import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The chat view's header: who, their state, and the actions.
Rectangle {
    id: header
    property string conversationId
    property bool isGroup
    property var info
    property bool asPage
    signal back()
    implicitHeight: 64
    color: Theme.surface
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: header.asPage ? 4 : 16
        anchors.rightMargin: 12
        spacing: 12
        IconButton { visible: header.asPage; objectName: "backButton"; iconName: "arrow_back"; tip: "Quay lại"; onClicked: header.back() }
        Loader {
            sourceComponent: header.isGroup ? g : p
            Component { id: p; PeerAvatar { peerId: header.conversationId; name: header.info.name || ""; online: header.info.online ? 1 : 0; radius: 20; picture: Session.revision >= 0 ? Session.avatar(header.conversationId) : "" } }
            Component { id: g; GroupAvatar { groupId: header.conversationId; size: 20 } }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text { objectName: "headerName"; Layout.fillWidth: true; text: header.info.name || ""; color: Theme.ink; font.pixelSize: 16; font.weight: Font.Bold; elide: Text.ElideRight; maximumLineCount: 1 }
            Text { objectName: "headerStatus"; Layout.fillWidth: true; text: header.info.status || ""; color: Theme.mutedInk; font.pixelSize: 12; elide: Text.ElideRight; maximumLineCount: 1 }
        }
        Rectangle {
            objectName: "fingerprintChip"
            visible: !header.isGroup && header.width >= 560
            implicitHeight: 32
            implicitWidth: chipRow.implicitWidth + 20
            radius: 8
            color: "transparent"
            border.color: Theme.outlineVariant
            ToolTip.visible: chipArea.containsMouse
            ToolTip.delay: 600
            ToolTip.text: "Mã định danh. So khớp với mã hiển thị trên máy bên kia để chắc chắn đúng người."
            RowLayout {
                id: chipRow
                anchors.centerIn: parent
                spacing: 6
                Icon { name: "shield"; size: 16; color: Theme.primary }
                Text { text: header.info.fingerprint || ""; color: Theme.ink; font.pixelSize: 12; font.weight: Font.Medium }
            }
            MouseArea { id: chipArea; anchors.fill: parent; hoverEnabled: true }
        }
        IconButton {
            objectName: "membersButton"
            visible: header.isGroup
            iconName: "groups"
            tip: "Thành viên"
            onClicked: ApplicationWindow.window.showMembersDialog(header.conversationId)
        }
        IconButton {
            id: groupMenuButton
            objectName: "groupMenuButton"
            visible: header.isGroup && header.info.member === true
            iconName: "more_vert"
            tip: "Tùy chọn"
            onClicked: groupMenu.popup(groupMenuButton, groupMenuButton.width - groupMenu.width,
                                       groupMenuButton.height)
            AppMenu {
                id: groupMenu
                MenuItem {
                    text: "Đổi tên nhóm"
                    onTriggered: ApplicationWindow.window.promptText("Lưu", "Đổi tên nhóm", { initial: header.info.name || "" },
                        function (name) { if (name !== null) Session.renameGroup(header.conversationId, name) })
                }
                MenuItem {
                    text: "Rời nhóm"
                    onTriggered: ApplicationWindow.window.confirm("Rời nhóm",
                        "Bạn sẽ không nhận được tin nhắn mới của \"" + (header.info.name || "") + "\".",
                        "Rời nhóm", function (yes) { if (yes) Session.leaveGroup(header.conversationId) })
                }
            }
        }
        IconButton {
            objectName: "fingerprintButton"
            visible: !header.isGroup && header.width < 560
            iconName: "shield"
            tip: "Mã định danh"
            onClicked: fingerprintDialog.open()
        }
    }
    FingerprintDialog { id: fingerprintDialog; fingerprint: header.info.fingerprint || "" }
}
