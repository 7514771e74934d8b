import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The main screen: the sidebar and, when the window is at least 720 pixels wide, the open
// conversation beside it; narrower, a conversation opens as a page of its own.
Item {
    id: page
    objectName: "homePage"
    readonly property bool wide: width >= 720
    property string selectedConversation: ""
    property bool graceOver: false
    property alias searchQuery: sidebar.searchQuery

    function open(id, isWide) {
        Session.markRead(id)
        if (isWide) {
            selectedConversation = id
        } else {
            stack.pop(null)
            stack.push(chatPage, { conversationId: id })
        }
    }
    function clearSearch() { sidebar.clearSearch() }
    function profileMenu() { profileDialog.open() }
    function rename() {
        ApplicationWindow.window.promptText("Lưu", "Tên hiển thị",
            { initial: Session.ownName, hint: "Ví dụ: Nguyễn Văn A - Phòng KT" },
            function (name) { if (name !== null) Session.rename(name) })
    }
    function connectManually() {
        ApplicationWindow.window.promptText("Kết nối", "Kết nối theo địa chỉ IP",
            { message: "Dùng khi mạng chặn tự dò tìm. Nhập địa chỉ hiển thị trên máy bên kia.",
              hint: "192.168.1.20:52000" },
            function (text) { if (text !== null) Session.connectManually(text) })
    }
    function createGroup() {
        ApplicationWindow.window.showCreateGroupDialog(function (result) {
            if (result !== null && result.ids.length > 0)
                Session.createGroup(result.name, result.ids)
        })
    }
    function markUnread(id) {
        // The open chat view goes first, so that it does not mark the conversation read
        // again on the change this causes.
        if (selectedConversation === id)
            selectedConversation = ""
        Session.markUnread(id)
    }
    function exportConversation(id) {
        exportDialog.conversationId = id
        exportDialog.currentFile = "file:///" + Session.exportName(id)
        exportDialog.selectedFile = exportDialog.currentFile
        exportDialog.open()
    }
    function deleteConversation(id) {
        if (!Session.mayDelete(id))
            return
        ApplicationWindow.window.confirm("Xóa cuộc trò chuyện",
            "Toàn bộ tin nhắn với \"" + Session.title(id) + "\" sẽ bị xóa khỏi máy này. Máy bên kia vẫn giữ bản của họ.",
            "Xóa", function (yes) {
                if (!yes) return
                Session.deleteConversation(id)
                if (page.selectedConversation === id) page.selectedConversation = ""
            })
    }

    Component.onCompleted: {
        Session.loadAddresses()
        if (!Session.onboarded)
            Qt.callLater(function () { welcome.open() })
    }
    Timer { interval: 30000; running: true; onTriggered: page.graceOver = true }
    Connections {
        target: Shell
        function onOpenRequest(id) { page.open(id, page.wide) }
    }
    Connections {
        target: Session
        function onConversationReady(id) { page.open(id, page.wide) }
    }

    Shortcut { sequence: "Ctrl+F"; onActivated: sidebar.focusSearch() }
    Shortcut { sequence: "Ctrl+G"; onActivated: page.createGroup() }
    Shortcut { sequence: "Esc"; onActivated: page.clearSearch() }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: homeLayout
    }

    Component {
        id: chatPage
        ChatView { asPage: true; onBack: stack.pop() }
    }

    Item {
        id: homeLayout
        Sidebar {
            id: sidebar
            home: page
            width: page.wide ? 320 : parent.width
            height: parent.height
        }
        Rectangle {
            visible: page.wide
            x: 320
            width: 1
            height: parent.height
            color: Theme.hairline
        }
        Item {
            visible: page.wide
            x: 321
            width: parent.width - 321
            height: parent.height
            Loader {
                anchors.fill: parent
                active: page.wide && page.selectedConversation.length > 0
                sourceComponent: ChatView { conversationId: page.selectedConversation; asPage: false }
            }
            EmptyChat {
                anchors.fill: parent
                visible: page.selectedConversation.length === 0
            }
        }
    }

    WelcomeDialog {
        id: welcome
        onAnswered: function (yes) {
            if (yes) page.profileMenu()
            Session.setOnboardedIfNamed()
        }
    }
    ProfileDialog {
        id: profileDialog
        onRenameChosen: page.rename()
        onPictureChosen: avatarDialog.open()
    }
    FileDialog {
        id: avatarDialog
        title: "Ảnh"
        nameFilters: ["Ảnh (*.png *.jpg *.jpeg *.webp *.bmp *.gif)"]
        onAccepted: Session.pickAvatar(selectedFile)
    }
    FileDialog {
        id: exportDialog
        property string conversationId
        fileMode: FileDialog.SaveFile
        nameFilters: ["*.txt"]
        onAccepted: Session.exportConversation(conversationId, selectedFile)
    }
}
