import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// Attach button, a text field of one to six lines, and the send button. Enter sends;
// Shift+Enter breaks the line.
Rectangle {
    id: composer
    objectName: "composer"
    property bool isGroup: false
    property alias text: field.text
    signal sendRequested()
    signal attachRequested()
    function clear() { field.clear() }
    function focusField() { field.forceActiveFocus() }
    implicitHeight: row.implicitHeight + 20
    color: Theme.surface
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 8
        IconButton { objectName: "attachButton"; iconName: "attach_file"; tip: "Gửi file"; Layout.alignment: Qt.AlignBottom; onClicked: composer.attachRequested() }
        Rectangle {
            Layout.fillWidth: true
            // The vertical room sits on the scroll view: a text area inside one would have
            // its own top padding added again as the view's top margin.
            implicitHeight: Math.min(field.implicitHeight, 6 * 20) + 20
            radius: 20
            color: Theme.surfaceContainerHigh
            ScrollView {
                anchors.fill: parent
                topPadding: 10
                bottomPadding: 10
                TextArea {
                    id: field
                    objectName: "composerField"
                    placeholderText: composer.isGroup ? "Nhắn cho cả nhóm · Enter để gửi · kéo thả file vào đây"
                                                      : "Nhập tin nhắn · Enter để gửi · kéo thả file vào đây"
                    placeholderTextColor: Theme.onSurfaceVariant
                    color: Theme.ink
                    font.pixelSize: 14
                    wrapMode: TextEdit.Wrap
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 0
                    bottomPadding: 0
                    background: Item {}
                    Keys.onPressed: function (event) {
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                && !(event.modifiers & Qt.ShiftModifier)) {
                            event.accepted = true
                            if (!event.isAutoRepeat) composer.sendRequested()
                        }
                    }
                }
            }
        }
        IconButton {
            objectName: "sendButton"
            iconName: "send"
            tip: "Gửi"
            fill: Theme.primary
            iconColor: Theme.onPrimary
            Layout.alignment: Qt.AlignBottom
            implicitWidth: 40
            implicitHeight: 40
            onClicked: composer.sendRequested()
        }
    }
}
