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
    background: Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        radius: 16
        color: tile.selected ? Theme.secondaryContainer
                             : tile.hovered ? Theme.surfaceContainerHigh : "transparent"
    }
    contentItem: RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 12
        Loader {
            sourceComponent: tile.isGroup ? groupAvatar : peerAvatar
            Component { id: peerAvatar; PeerAvatar { peerId: tile.conversationId; name: tile.title; online: tile.online ? 1 : 0; radius: 20; picture: tile.avatar } }
            Component { id: groupAvatar; GroupAvatar { groupId: tile.conversationId; size: 20 } }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: tile.title
                    color: Theme.ink
                    font.pixelSize: 15
                    font.weight: tile.unread > 0 ? Font.Bold : Font.Medium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Icon { visible: tile.pinned; name: "push_pin"; size: 14; color: Theme.mutedInk }
                Icon { visible: tile.muted; name: "notifications_off"; size: 14; color: Theme.mutedInk }
                Text {
                    visible: tile.time > 0
                    text: tile.time > 0 ? Format.time(tile.time) : ""
                    color: tile.unread > 0 ? Theme.primary : Theme.mutedInk
                    font.pixelSize: 12
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    Layout.fillWidth: true
                    text: tile.subtitle
                    color: tile.unread > 0 ? Theme.ink : Theme.mutedInk
                    font.pixelSize: 13
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Rectangle {
                    visible: tile.unread > 0
                    implicitWidth: Math.max(20, badgeText.implicitWidth + 10)
                    implicitHeight: 20
                    radius: 10
                    color: Theme.primary
                    Text { id: badgeText; anchors.centerIn: parent; text: tile.unread; color: Theme.onPrimary; font.pixelSize: 11; font.weight: Font.Bold }
                }
            }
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
