import QtQuick
import Velorin

// A person's picture: a circle in the id's colour with the initials, covered by the
// picture when there is one; a presence dot when `online` is 1 (yes) or 0 (no).
Item {
    id: avatar
    property string peerId
    property string name
    property int online: -1
    property real radius: 20
    property string picture: ""
    width: radius * 2
    height: radius * 2

    Rectangle {
        id: disc
        anchors.fill: parent
        radius: avatar.radius
        color: Format.colorForId(avatar.peerId)
        Text {
            anchors.centerIn: parent
            text: Format.initials(avatar.name)
            color: "white"
            font.pixelSize: Math.max(8, avatar.radius * 0.72)
            font.weight: Font.DemiBold
        }
    }
    RoundedImage {
        id: photo
        anchors.fill: parent
        visible: avatar.picture.length > 0 && status === RoundedImage.Ready
        source: avatar.picture
        sourceSize: Qt.size(avatar.radius * 4, avatar.radius * 4)
        radius: avatar.radius
        crop: true
    }
    Rectangle {
        visible: avatar.online >= 0
        width: avatar.radius * 0.6 + 4
        height: width
        radius: width / 2
        x: avatar.width - width + 1 + 2
        y: avatar.height - height + 1 + 2
        color: Theme.surface
        Rectangle {
            anchors.centerIn: parent
            width: avatar.radius * 0.6
            height: width
            radius: width / 2
            color: avatar.online === 1 ? Theme.online : Theme.outline
        }
    }
}
