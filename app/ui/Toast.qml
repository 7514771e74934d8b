import QtQuick
import Velorin

// The short message at the bottom of the window that reports an action's result.
Rectangle {
    id: toast
    property alias text: label.text
    function show(message) {
        label.text = message
        opacity = 1
        hideTimer.restart()
    }
    objectName: "toast"
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 24
    width: Math.min(label.implicitWidth + 40, parent.width - 48)
    height: label.implicitHeight + 24
    radius: 8
    color: Theme.inverseSurface
    opacity: 0
    visible: opacity > 0
    z: 1000
    Behavior on opacity { NumberAnimation { duration: 150 } }
    Text {
        id: label
        anchors.centerIn: parent
        width: parent.width - 40
        color: Theme.inverseOnSurface
        font.pixelSize: 14
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
    Timer { id: hideTimer; interval: 4000; onTriggered: toast.opacity = 0 }
}
