import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The "Trò chuyện" tab: conversation tiles filtered by the search, then message hits.
Item {
    id: list
    objectName: "conversationList"
    property var home
    property string query
    readonly property bool searching: query.trim().length > 0

    ConversationListModel { id: conversations; query: list.query }
    SearchHitsModel { id: hits; query: list.query }

    function emptyListMessage() {
        if (!home.graceOver)
            return "Đang dò tìm máy khác trong mạng LAN…\n\n" +
                "Mở Velorin trên máy khác cùng mạng, hoặc dùng \"Kết nối theo IP\".\n\n" +
                "Người ngồi ở mạng khác sẽ không tự hiện ra: bấm … → \"Thêm người\" rồi dán mã định danh của họ."
        if (Session.heardOwnAnnouncements)
            return "Chưa có máy nào khác trong mạng đang mở Velorin.\n\n" +
                "Máy này vẫn phát tín hiệu bình thường, nên chỉ cần mở Velorin trên một máy khác cùng mạng là hai bên thấy nhau. Nếu máy kia đã mở mà vẫn không thấy, dùng \"Kết nối theo IP\".\n\n" +
                "Người ngồi ở mạng khác sẽ không tự hiện ra: bấm … → \"Thêm người\" rồi dán mã định danh của họ."
        return "Sau 30 giây vẫn chưa thấy máy nào trong mạng, và máy này cũng không nhận lại được tín hiệu của chính mình.\n\n" +
            "Thường là do tường lửa của Windows đang chặn Velorin, hoặc mạng cơ quan đang bị Windows xếp là \"Công cộng\" (Public).\n\n" +
            "Cách xử lý:\n" +
            "1. Mở Settings → Network & Internet, chọn mạng đang dùng, đặt thành \"Private\" (Riêng tư).\n" +
            "2. Mở Windows Defender Firewall → \"Allow an app through firewall\", tìm Velorin và tích cả hai cột Private và Public.\n" +
            "3. Bấm nút … ở góc trên bên phải rồi chọn \"Làm mới kết nối mạng\".\n\n" +
            "Nếu cơ quan chặn hẳn việc dò tìm, dùng \"Kết nối theo IP\" với địa chỉ lấy từ máy bên kia."
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SectionLabel {
            objectName: "sectionLabel"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 6
            label: list.searching ? "Người và nhóm · " + conversations.count
                                  : "Đang trực tuyến · " + Session.onlineCount
        }
        ListView {
            id: view
            objectName: "conversationView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: conversations.count > 0 || hits.count > 0
            clip: true
            model: conversations
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: ConversationTile {
                width: view.width
                selected: list.home.wide && conversationId === list.home.selectedConversation
                onClicked: list.home.open(conversationId, list.home.wide)
                onMenuRequested: function (x, y) {
                    menu.conversationId = conversationId
                    menu.popup()
                }
            }
            footer: Column {
                width: view.width
                visible: hits.count > 0
                SectionLabel {
                    x: 16
                    topPadding: 12
                    bottomPadding: 6
                    width: parent.width - 32
                    label: "Tin nhắn · " + hits.count
                }
                Repeater {
                    model: hits
                    delegate: HitTile {
                        width: view.width
                        onClicked: list.home.open(conversationId, list.home.wide)
                    }
                }
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !view.visible
            contentWidth: availableWidth
            Text {
                objectName: "emptyText"
                width: parent.width
                padding: 20
                text: Session.hasConversations ? "Không tìm thấy gì khớp \"" + list.query + "\"." : list.emptyListMessage()
                color: Theme.mutedInk
                font.pixelSize: 13
                lineHeight: 1.35
                wrapMode: Text.Wrap
                horizontalAlignment: Session.hasConversations ? Text.AlignHCenter : Text.AlignLeft
            }
        }
    }

    ConversationMenu { id: menu; home: list.home }
}
