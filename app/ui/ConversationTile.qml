import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// One conversation in the sidebar.
AbstractButton {
    id: tile
    required property string conversationId
    required property string title
    required property bool isGroup
    required property bool online
    required property bool pinned
    required property bool muted
    required property int unread
    required property string subtitle
    required property double time
    required property string avatar
    property bool selected: false
    signal menuRequested(real x, real y)
    objectName: "tile_" + conversationId
    implicitHeight: 68
    hoverEnabled: true
    leftPadding: 8
    rightPadding: 8
    topPadding: 0
    bottomPadding: 0
    background: Rectangle {
        x: 8
        width: tile.width - 16
        height: tile.height
        radius: 16
        color: tile.selected ? Theme.secondaryContainer
                             : tile.hovered ? Theme.surfaceContainerHigh : "transparent"
    }
    contentItem: Item {
        Loader {
            id: avatarSlot
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: tile.isGroup ? groupAvatar : peerAvatar
            Component { id: peerAvatar; PeerAvatar { peerId: tile.conversationId; name: tile.title; online: tile.online ? 1 : 0; radius: 20; picture: tile.avatar } }
            Component { id: groupAvatar; GroupAvatar { groupId: tile.conversationId; size: 20 } }
        }
        Text {
            id: timeText
            anchors.right: parent.right
            anchors.rightMargin: 12
            y: 14
            visible: tile.time > 0
            text: tile.time > 0 ? Format.time(tile.time) : ""
            color: tile.unread > 0 ? Theme.primary : Theme.mutedInk
            font.pixelSize: 12
        }
        Row {
            id: flags
            anchors.right: timeText.visible ? timeText.left : parent.right
            anchors.rightMargin: timeText.visible ? 6 : 12
            y: 15
            spacing: 2
            Icon { visible: tile.pinned; name: "push_pin"; size: 14; color: Theme.mutedInk }
            Icon { visible: tile.muted; name: "notifications_off"; size: 14; color: Theme.mutedInk }
        }
        Text {
            anchors.left: avatarSlot.right
            anchors.leftMargin: 12
            anchors.right: flags.left
            anchors.rightMargin: 6
            y: 11
            text: tile.title
            color: Theme.ink
            font.pixelSize: 15
            font.weight: tile.unread > 0 ? Font.Bold : Font.Medium
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Rectangle {
            id: badge
            visible: tile.unread > 0
            anchors.right: parent.right
            anchors.rightMargin: 12
            y: 36
            width: Math.max(20, badgeText.implicitWidth + 10)
            height: 20
            radius: 10
            color: Theme.primary
            Text { id: badgeText; anchors.centerIn: parent; text: tile.unread; color: Theme.onPrimary; font.pixelSize: 11; font.weight: Font.Bold }
        }
        Text {
            anchors.left: avatarSlot.right
            anchors.leftMargin: 12
            anchors.right: badge.visible ? badge.left : parent.right
            anchors.rightMargin: badge.visible ? 8 : 12
            y: 37
            text: tile.subtitle
            color: tile.unread > 0 ? Theme.ink : Theme.mutedInk
            font.pixelSize: 13
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: function (point) { tile.menuRequested(point.position.x, point.position.y) }
    }
    TapHandler {
        acceptedDevices: PointerDevice.TouchScreen
        onLongPressed: tile.menuRequested(point.position.x, point.position.y)
    }
}
