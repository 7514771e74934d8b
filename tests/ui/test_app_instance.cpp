// One desktop program per profile: a second start on a profile that a running desktop
// program holds asks that one to show its window and exits without touching the profile;
// a profile held by velorin-node gives the startup error screen's text.

#include "node_process.h"
#include "profile_lock.h"
#include "startup.h"

#include <QApplication>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;
using namespace velorin::ui;

namespace {

// Every file of a folder with its size and modification time.
QStringList snapshot(const QString& folder) {
    QStringList out;
    // Hidden files are listed and subfolders are walked, so lock files and dot-files anywhere
    // under the profile count too.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // One string per file holds its path, its byte size and its modification time in epoch
        // milliseconds, so any write that changes the size or the time changes the string.
        out << info.filePath() + QLatin1Char(' ') + QString::number(info.size()) +
                   QLatin1Char(' ') + QString::number(info.lastModified().toMSecsSinceEpoch());
    }
    // Directory iteration order is not fixed, so the list is sorted before two snapshots are
    // compared with plain equality.
    out.sort();
    return out;
}

}  // namespace

class AppInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void secondStartActivatesTheFirst() {
        QTemporaryDir home;
        const QString profileRoot = home.filePath(QStringLiteral(".local/share/Velorin"));
        prepareProfileRoot(profileRoot);
        // HOME and the XDG data and runtime folders all point into the temporary folder, so both
        // processes find the same fresh profile and none of the real user's. The offscreen
        // platform lets the window open without a display, and the inherited profile override and
        // session bus address are removed.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("VELORIN_PROFILE"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        const QString program = QStringLiteral(VELORIN_BUILD_DIR "/app/velorin");
        const QString profileDir = profileRoot + QStringLiteral("/default");

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(program, {});
        QVERIFY(first.waitForStarted());
        // Started: the log says so.
        const QString log = profileDir + QStringLiteral("/data/logs/app.log");
        // Polls the log for up to 30 s. The file may not exist yet, in which case open() fails and
        // the check simply returns false.
        QVERIFY(spinUntil(
            [&] {
                QFile file(log);
                return file.open(QIODevice::ReadOnly) && file.readAll().contains("Khởi động xong");
            },
            30000));
        QTest::qWait(1500);  // the store's first writes settle
        const QStringList before = snapshot(profileDir);

        QProcess second;
        second.setProcessEnvironment(env);
        second.start(program, {});
        // The second instance has to end by itself. A normal exit with code 0 while the first
        // keeps running is how a handover shows from outside.
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        // Equal snapshots show that the second start created, removed and changed nothing in the
        // profile folder.
        QCOMPARE(snapshot(profileDir), before);

        // The first instance is stopped before QTemporaryDir removes the home folder at the end of
        // the scope.
        first.terminate();
        first.waitForFinished(10000);
    }

    void activationReachesTheOwner() {
        QTemporaryDir dir;
        ProfileGuard owner(dir.path());
        QCOMPARE(owner.acquire(), ProfileGuard::Outcome::owner);
        QSignalSpy asked(&owner, &ProfileGuard::activationRequested);
        ProfileGuard second(dir.path());
        QCOMPARE(second.acquire(), ProfileGuard::Outcome::activatedOther);
        // The request can arrive before wait() starts listening. In that case wait() times out,
        // but the spy has already recorded the emission, which the count check accepts.
        QVERIFY(asked.wait(5000) || asked.count() == 1);
    }

    void profileHeldByTheHeadlessNode() {
        QTemporaryDir dir;
        // The headless node is started on a fresh profile root, and the guard below targets that
        // root's default profile.
        NodeProcess node(prepareProfileRoot(dir.filePath(QStringLiteral("root"))));
        QVERIFY(node.start());
        ProfileGuard guard(dir.filePath(QStringLiteral("root/default")));
        QCOMPARE(guard.acquire(), ProfileGuard::Outcome::heldByOther);
        QVERIFY(
            guard.error().contains(QStringLiteral("đang được một chương trình Velorin khác dùng")));
        // The error names the holder by the process id that the running node process reports.
        QVERIFY(guard.error().contains(QString::number(node.process->processId())));
        // The node is told to quit through its input and has to end with exit code 0 before the
        // profile is tried again.
        node.write(QStringLiteral("quit"));
        QCOMPARE(node.finish(), 0);
        // Once the node is gone the profile is free again.
        ProfileGuard after(dir.filePath(QStringLiteral("root/default")));
        QCOMPARE(after.acquire(), ProfileGuard::Outcome::owner);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_instance.moc"
