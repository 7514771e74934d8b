import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// One message: the writer's name and avatar at the top of a run, the bubble, and the
// footer at its end.
Item {
    id: item
    property var row
    property string conversationId
    readonly property bool out: row.out
    readonly property real avail: Math.min(width, 760)
    readonly property real sideMargin: Math.max(12, Math.min(56, avail * 0.08))
    readonly property real maxBubble: (avail - 48 - sideMargin) * (row.hasFile ? 0.92 : 0.80)
    implicitHeight: column.implicitHeight + (row.firstOfRun ? 12 : 2)

    Item {
        id: lane
        width: item.avail
        height: parent.height
        anchors.horizontalCenter: parent.horizontalCenter

        Item {
            id: avatarColumn
            width: 48
            y: row.firstOfRun ? 12 : 2
            x: item.out ? lane.width - 48 : 0
            PeerAvatar {
                visible: row.firstOfRun
                anchors.horizontalCenter: parent.horizontalCenter
                peerId: row.writerId
                name: row.writerName
                picture: row.writerAvatar
                radius: 18
            }
        }

        ColumnLayout {
            id: column
            y: row.firstOfRun ? 12 : 2
            spacing: 3
            x: item.out ? lane.width - 48 - width : 48
            width: Math.min(item.maxBubble, Math.max(bubble.implicitWidth, footerRow.implicitWidth))
            Text {
                visible: row.showName
                text: row.writerName
                color: Format.colorForId(row.writerId)
                font.pixelSize: 12
                font.weight: Font.Bold
                Layout.leftMargin: 4
            }
            Bubble {
                id: bubble
                Layout.alignment: item.out ? Qt.AlignRight : Qt.AlignLeft
                Layout.maximumWidth: item.maxBubble
                row: item.row
                conversationId: item.conversationId
            }
            RowLayout {
                id: footerRow
                objectName: "footer"
                visible: row.lastOfRun
                Layout.alignment: item.out ? Qt.AlignRight : Qt.AlignLeft
                Layout.leftMargin: 4
                Layout.rightMargin: 4
                spacing: 4
                Text { text: row.clock; color: Theme.mutedInk; font.pixelSize: 11 }
                Icon {
                    visible: row.footerLabel.length > 0
                    name: row.footerIcon
                    size: 14
                    color: row.status === "delivered" ? Theme.accent : row.status === "failed" ? Theme.danger : Theme.mutedInk
                }
                Text {
                    objectName: "footerLabel"
                    visible: row.footerLabel.length > 0
                    text: row.footerLabel
                    color: row.status === "delivered" ? Theme.accent : Theme.mutedInk
                    font.pixelSize: 11
                    ToolTip.visible: footerArea.containsMouse
                    ToolTip.text: row.footerTooltip
                    ToolTip.delay: 600
                    MouseArea { id: footerArea; anchors.fill: parent; hoverEnabled: true }
                }
                FilledButton {
                    visible: row.resend
                    filled: false
                    implicitHeight: 24
                    text: "Gửi lại"
                    onClicked: Session.retry(item.conversationId, row.itemId)
                }
            }
        }
    }
}
