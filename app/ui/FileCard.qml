import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// A file in a message: the image itself when it is a saved picture, else a card with the
// type badge, name, size, state, progress and the buttons the state allows.
Item {
    id: card
    property var row
    property string conversationId
    implicitWidth: row.preview ? preview.implicitWidth : 340
    implicitHeight: row.preview ? preview.implicitHeight : body.implicitHeight + 24

    ColumnLayout {
        id: preview
        visible: card.row.preview
        spacing: 4
        Rectangle {
            implicitWidth: image.status === RoundedImage.Error ? 220 : Math.max(40, image.implicitWidth)
            implicitHeight: image.status === RoundedImage.Error ? 60 : Math.max(40, image.implicitHeight)
            radius: 12
            color: image.status === RoundedImage.Ready ? "transparent" : Theme.surfaceContainer
            // Scaled to fit within 320 × 320, corners rounded like the frame.
            RoundedImage {
                id: image
                objectName: "previewImage"
                anchors.centerIn: parent
                width: implicitWidth
                height: implicitHeight
                source: card.row.preview ? card.row.fileUrl : ""
                sourceSize: Qt.size(320, 320)
                radius: 12
                visible: status === RoundedImage.Ready
            }
            Text {
                objectName: "previewError"
                anchors.centerIn: parent
                visible: image.status === RoundedImage.Error
                text: "Không mở được ảnh"
                color: Theme.mutedInk
                font.pixelSize: 13
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: Session.fileAction(card.conversationId, card.row.itemId, "open")
            }
        }
        Text { text: card.row.fileName; color: Theme.mutedInk; font.pixelSize: 12; elide: Text.ElideMiddle; maximumLineCount: 1; Layout.maximumWidth: 320 }
    }

    ColumnLayout {
        id: body
        visible: !card.row.preview
        x: 12
        y: 12
        width: 340 - 24
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                implicitWidth: 44
                implicitHeight: 44
                radius: 10
                color: Theme.primaryContainer
                Text {
                    objectName: "extensionBadge"
                    anchors.centerIn: parent
                    text: card.row.extension
                    color: Theme.onPrimaryContainer
                    font.pixelSize: 11
                    font.weight: Font.Bold
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { Layout.fillWidth: true; text: card.row.fileName; color: Theme.ink; font.pixelSize: 14; font.weight: Font.Bold; wrapMode: Text.WrapAnywhere; maximumLineCount: 2; elide: Text.ElideRight }
                Text {
                    Layout.fillWidth: true
                    objectName: "fileStatus"
                    text: (card.row.fileState === "transferring" ? "" : Format.size(card.row.fileSize) + " · ") + card.row.fileStatus
                    color: card.row.fileTone === "danger" ? Theme.danger : card.row.fileTone === "accent" ? Theme.accent : Theme.mutedInk
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: card.row.fileState === "transferring"
            indeterminate: card.row.fileSize === 0
            value: card.row.fileSize > 0 ? Math.max(0, Math.min(1, card.row.transferred / card.row.fileSize)) : 0
            background: Rectangle { implicitHeight: 4; radius: 2; color: Theme.surfaceContainerHighest }
            contentItem: Item {
                implicitHeight: 4
                Rectangle { width: parent.width * (card.row.fileSize > 0 ? Math.min(1, card.row.transferred / card.row.fileSize) : 0.3); height: 4; radius: 2; color: Theme.accent }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            visible: card.row.fileButtons.length > 0
            spacing: 6
            Repeater {
                model: card.row.fileButtons
                delegate: FilledButton {
                    required property string modelData
                    objectName: "fileButton_" + modelData
                    filled: ["download", "retryDownload", "accept", "resume", "retry", "open"].indexOf(modelData) >= 0
                    tint: Theme.accent
                    implicitHeight: 32
                    text: Format.fileButtonLabel(modelData)
                    onClicked: Session.fileAction(card.conversationId, card.row.itemId, modelData)
                }
            }
        }
    }
}
