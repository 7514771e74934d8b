import QtQuick
import Velorin

// A group's picture: a rounded square in the group's colour with the groups icon.
Rectangle {
    id: avatar
    property string groupId
    property real size: 20
    width: size * 2
    height: size * 2
    radius: size * 0.55
    color: Format.colorForId(groupId)
    Icon {
        anchors.centerIn: parent
        name: "groups"
        size: Math.round(avatar.size * 1.1)
        color: "white"
    }
}
