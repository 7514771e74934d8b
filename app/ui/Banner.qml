import QtQuick
import Velorin
import QtQuick.Layouts

// A rounded strip with an icon and a text, clickable when `clickable`.
Rectangle {
    id: banner
    property string icon
    property color fill: Theme.secondaryContainer
    property color ink: Theme.onSecondaryContainer
    property string text
    property bool clickable: false
    signal clicked()
    implicitHeight: row.implicitHeight + 20
    radius: 12
    color: fill
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 10
        Icon { name: banner.icon; size: 18; color: banner.ink; Layout.alignment: Qt.AlignTop }
        Text {
            Layout.fillWidth: true
            text: banner.text
            color: banner.ink
            wrapMode: Text.Wrap
            lineHeight: 1.35
            font.pixelSize: 13
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: banner.clickable
        cursorShape: banner.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: banner.clicked()
    }
}
