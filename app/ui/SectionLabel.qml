import QtQuick
import Velorin

// A small upper-case heading above a list section.
Text {
    property string label
    text: label.toUpperCase()
    color: Theme.onSurfaceVariant
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.letterSpacing: 0.8
    horizontalAlignment: Text.AlignLeft
    elide: Text.ElideRight
}
