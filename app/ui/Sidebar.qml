import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Layouts

// The sidebar: own identity, search box, banners, tabs and the tab's list.
Rectangle {
    id: sidebar
    objectName: "sidebar"
    property var home
    property alias searchQuery: search.text
    property int tab: 0
    function clearSearch() { search.text = "" }
    function focusSearch() { search.forceActiveFocus() }
    color: Theme.surface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header row.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Layout.bottomMargin: 8
            spacing: 10
            PeerAvatar {
                peerId: Session.ownId
                name: Session.ownName
                online: 1
                radius: 20
                picture: Session.ownAvatar
                ToolTip.visible: ownArea.containsMouse
                ToolTip.text: "Đổi tên và ảnh đại diện"
                ToolTip.delay: 600
                MouseArea { id: ownArea; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: home.profileMenu() }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    Layout.fillWidth: true
                    text: Session.ownName
                    color: Theme.ink
                    font.pixelSize: 16
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                }
                RowLayout {
                    spacing: 6
                    Text { text: "Mã: " + Session.fingerprint; color: Theme.mutedInk; font.pixelSize: 12 }
                    Icon {
                        visible: Session.bridgeConfigured
                        name: Session.bridgeOnline ? "cloud_done" : "cloud_off"
                        size: 14
                        color: Session.bridgeOnline ? Theme.primary : Theme.mutedInk
                        ToolTip.visible: cloudArea.containsMouse
                        ToolTip.text: Session.bridgeTooltip
                        MouseArea { id: cloudArea; anchors.fill: parent; hoverEnabled: true }
                    }
                }
                MouseArea {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                }
                TapHandler { onTapped: home.profileMenu() }
            }
            IconButton {
                objectName: "createGroupButton"
                iconName: "group_add"
                tip: "Tạo nhóm"
                onClicked: home.createGroup()
            }
            IconButton {
                id: optionsButton
                objectName: "optionsButton"
                iconName: "more_vert"
                tip: "Tùy chọn"
                // Opens under its button, also when it is pressed from the keyboard.
                onClicked: optionsMenu.popup(optionsButton, 0, optionsButton.height)
                OptionsMenu { id: optionsMenu; home: sidebar.home }
            }
        }

        // Search box.
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: 44
            radius: 22
            color: Theme.surfaceContainerHigh
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 4
                spacing: 8
                Icon { name: "search"; size: 20; color: Theme.onSurfaceVariant }
                TextField {
                    id: search
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Tìm người, nhóm hoặc tin nhắn"
                    placeholderTextColor: Theme.onSurfaceVariant
                    color: Theme.ink
                    font.pixelSize: 14
                    background: Item {}
                    leftPadding: 0
                    topPadding: 0
                    bottomPadding: 0
                    Keys.onEscapePressed: text = ""
                }
                IconButton {
                    visible: search.text.length > 0
                    iconName: "close"
                    tip: "Xóa tìm kiếm"
                    onClicked: search.text = ""
                }
            }
        }

        // Banners.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: visible ? 8 : 0
            visible: storage.visible || named.visible || newer.visible
            spacing: 8
            Banner {
                id: storage
                Layout.fillWidth: true
                visible: Session.storageError.length > 0
                icon: "warning"
                fill: Theme.errorContainer
                ink: Theme.onErrorContainer
                text: Session.storageError
            }
            Banner {
                id: named
                objectName: "renameBanner"
                Layout.fillWidth: true
                visible: Session.namedAfterMachine
                icon: "badge"
                text: "Đồng nghiệp đang thấy bạn là \"" + Session.ownName + "\". Bấm để đặt tên thật."
                clickable: true
                onClicked: home.profileMenu()
            }
            Banner {
                id: newer
                Layout.fillWidth: true
                visible: Session.newerVersion.length > 0
                icon: "upgrade"
                fill: Theme.tertiaryContainer
                ink: Theme.onTertiaryContainer
                text: "Máy khác đang chạy bản " + Session.newerVersion + ". Bạn đang dùng " + Session.appVersion + "."
            }
        }

        // Tabs: conversations and contacts (calls come with the call screens).
        Rectangle {
            Layout.fillWidth: true
            Layout.margins: 12
            Layout.bottomMargin: 4
            implicitHeight: 40
            radius: 20
            color: "transparent"
            border.color: Theme.outline
            RowLayout {
                anchors.fill: parent
                spacing: 0
                Repeater {
                    model: [ { key: 0, label: "Trò chuyện" }, { key: 2, label: "Danh bạ" } ]
                    delegate: AbstractButton {
                        required property var modelData
                        required property int index
                        objectName: "tab" + modelData.key
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.fillHeight: true
                        onClicked: sidebar.tab = modelData.key
                        background: Rectangle {
                            color: sidebar.tab === modelData.key ? Theme.secondaryContainer : "transparent"
                            radius: 20
                            Rectangle {
                                visible: sidebar.tab === modelData.key
                                width: parent.radius
                                height: parent.height
                                x: index === 0 ? parent.width - width : 0
                                color: parent.color
                            }
                        }
                        contentItem: Text {
                            text: modelData.label
                            color: sidebar.tab === modelData.key ? Theme.onSecondaryContainer : Theme.ink
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
            }
            Rectangle { width: 1; height: parent.height; x: parent.width / 2; color: Theme.outline }
        }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: sidebar.tab === 2 ? contactsComponent : chatsComponent
        }
    }

    Component {
        id: chatsComponent
        ConversationList { home: sidebar.home; query: search.text }
    }
    Component {
        id: contactsComponent
        ContactsPane { home: sidebar.home; query: search.text }
    }
}
