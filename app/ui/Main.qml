import QtQuick
import Velorin
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs

// The window: the home page with a node, the startup error screen without one, and the
// shared dialogs and toast every screen uses through `ApplicationWindow.window`.
ApplicationWindow {
    id: app
    objectName: "mainWindow"
    title: "Velorin"
    width: 1100
    height: 720
    minimumWidth: 420
    minimumHeight: 520
    visible: false
    color: Theme.surface
    font.family: Theme.fontFamily
    font.pixelSize: 14
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.ink

    // ---- shared dialogs: each calls back once when it closes ----
    function toast(text) { toastItem.show(text) }
    function confirm(title, message, confirmLabel, onAnswer) {
        const d = confirmComponent.createObject(app, { title: title, message: message, confirmLabel: confirmLabel })
        d.answered.connect(function (yes) { d.destroy(); if (onAnswer) onAnswer(yes) })
        d.open()
        return d
    }
    function promptText(confirmLabel, title, options, onAnswer) {
        const o = options || {}
        const d = promptComponent.createObject(app, { title: title, confirmLabel: confirmLabel,
            hint: o.hint || "", initial: o.initial || "", message: o.message || "" })
        d.answered.connect(function (text) { d.destroy(); if (onAnswer) onAnswer(text) })
        d.cancelled.connect(function () { d.destroy(); if (onAnswer) onAnswer(null) })
        d.open()
        return d
    }
    function showProblem(message, title, details) {
        const d = problemComponent.createObject(app, { title: title, message: message, details: details || "" })
        d.closed.connect(function () { d.destroy() })
        d.copied.connect(function () { app.toast("Đã chép chi tiết kỹ thuật") })
        d.open()
        return d
    }

    // Calls back with { name, ids } (the trimmed group name and the chosen ids), or null.
    function showCreateGroupDialog(onAnswer) {
        const d = pickComponent.createObject(app, { title: "Tạo nhóm", create: true, excluded: [] })
        d.picked.connect(function (name, ids) { d.destroy(); if (onAnswer) onAnswer({ name: name, ids: ids }) })
        d.cancelled.connect(function () { d.destroy(); if (onAnswer) onAnswer(null) })
        d.open()
        return d
    }
    // Calls back with the chosen ids, or null.
    function showAddMembersDialog(conversationId, onAnswer) {
        const d = pickComponent.createObject(app, { title: "Thêm thành viên", create: false,
            excluded: Session.groupMemberIds(conversationId) })
        d.picked.connect(function (name, ids) { d.destroy(); if (onAnswer) onAnswer(ids) })
        d.cancelled.connect(function () { d.destroy(); if (onAnswer) onAnswer(null) })
        d.open()
        return d
    }
    function showMembersDialog(conversationId) {
        const d = membersComponent.createObject(app, { conversationId: conversationId })
        d.closed.connect(function () { d.destroy() })
        d.open()
        return d
    }

    Component { id: pickComponent; PickPeersDialog {} }
    Component { id: membersComponent; MembersDialog {} }
    Component { id: confirmComponent; ConfirmDialog {} }
    Component { id: promptComponent; PromptDialog {} }
    Component { id: problemComponent; ProblemDialog {} }

    Loader {
        id: content
        anchors.fill: parent
        sourceComponent: Session.running ? homeComponent : errorComponent
    }
    Component { id: homeComponent; HomePage {} }
    Component { id: errorComponent; StartupError { error: StartupInfo.error } }

    Toast { id: toastItem }

    Connections {
        target: Session
        function onToast(text) { app.toast(text) }
        function onProblem(title, message, details) { app.showProblem(message, title, details) }
    }
}
