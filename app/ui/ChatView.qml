import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// One open conversation: header, stranger banner, message list and composer.
Rectangle {
    id: view
    objectName: "chatView"
    property string conversationId
    property bool asPage: false
    property bool dragging: false
    signal back()
    readonly property bool isGroup: Session.isGroup(conversationId)
    readonly property var info: Session.revision >= 0 ? (isGroup ? Session.groupInfo(conversationId) : Session.peerInfo(conversationId)) : ({})
    readonly property bool canSend: info.exists === true && info.canSend === true
    readonly property bool stranger: !isGroup && info.stranger === true
    color: Theme.surface

    function markReadIfSeen() {
        // A view on its way out (no longer in a window) marks nothing.
        if (view.Window.window !== null && view.visible && Shell.appIsVisible())
            Session.markRead(conversationId)
    }
    function send() {
        if (Session.sendText(conversationId, composer.text)) {
            composer.clear()
        }
        composer.focusField()
    }
    function sendFiles(urls) { Session.sendFiles(conversationId, urls) }

    Component.onCompleted: { Session.markRead(conversationId); composer.focusField() }
    Connections { target: Session; function onChanged() { view.markReadIfSeen() } }
    Connections { target: Shell; function onAppForeground() { view.markReadIfSeen() } }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: view.info.exists === true
        ChatHeader {
            Layout.fillWidth: true
            conversationId: view.conversationId
            isGroup: view.isGroup
            info: view.info
            asPage: view.asPage
            onBack: view.back()
        }
        StrangerBanner {
            Layout.fillWidth: true
            visible: view.stranger
            fingerprint: view.info.fingerprint || ""
            peerId: view.conversationId
            name: view.info.name || ""
            narrow: view.width < 520
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.hairline }
        MessageList {
            id: messages
            Layout.fillWidth: true
            Layout.fillHeight: true
            conversationId: view.conversationId
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.hairline }
        Composer {
            id: composer
            Layout.fillWidth: true
            visible: view.canSend
            isGroup: view.isGroup
            onSendRequested: view.send()
            onAttachRequested: attachDialog.open()
        }
        Text {
            objectName: "leftGroupNotice"
            Layout.fillWidth: true
            visible: !view.canSend && view.isGroup
            padding: 16
            text: "Bạn đã rời hoặc bị mời ra khỏi nhóm nên không thể gửi tin."
            color: Theme.mutedInk
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    DropArea {
        objectName: "dropArea"
        anchors.fill: parent
        enabled: view.canSend
        onEntered: function (drag) { view.dragging = drag.hasUrls }
        onExited: view.dragging = false
        onDropped: function (drop) {
            view.dragging = false
            if (drop.hasUrls) {
                view.sendFiles(drop.urls)
                drop.accept(Qt.CopyAction)
            }
        }
    }
    Rectangle {
        objectName: "dropOverlay"
        anchors.fill: parent
        visible: view.dragging
        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
        border.color: Theme.primary
        border.width: 2
        radius: 12
        Text {
            anchors.centerIn: parent
            text: "Thả file để gửi cho " + (view.isGroup ? "cả nhóm " + (view.info.name || "") : (view.info.name || ""))
            color: Theme.primary
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
    }
    FileDialog {
        id: attachDialog
        fileMode: FileDialog.OpenFiles
        onAccepted: view.sendFiles(selectedFiles)
    }
}
