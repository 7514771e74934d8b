import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The first-run welcome; it cannot be dismissed from outside.
AppDialog {
    id: dialog
    objectName: "welcomeDialog"
    title: "Chào mừng đến Velorin"
    preferredWidth: 460
    closePolicy: Popup.NoAutoClose
    signal answered(bool yes)
    Point { Layout.fillWidth: true; icon: "wifi_tethering"; heading: "Không cần máy chủ"; text: "Các máy trong cùng mạng cơ quan tự tìm thấy nhau và nói chuyện thẳng với nhau." }
    Point { Layout.fillWidth: true; icon: "lock"; heading: "Tin nhắn được mã hóa"; text: "Mỗi máy có một mã định danh riêng. So mã với người kia để chắc chắn đúng người." }
    Point { Layout.fillWidth: true; icon: "badge"; heading: "Đặt tên cho dễ nhận ra"; text: "Đồng nghiệp sẽ thấy tên và ảnh đại diện của bạn." }
    actions: [
        FilledButton { objectName: "laterButton"; text: "Để sau"; filled: false; onClicked: { dialog.close(); dialog.answered(false) } },
        FilledButton { text: "Đặt tên và ảnh"; onClicked: { dialog.close(); dialog.answered(true) } }
    ]
}
