import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// showProblem: a message, optional technical details, one button "Đã hiểu".
AppDialog {
    id: dialog
    objectName: "problemDialog"
    property string message
    property string details
    signal copied()
    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(column.implicitHeight, (dialog.parent ? dialog.parent.height : 600) - 240)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: dialog.message
                color: Theme.ink
                wrapMode: Text.Wrap
                lineHeight: 1.35
                font.pixelSize: 14
            }
            TechnicalDetails {
                objectName: "problemDetails"
                visible: dialog.details.trim().length > 0
                Layout.fillWidth: true
                text: dialog.details.trim()
                onCopied: dialog.copied()
            }
        }
    }
    actions: [ FilledButton { text: "Đã hiểu"; onClicked: dialog.close() } ]
}
