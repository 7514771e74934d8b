import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// profileMenu: rename, choose or change the picture, remove it.
AppDialog {
    id: dialog
    objectName: "profileDialog"
    title: Session.ownName
    preferredWidth: 360
    signal renameChosen()
    signal pictureChosen()
    component Option: ItemDelegate {
        property string iconName
        Layout.fillWidth: true
        implicitHeight: 48
        background: Rectangle { radius: 12; color: parent.hovered ? Theme.surfaceContainerHighest : "transparent" }
        contentItem: RowLayout {
            spacing: 14
            Icon { name: iconName; size: 20; color: Theme.primary }
            Text { text: parent.parent.text; color: Theme.ink; font.pixelSize: 15; Layout.fillWidth: true }
        }
    }
    Option { iconName: "badge"; text: "Đổi tên hiển thị"; onClicked: { dialog.close(); dialog.renameChosen() } }
    Option {
        iconName: "photo_camera"
        text: Session.ownAvatar.length > 0 ? "Đổi ảnh đại diện" : "Chọn ảnh đại diện"
        onClicked: { dialog.close(); dialog.pictureChosen() }
    }
    Option {
        visible: Session.ownAvatar.length > 0
        iconName: "delete"
        text: "Bỏ ảnh đại diện"
        onClicked: { dialog.close(); Session.removeAvatar() }
    }
}
