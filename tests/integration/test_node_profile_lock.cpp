// The profile lock of velorin-node: a live node keeps a second one off its profile and is
// named by its pid; a lock left by a node that is gone is taken over; and a profile folder
// that cannot be written (full, read-only) is reported as such, never as "in use".

#include "node_process.h"
#include "scratch_mount.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using velorin::Json;
using velorin::testing::NodeProcess;
using velorin::testing::nodeProgram;
using velorin::testing::prepareProfileRoot;
using velorin::testing::ScratchMount;
using velorin::testing::text;

namespace {

// The profile folder velorin-node uses under a profile root.
QString profileDirOf(const QString& root) {
    return root + "/default";
}

// The pid of a process that has ended.
qint64 goneProcess() {
    QProcess process;
    process.start("true");
    process.waitForFinished();
    return process.processId() > 0 ? process.processId() : 999999;
}

// A lock file as a node writes it: pid, program name, host name.
void leaveLockFile(const QString& root, qint64 pid) {
    QFile lock(profileDirOf(root) + "/velorin-node.lock");
    QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
    lock.write(QByteArray::number(pid) + "\nvelorin-node\n" + QSysInfo::machineHostName().toUtf8() +
               "\n");
}

// Starts a node that must be refused; its error text.
std::string refusal(const QString& root) {
    NodeProcess node(root);
    if (node.start())
        return "started";
    if (node.finish() != 1)
        return "did not exit with 1";
    const Json* error = node.event("error", [](const Json&) { return true; });
    return error ? text(*error, "error") : "no error event";
}

}  // namespace

class TestNodeProfileLock : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFile::exists(nodeProgram()), "build the velorin-node target first");
    }

    void liveNodeIsNamedByItsPid() {
        QTemporaryDir dir;
        const QString root = prepareProfileRoot(dir.filePath("one"));
        NodeProcess first(root);
        QVERIFY(first.start());
        const std::string expected =
            QStringLiteral("the profile %1 is in use by another node (pid %2)")
                .arg(profileDirOf(root))
                .arg(first.process->processId())
                .toStdString();
        QCOMPARE(refusal(root), expected);
        // The refused node touched nothing: the first one still runs on its lock.
        QCOMPARE(first.command("id").value("ok", false), true);
        QVERIFY(QFile::exists(profileDirOf(root) + "/velorin-node.lock"));
    }

    void lockOfAGoneNodeIsTakenOver_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("naming its pid") << QByteArray();
        // Made, and then the power failed before its content reached the disk.
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("damaged") << QByteArray("\0\0\0\0");
    }

    void lockOfAGoneNodeIsTakenOver() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString root = prepareProfileRoot(dir.filePath("one"));
        leaveLockFile(root, goneProcess());
        QFile lock(profileDirOf(root) + "/velorin-node.lock");
        if (!content.isNull()) {
            QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lock.write(content);
            QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                     QFileDevice::FileModificationTime));
            lock.close();
        }
        NodeProcess node(root);
        QVERIFY(node.start());
        QCOMPARE(node.command("id").value("ok", false), true);
        QVERIFY(lock.open(QIODevice::ReadOnly));
        QVERIFY(lock.readAll().startsWith(QByteArray::number(node.process->processId()) + "\n"));
    }

    void unwritableProfileIsNotInUse_data() {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("leftLock");
        QTest::addColumn<QString>("expected");
        const QString create = "cannot create the lock file {file}: %1";
        const QString replace =
            "cannot replace the lock file {file} left by a node that is gone (pid {pid}): %1";
        const QString full = "no space left on the file system";
        const QString readOnly = "the file system is read-only";
        QTest::newRow("full disk") << false << false << create.arg(full);
        QTest::newRow("full disk, lock left by a crash") << false << true << replace.arg(full);
        QTest::newRow("read-only") << true << false << create.arg(readOnly);
        QTest::newRow("read-only, lock left by a crash") << true << true << replace.arg(readOnly);
    }

    void unwritableProfileIsNotInUse() {
        QFETCH(bool, readOnly);
        QFETCH(bool, leftLock);
        QFETCH(QString, expected);
        ScratchMount disk;
        if (!disk.mounted())
            QSKIP(qPrintable(disk.skipReason()));
        const QString root = prepareProfileRoot(disk.path() + "/root");
        const qint64 gone = goneProcess();
        if (leftLock)
            leaveLockFile(root, gone);
        if (readOnly)
            QVERIFY(disk.remountReadOnly());
        else
            QVERIFY(disk.fill());

        const QString lockFile = profileDirOf(root) + "/velorin-node.lock";
        QCOMPARE(QString::fromStdString(refusal(root)),
                 expected.replace("{file}", lockFile).replace("{pid}", QString::number(gone)));
        // The left lock is kept for the administrator to see; no probe file remains.
        QCOMPARE(QFile::exists(lockFile), leftLock);
        QCOMPARE(QDir(profileDirOf(root))
                     .entryList({".velorin-node.lock.probe-*"}, QDir::Hidden | QDir::Files),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(TestNodeProfileLock)
#include "test_node_profile_lock.moc"
