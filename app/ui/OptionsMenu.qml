import QtQuick
import Velorin
import QtQuick.Controls

// The sidebar's options menu.
AppMenu {
    id: menu
    objectName: "optionsMenu"
    property var home
    MenuItem { text: "Tên và ảnh đại diện…"; onTriggered: home.profileMenu() }
    MenuItem { objectName: "createGroupItem"; text: "Tạo nhóm…"; onTriggered: home.createGroup() }
    MenuItem { text: "Kết nối theo IP…"; onTriggered: home.connectManually() }
    MenuItem { text: "Làm mới kết nối mạng"; onTriggered: Session.refreshNetwork() }
    MenuItem { text: "Chép địa chỉ máy này"; onTriggered: Session.copyAddresses() }
    MenuItem { text: "Mở thư mục nhận file"; onTriggered: Session.openReceivedFolder() }
}
