import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The screen shown when the node could not start: what probably happened and what to do.
Rectangle {
    id: screen
    objectName: "startupError"
    property string error
    color: Theme.surface
    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        Item {
            width: parent.width
            implicitHeight: Math.max(screen.height, column.implicitHeight + 64)
            ColumnLayout {
                id: column
                anchors.centerIn: parent
                width: Math.min(460, parent.width - 48)
                spacing: 16
                Icon { name: "error_outline"; size: 44; color: Theme.error; Layout.alignment: Qt.AlignHCenter }
                Text {
                    Layout.fillWidth: true
                    text: "Velorin chưa mở được"
                    color: Theme.ink
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "advice"
                    Layout.fillWidth: true
                    text: StartupInfo.advice
                    color: Theme.ink
                    font.pixelSize: 14
                    lineHeight: 1.45
                    wrapMode: Text.Wrap
                }
                TechnicalDetails {
                    visible: screen.error.length > 0
                    Layout.fillWidth: true
                    text: screen.error
                    onCopied: ApplicationWindow.window.toast("Đã chép chi tiết kỹ thuật")
                }
            }
        }
    }
}
