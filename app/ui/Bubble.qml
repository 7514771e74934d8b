import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes

// A message bubble: 14-pixel corners, 4 on the writer's side inside a run; the text, the
// recalled notice or the file card; the message menu on a right click or long press.
Item {
    id: bubble
    property var row
    property string conversationId
    readonly property bool outgoing: row.out && !row.recalled
    readonly property real big: 14
    readonly property real small: 4
    readonly property real tl: !row.out && !row.firstOfRun ? small : big
    readonly property real bl: !row.out && !row.lastOfRun ? small : big
    readonly property real tr: row.out && !row.firstOfRun ? small : big
    readonly property real br: row.out && !row.lastOfRun ? small : big
    implicitWidth: contentLoader.implicitWidth + (row.hasFile ? 0 : 24)
    implicitHeight: contentLoader.implicitHeight + (row.hasFile ? 0 : 16)

    Shape {
        anchors.fill: parent
        visible: !bubble.row.preview || bubble.row.recalled
        ShapePath {
            fillColor: bubble.outgoing ? Theme.outgoingBubble : Theme.incomingBubble
            strokeColor: bubble.outgoing ? "transparent" : Theme.bubbleBorder
            strokeWidth: bubble.outgoing ? 0 : 1
            startX: bubble.tl; startY: 0
            PathLine { x: bubble.width - bubble.tr; y: 0 }
            PathArc { x: bubble.width; y: bubble.tr; radiusX: bubble.tr; radiusY: bubble.tr }
            PathLine { x: bubble.width; y: bubble.height - bubble.br }
            PathArc { x: bubble.width - bubble.br; y: bubble.height; radiusX: bubble.br; radiusY: bubble.br }
            PathLine { x: bubble.bl; y: bubble.height }
            PathArc { x: 0; y: bubble.height - bubble.bl; radiusX: bubble.bl; radiusY: bubble.bl }
            PathLine { x: 0; y: bubble.tl }
            PathArc { x: bubble.tl; y: 0; radiusX: bubble.tl; radiusY: bubble.tl }
        }
    }

    Loader {
        id: contentLoader
        x: row.hasFile ? 0 : 12
        y: row.hasFile ? 0 : 8
        width: bubble.width - (row.hasFile ? 0 : 24)
        sourceComponent: row.recalled ? recalledContent : row.hasFile ? fileContent : textContent
    }
    Component {
        id: textContent
        TextEdit {
            objectName: "bubbleText"
            text: bubble.row.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: Theme.ink
            font.pixelSize: 14
            textFormat: TextEdit.PlainText
            // Keeps the natural width for short texts and wraps long ones.
            property real natural: Math.ceil(probe.advanceWidth)
            width: Math.min(natural + 2, bubble.parent ? bubble.Layout.maximumWidth - 24 : 400)
            TextMetrics { id: probe; text: bubble.row.text.split("\n").reduce(function (a, b) { return a.length > b.length ? a : b }, ""); font.pixelSize: 14; font.family: Theme.fontFamily }
        }
    }
    Component {
        id: recalledContent
        RowLayout {
            spacing: 6
            Icon { name: "block"; size: 16; color: Theme.mutedInk }
            Text { text: "Tin nhắn đã được thu hồi"; color: Theme.mutedInk; font.italic: true; font.pixelSize: 14 }
        }
    }
    Component {
        id: fileContent
        FileCard { row: bubble.row; conversationId: bubble.conversationId }
    }

    ToolTip.visible: hover.hovered && !menu.visible
    ToolTip.delay: 600
    ToolTip.text: row.fullTime
    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
    TapHandler {
        acceptedDevices: PointerDevice.TouchScreen
        onLongPressed: menu.popup()
    }
    AppMenu {
        id: menu
        objectName: "messageMenu"
        MenuItem { visible: bubble.row.canCopy; height: visible ? implicitHeight : 0; text: "Sao chép"; onTriggered: Session.copyText(bubble.row.text) }
        MenuItem { visible: bubble.row.canRecall; height: visible ? implicitHeight : 0; text: "Thu hồi với mọi người"; onTriggered: Session.recall(bubble.conversationId, bubble.row.itemId) }
        MenuItem { text: "Xóa ở máy này"; onTriggered: Session.deleteLocally(bubble.conversationId, bubble.row.itemId) }
    }
}
