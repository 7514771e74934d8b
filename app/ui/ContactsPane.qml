import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The "Danh bạ" tab: the people the node knows, online first.
Item {
    id: pane
    objectName: "contactsPane"
    property var home
    property string query
    ContactsModel { id: people; query: pane.query }

    ListView {
        id: view
        anchors.fill: parent
        visible: people.count > 0
        clip: true
        model: people
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        header: RowLayout {
            width: view.width
            height: 44
            SectionLabel {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                label: people.count + " người · " + people.onlineCount + " đang trực tuyến"
            }
            IconButton { iconName: "link"; tip: "Kết nối theo IP"; onClicked: pane.home.connectManually(); Layout.rightMargin: 8 }
        }
        delegate: ContactTile {
            width: view.width
            onClicked: pane.home.open(peerId, pane.home.wide)
        }
    }
    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        visible: people.count === 0
        spacing: 16
        Text {
            objectName: "contactsEmpty"
            Layout.fillWidth: true
            text: pane.query.length > 0 ? "Không có ai khớp \"" + pane.query + "\"."
                : "Chưa có ai trong danh bạ.\n\nTrong mạng cơ quan, đồng nghiệp tự hiện ra ở đây khi họ mở Velorin. Người ở mạng khác thì bạn phải có mã định danh của họ mới thêm được."
            color: Theme.mutedInk
            font.pixelSize: 13
            lineHeight: 1.35
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        FilledButton { filled: false; text: "Kết nối theo IP"; Layout.alignment: Qt.AlignHCenter; onClicked: pane.home.connectManually() }
    }
}
