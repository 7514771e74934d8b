import QtQuick
import Velorin

// One icon of assets/icons, drawn in `color`, `size` pixels square.
Item {
    id: icon
    property string name
    property color color: Theme.ink
    property int size: 20
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    Image {
        anchors.fill: parent
        sourceSize: Qt.size(icon.size * 2, icon.size * 2)
        source: icon.name.length > 0 ? "image://icon/" + icon.name + "/" + String(icon.color).replace("#", "") : ""
        smooth: true
        cache: true
    }
}
