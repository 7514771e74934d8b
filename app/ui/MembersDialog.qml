import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The members of a group, drawn again on every change of the node: the creator may invite
// others out; a member may add people.
AppDialog {
    id: dialog
    objectName: "membersDialog"
    property string conversationId
    readonly property var info: Session.revision >= 0 ? Session.groupInfo(conversationId) : ({})
    readonly property var members: Session.revision >= 0 ? Session.groupMembers(conversationId) : []
    readonly property bool mayRemove: info.creator === true && info.member === true
    title: "Thành viên (" + members.length + ")"
    height: Math.min(400, (parent ? parent.height : 620) - 220)
    function askRemove(id, name) {
        ApplicationWindow.window.confirm("Mời ra khỏi nhóm",
            "Mời " + name + " ra khỏi \"" + (info.name || "") + "\"?", "Mời ra",
            function (yes) { if (yes) Session.removeGroupMember(dialog.conversationId, id) })
    }
    function addMembers() {
        ApplicationWindow.window.showAddMembersDialog(conversationId, function (ids) {
            if (ids !== null && ids.length > 0)
                Session.addGroupMembers(dialog.conversationId, ids)
        })
    }
    ListView {
        objectName: "membersList"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        model: dialog.members
        spacing: 4
        ScrollBar.vertical: ScrollBar {}
        delegate: RowLayout {
            required property var modelData
            width: ListView.view.width
            spacing: 10
            PeerAvatar { peerId: modelData.id; name: modelData.name; online: modelData.online ? 1 : 0; radius: 16; picture: modelData.picture }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    objectName: "memberName"
                    Layout.fillWidth: true
                    text: modelData.name + (modelData.own ? " (bạn)" : "")
                    color: Theme.ink
                    font.pixelSize: 14
                    elide: Text.ElideRight
                }
                Text {
                    Layout.fillWidth: true
                    text: (modelData.creator ? "Trưởng nhóm · " : "") + modelData.fingerprint
                    color: Theme.mutedInk
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
            IconButton {
                objectName: "remove_" + modelData.id
                visible: dialog.mayRemove && !modelData.own
                iconName: "person_remove"
                tip: "Mời ra khỏi nhóm"
                onClicked: dialog.askRemove(modelData.id, modelData.name)
            }
        }
    }
    actions: [
        FilledButton {
            objectName: "addMembersButton"
            visible: dialog.info.member === true
            text: "Thêm thành viên"
            filled: false
            onClicked: dialog.addMembers()
        },
        FilledButton { text: "Đóng"; onClicked: dialog.close() }
    ]
}
