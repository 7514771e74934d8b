import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// One message found by the search.
AbstractButton {
    id: tile
    required property string conversationId
    required property bool isGroup
    required property string heading
    required property string body
    required property string avatarName
    implicitHeight: Math.max(56, column.implicitHeight + 16)
    hoverEnabled: true
    leftPadding: 20
    rightPadding: 20
    topPadding: 0
    bottomPadding: 0
    background: Rectangle {
        x: 8
        width: tile.width - 16
        height: tile.height
        radius: 12
        color: tile.hovered ? Theme.surfaceContainerHigh : "transparent"
    }
    contentItem: RowLayout {
        spacing: 12
        Loader {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 8
            sourceComponent: tile.isGroup ? g : p
            Component { id: p; PeerAvatar { peerId: tile.conversationId; name: tile.avatarName; radius: 16 } }
            Component { id: g; GroupAvatar { groupId: tile.conversationId; size: 16 } }
        }
        ColumnLayout {
            id: column
            Layout.fillWidth: true
            spacing: 1
            Text { Layout.fillWidth: true; text: tile.heading; color: Theme.mutedInk; font.pixelSize: 12; elide: Text.ElideRight; maximumLineCount: 1 }
            Text { Layout.fillWidth: true; text: tile.body; color: Theme.ink; font.pixelSize: 13; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight }
        }
    }
}
