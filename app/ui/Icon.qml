import QtQuick
import Velorin

// One icon of assets/icons, drawn in `color`.
Image {
    id: icon
    property string name
    property color color: Theme.ink
    property int size: 20
    width: size
    height: size
    sourceSize: Qt.size(size * 2, size * 2)
    source: name.length > 0 ? "image://icon/" + name + "/" + String(color).replace("#", "") : ""
    smooth: true
    cache: true
}
