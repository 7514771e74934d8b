import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The people picker behind creating a group and adding members: `picked(name, ids)` with
// the trimmed group name (empty when not creating) and the chosen ids in the order they
// were ticked, or `cancelled()`.
AppDialog {
    id: dialog
    objectName: "pickPeersDialog"
    property bool create: false
    property var excluded: []
    property var chosen: []
    property bool done: false
    readonly property string groupName: nameField.text.trim()
    readonly property bool canConfirm: chosen.length > 0 && (!create || groupName.length > 0)
    readonly property var candidates: Session.revision >= 0 ? Session.pickCandidates(excluded, searchField.text) : []
    signal picked(string name, var ids)
    signal cancelled()
    function toggle(id, on) {
        const next = chosen.filter(function (x) { return x !== id })
        if (on)
            next.push(id)
        chosen = next
    }
    function confirm() {
        if (!canConfirm)
            return
        done = true
        close()
        picked(create ? groupName : "", chosen)
    }
    height: Math.min(440, (parent ? parent.height : 660) - 220)
    onOpened: if (create) nameField.forceActiveFocus(); else searchField.forceActiveFocus()
    onClosed: if (!done) cancelled()
    Text {
        visible: dialog.create
        text: "Tên nhóm"
        color: Theme.mutedInk
        font.pixelSize: 12
    }
    TextField {
        id: nameField
        objectName: "groupNameField"
        visible: dialog.create
        Layout.fillWidth: true
        placeholderText: "Ví dụ: Phòng Kỹ thuật"
        maximumLength: 60
        color: Theme.ink
        font.pixelSize: 15
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Icon { name: "search"; size: 20; color: Theme.onSurfaceVariant }
        TextField {
            id: searchField
            objectName: "pickSearchField"
            Layout.fillWidth: true
            placeholderText: "Tìm người"
            color: Theme.ink
            font.pixelSize: 14
        }
    }
    Text {
        objectName: "chosenCount"
        text: "Đã chọn " + dialog.chosen.length
        color: Theme.mutedInk
        font.pixelSize: 12
    }
    ListView {
        id: list
        objectName: "pickList"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        model: dialog.candidates
        ScrollBar.vertical: ScrollBar {}
        delegate: RowLayout {
            required property var modelData
            width: ListView.view.width
            spacing: 10
            CheckBox {
                objectName: "pick_" + modelData.id
                checked: dialog.chosen.indexOf(modelData.id) >= 0
                onToggled: dialog.toggle(modelData.id, checked)
            }
            PeerAvatar { peerId: modelData.id; name: modelData.name; online: modelData.online ? 1 : 0; radius: 16; picture: modelData.picture }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text { Layout.fillWidth: true; text: modelData.name; color: Theme.ink; font.pixelSize: 14; elide: Text.ElideRight }
                Text { Layout.fillWidth: true; text: modelData.fingerprint; color: Theme.mutedInk; font.pixelSize: 12; elide: Text.ElideRight }
            }
        }
        Column {
            objectName: "pickEmpty"
            visible: list.count === 0
            anchors.centerIn: parent
            spacing: 4
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Chưa có ai để chọn."; color: Theme.ink; font.pixelSize: 14 }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Người dùng phải từng xuất hiện trong mạng."; color: Theme.mutedInk; font.pixelSize: 12 }
        }
    }
    actions: [
        FilledButton { text: "Hủy"; filled: false; onClicked: dialog.close() },
        FilledButton {
            objectName: "pickConfirm"
            text: dialog.create ? "Tạo nhóm" : "Thêm"
            enabled: dialog.canConfirm
            onClicked: dialog.confirm()
        }
    ]
}
