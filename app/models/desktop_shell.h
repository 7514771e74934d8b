#pragma once

// The desktop shell: keeps the program alive in the tray when the window closes, writes
// the unread count into the title and the tray tooltip, shows message notifications and
// tells the screens when the window comes to the foreground.

#include "notifier.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <memory>

class QJSEngine;
class QMenu;
class QQmlEngine;

class QSystemTrayIcon;

namespace velorin {
class ChatNode;
struct ChatItem;
}  // namespace velorin

namespace velorin::ui {

// The title and body of the notification of one incoming item.
struct NotificationText {
    QString title;
    QString body;
};
NotificationText notificationFor(const ChatNode& node, const ChatItem& item);

class DesktopShell : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Shell)
    QML_SINGLETON

public:
    explicit DesktopShell(ChatNode* node, QObject* parent = nullptr);
    ~DesktopShell() override;
    static DesktopShell* instance();
    static DesktopShell* create(QQmlEngine*, QJSEngine*);

    // The window the shell manages (prevent-close, title, focus).
    void attach(QQuickWindow* window);
    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(win.data()); }
    // Where notifications go; tests give their own.
    Notifier& notifier() { return *notes; }

    // True when the window is visible and focused (true when it cannot tell).
    Q_INVOKABLE bool appIsVisible() const;
    Q_INVOKABLE void showWindow();
    Q_INVOKABLE void quit();
    void onWindowClose();
    void updateBadge();
    void notify(const ChatItem& item);
    int lastBadgeCount() const { return badge; }
    bool closeHintShown() const { return hintShown; }

signals:
    // A conversation the home page is asked to open.
    void openRequest(const QString& conversationId);
    // The window gained focus or was restored.
    void appForeground();
    void quitFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpTray();
    ChatNode* node;
    QPointer<QWindow> win;
    std::unique_ptr<Notifier> notes;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> trayMenu;
    int badge = -1;
    bool hintShown = false;
    bool quitting = false;
    Qt::ApplicationState lastState = Qt::ApplicationInactive;
};

}  // namespace velorin::ui
