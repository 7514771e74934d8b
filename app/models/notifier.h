#pragma once

// Desktop notifications over D-Bus (org.freedesktop.Notifications on the session bus),
// each with a "default" action: clicking a notification runs its callback. Failures of
// the bus or the service are ignored.

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

namespace velorin::ui {

class Notifier : public QObject {
    Q_OBJECT

public:
    explicit Notifier(QObject* parent = nullptr);
    void show(const QString& title, const QString& body, std::function<void()> onClick = {});

private slots:
    void onActionInvoked(uint id, const QString& action);
    void onClosed(uint id, uint reason);

private:
    QHash<uint, std::function<void()>> clicks;
};

}  // namespace velorin::ui
