#pragma once

// What the entry point decides before the window exists: the window's first size, the
// startup error screen's advice, and the one-program-per-profile rule.

#include <QtQml/qqmlregistration.h>
#include <QLocalServer>
#include "profile_lock.h"

#include <QLockFile>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

namespace velorin::ui {

QSize clampWindowSize(int width, int height);
// From the first screen's logical size; 1100 × 720 without a screen.
QSize startupWindowSize();
// The advice of the startup error screen for an error text.
QString startupAdvice(const QString& error);

// The profile's lock (the same file velorin-node takes) and the local socket through which
// a second start asks the running program to show its window.
class ProfileGuard : public QObject {
    Q_OBJECT

public:
    enum class Outcome { owner, activatedOther, heldByOther };
    explicit ProfileGuard(QString profileDir, QObject* parent = nullptr);
    ~ProfileGuard() override;
    // Takes the lock; when another desktop program holds it, asks that one to show its
    // window (activatedOther); when something else holds it (heldByOther), `error` says so.
    Outcome acquire();
    QString error() const { return problem; }
    static QString serverName(const QString& profileDir);

signals:
    // Another start on this profile asked for the window.
    void activationRequested();

private:
    QString dir;
    std::unique_ptr<ProfileLock> lock;
    std::unique_ptr<QLocalServer> server;
    QString problem;
};

// The startup error screen's view of the error.
class StartupInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString error READ error CONSTANT)
    Q_PROPERTY(QString advice READ advice CONSTANT)

public:
    using QObject::QObject;
    static void setError(const QString& error);
    QString error() const;
    QString advice() const { return startupAdvice(error()); }
};

}  // namespace velorin::ui
