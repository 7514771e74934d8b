/*
 * Ties the desktop window, tray and notifications to the node: the constructor subscribes to the
 * node's change and incoming signals and to the application state and session-end signals, then
 * sets up the tray. attach must be called before close handling, the title badge and focus signals
 * apply to the window; until then showWindow does nothing. Closing the window hides it unless quit
 * has begun; quit stops the node, then closes the window and ends the event loop. theShell holds
 * the first shell constructed, so the QML singleton factory returns that one instead of making
 * another.
 */
#include "desktop_shell.h"

#include "app_log.h"
#include "chat_node.h"
#include "group_names.h"
#include "groups.h"
#include "util/detached.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>

namespace velorin::ui {

namespace {

DesktopShell* theShell = nullptr;
// Notification bodies longer than this many characters are cut and end in an ellipsis.
constexpr int bodyLimit = 200;

}  // namespace

// Group items are titled by group name, or a fixed word when the group is unknown, and prefixed
// with the author's member name; direct items are titled by contact name, and a file is shown as
// an offer with its name. A 250-character body becomes its first 200 characters plus '…'.
NotificationText notificationFor(const ChatNode& node, const ChatItem& item) {
    NotificationText out;
    if (isGroupConversation(item.peer)) {
        const auto group = groupOf(node, item.peer);
        out.title = group ? group->name : QStringLiteral("Nhóm");
        QString body;
        if (item.author)
            body = memberName(node, *item.author, group) + QStringLiteral(": ");
        body += item.file ? QStringLiteral("📎 ") + item.file->name : item.text.value_or(QString());
        out.body = body;
    } else {
        const auto p = node.peer(item.peer);
        out.title = p ? p->contact.name : QStringLiteral("Tin nhắn mới");
        out.body = item.file ? QStringLiteral("📎 Muốn gửi file ") + item.file->name
                             : item.text.value_or(QString());
    }
    if (out.body.size() > bodyLimit)
        out.body = out.body.left(bodyLimit) + QStringLiteral("…");
    return out;
}

DesktopShell::DesktopShell(ChatNode* node, QObject* parent)
    : QObject(parent), node(node), notes(std::make_unique<Notifier>()) {
    // Only the first shell registers, so a later one does not replace the instance QML sees.
    if (!theShell)
        theShell = this;
    if (node) {
        connect(node, &ChatNode::changes, this, &DesktopShell::updateBadge);
        connect(node, &ChatNode::incoming, this, &DesktopShell::notify);
    }
    if (qApp) {
        // Resumed means back from suspended or hidden, not every focus change: a
        // refresh drops the direct channels, which must not happen at each click.
        connect(qApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    const Qt::ApplicationState before = lastState;
                    lastState = state;
                    if (state != Qt::ApplicationActive || !this->node)
                        return;
                    if (before == Qt::ApplicationSuspended || before == Qt::ApplicationHidden)
                        this->node->startGuarded(QStringLiteral("làm mới kết nối mạng"),
                                                 this->node->refreshNetwork());
                    emit appForeground();
                });
        // An orderly end when the desktop session ends.
        connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { quit(); });
    }
    setUpTray();
}

DesktopShell::~DesktopShell() {
    if (theShell == this)
        theShell = nullptr;
}

DesktopShell* DesktopShell::instance() {
    return theShell;
}

// The singleton factory returns the shell main made if there is one, otherwise a node-less one
// parented to the application; C++ ownership keeps the QML engine from deleting it.
DesktopShell* DesktopShell::create(QQmlEngine*, QJSEngine*) {
    if (!theShell)
        theShell = new DesktopShell(nullptr, qApp);
    QQmlEngine::setObjectOwnership(theShell, QQmlEngine::CppOwnership);
    return theShell;
}

void DesktopShell::setUpTray() {
    if (!node || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    tray = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/assets/tray_icon.ico")));
    trayMenu = std::make_unique<QMenu>();
    trayMenu->addAction(QStringLiteral("Mở Velorin"), this, &DesktopShell::showWindow);
    trayMenu->addSeparator();
    trayMenu->addAction(QStringLiteral("Thoát Velorin"), this, &DesktopShell::quit);
    tray->setContextMenu(trayMenu.get());
    tray->setToolTip(QStringLiteral("Velorin"));
    // Only the Trigger reason opens the window; other activation reasons are ignored here.
    connect(tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    showWindow();
            });
    tray->show();
}

void DesktopShell::attach(QQuickWindow* window) {
    win = window;
    if (!win)
        return;
    win->installEventFilter(this);
    connect(win, &QWindow::activeChanged, this, [this] {
        if (win && win->isActive())
            emit appForeground();
    });
    // Resetting to -1 makes updateBadge write the title even for 0 unread, since it skips values
    // equal to badge.
    badge = -1;
    updateBadge();
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
    // While quitting, the close passes through so quit's own close succeeds; otherwise it is
    // refused and the window only hides.
    if (watched == win && event->type() == QEvent::Close) {
        if (!quitting) {
            event->ignore();
            onWindowClose();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

bool DesktopShell::appIsVisible() const {
    if (!win)
        return true;
    return win->isVisible() && win->isActive();
}

void DesktopShell::showWindow() {
    if (!win)
        return;
    win->show();
    win->raise();
    win->requestActivate();
}

void DesktopShell::onWindowClose() {
    if (quitting)
        return;
    if (win)
        win->hide();
    if (!hintShown) {
        hintShown = true;
        notes->show(QStringLiteral("Velorin vẫn đang chạy"),
                    QStringLiteral("Bạn vẫn nhận được tin nhắn. Mở lại hoặc thoát từ biểu tượng ở "
                                   "khay hệ thống."));
    }
}

void DesktopShell::quit() {
    if (quitting)
        return;
    quitting = true;
    // The coroutine can outlive both the shell and the node, so both go in as QPointers and are
    // checked after the await.
    QPointer<DesktopShell> self(this);
    ChatNode* n = node;
    startDetached(
        [](QPointer<DesktopShell> self, QPointer<ChatNode> node) -> QCoro::Task<> {
            if (node) {
                auto stopping = node->stop();
                co_await std::move(stopping);
            }
            if (!self)
                co_return;
            // The tray is dropped first, then the close passes the event filter because quitting
            // is already set.
            self->tray.reset();
            if (self->win)
                self->win->close();
            emit self->quitFinished();
            QCoreApplication::quit();
        }(self, QPointer<ChatNode>(n)),
        [](const QString& error) { AppLog::error(QStringLiteral("Lỗi khi thoát: ") + error); });
}

void DesktopShell::updateBadge() {
    if (!node)
        return;
    const int total = node->totalUnread();
    if (total == badge)
        return;
    badge = total;
    // For example 3 unread gives '(3) Velorin'; 0 or less gives the plain name.
    const QString title =
        total < 1 ? QStringLiteral("Velorin") : QStringLiteral("(%1) Velorin").arg(total);
    const QString tip = total < 1 ? QStringLiteral("Velorin")
                                  : QStringLiteral("Velorin · %1 tin chưa đọc").arg(total);
    if (win)
        win->setTitle(title);
    if (tray)
        tray->setToolTip(tip);
}

void DesktopShell::notify(const ChatItem& item) {
    if (!node || !node->settings.notifications)
        return;
    // No notification while the window is visible and focused.
    if (win && win->isVisible() && win->isActive())
        return;
    const NotificationText text = notificationFor(*node, item);
    const QString conversation = item.peer;
    QPointer<DesktopShell> self(this);
    // Clicking the notification raises the window and asks the home page to open that
    // conversation; the QPointer covers a shell destroyed by then.
    notes->show(text.title, text.body, [self, conversation] {
        if (!self)
            return;
        self->showWindow();
        emit self->openRequest(conversation);
    });
}

}  // namespace velorin::ui
