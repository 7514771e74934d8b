import QtQuick
import Velorin
import QtQuick.Controls

// The messages of one conversation, newest at the bottom; older ones page in by 300.
Rectangle {
    id: root
    objectName: "messageList"
    property string conversationId
    readonly property alias model: messages
    readonly property alias view: list
    property bool showJump: false
    color: Theme.canvas

    MessageListModel { id: messages; conversationId: root.conversationId }

    Text {
        anchors.centerIn: parent
        visible: messages.count === 0
        text: "Chưa có tin nhắn. Gửi lời chào để bắt đầu."
        color: Theme.mutedInk
        font.pixelSize: 14
    }

    ListView {
        id: list
        objectName: "messageView"
        anchors.fill: parent
        model: messages
        verticalLayoutDirection: ListView.BottomToTop
        clip: true
        reuseItems: true
        cacheBuffer: 600
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        bottomMargin: 8
        topMargin: 8
        // Rows are newest first; the footer sits at the top of the view.
        footer: Item {
            width: list.width
            height: messages.hidden > 0 ? 56 : 0
            FilledButton {
                objectName: "moreButton"
                anchors.centerIn: parent
                visible: messages.hidden > 0
                filled: false
                text: "Xem thêm tin cũ (" + messages.hidden + " tin)"
                onClicked: messages.showMore()
            }
        }
        delegate: Loader {
            id: rowLoader
            required property var model
            required property int index
            width: list.width
            sourceComponent: model.kind === "day" ? dayRow : model.kind === "notice" ? noticeRow : messageRow
            Component { id: dayRow; DaySeparator { width: rowLoader.width; label: rowLoader.model.dayLabel } }
            Component { id: noticeRow; Notice { width: rowLoader.width; text: rowLoader.model.text; tip: rowLoader.model.fullTime } }
            Component { id: messageRow; MessageRunItem { width: rowLoader.width; row: rowLoader.model; conversationId: root.conversationId } }
        }
        onContentYChanged: {
            // BottomToTop: the newest end is at originY + contentHeight - height.
            const fromNewest = (originY + contentHeight) - (contentY + height)
            const jump = fromNewest > 480
            if (jump !== root.showJump) root.showJump = jump
        }
    }

    IconButton {
        objectName: "jumpButton"
        visible: root.showJump
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        iconName: "arrow_downward"
        tip: "Về tin mới nhất"
        fill: Theme.surfaceContainerHighest
        iconColor: Theme.primary
        implicitWidth: 40
        implicitHeight: 40
        onClicked: jumpAnimation.start()
    }
    NumberAnimation {
        id: jumpAnimation
        target: list
        property: "contentY"
        to: list.originY + list.contentHeight - list.height + list.bottomMargin
        duration: 250
        easing.type: Easing.OutCubic
        onStopped: list.positionViewAtBeginning()
    }
}
