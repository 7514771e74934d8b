/*
 * Shows desktop notifications through the freedesktop Notifications service on the session bus,
 * and runs a callback when the user clicks one. show sends Notify asynchronously and, once the
 * server returns the notification id, stores the callback under that id. The ActionInvoked and
 * NotificationClosed signals, subscribed in the constructor, then run the callback or drop it.
 * Without a session bus nothing is shown.
 */
#include "notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace velorin::ui {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

Notifier::Notifier(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString)));
    bus.connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                SLOT(onClosed(uint, uint)));
}

void Notifier::show(const QString& title, const QString& body, std::function<void()> onClick) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // A replaces-id of zero asks for a new notification, the "default" action is a click on the
    // body, and a timeout of -1 leaves the expiry to the server.
    call << QStringLiteral("Velorin") << uint(0) << QStringLiteral("velorin") << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("Mở")} << QVariantMap()
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, onClick = std::move(onClick)](QDBusPendingCallWatcher* w) {
                QDBusPendingReply<uint> reply = *w;
                w->deleteLater();
                if (reply.isError() || !onClick)
                    return;
                // A callback is stored only under a known id; a failed call or an empty callback
                // stores nothing.
                clicks.insert(reply.value(), onClick);
            });
}

void Notifier::onActionInvoked(uint id, const QString& action) {
    if (action != QLatin1String("default"))
        return;
    // take removes the entry, so a callback runs at most once.
    const auto click = clicks.take(id);
    if (click)
        click();
}

void Notifier::onClosed(uint id, uint) {
    // The ActionInvoked signal comes before the close; a click then finds its callback.
    clicks.remove(id);
}

}  // namespace velorin::ui
