// A file between two velorin-node processes whose receiver is killed halfway: after the
// restart the transfer resumes from the part file on disk, the sender sends only what
// is missing, and the saved file has the right SHA-256.

#include "file_transfer.h"
#include "node_process.h"
#include "test_files.h"
#include "test_support.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

using velorin::Json;
using velorin::testing::NodeProcess;
using velorin::testing::number;
using velorin::testing::prepareProfileRoot;
using velorin::testing::sha256Of;
using velorin::testing::spinUntil;
using velorin::testing::text;
using velorin::testing::writeNoise;

class TestFilesProcess : public QObject {
    Q_OBJECT

private slots:
    // Runs two real node processes with a 128 MiB noise file. The receiver is killed with SIGKILL
    // once it has the accepted state on disk and at least half of the bytes. After a restart,
    // reconnecting alone must finish the file. The sender's first transferring event must start at
    // the size of the part file that survived the kill.
    void killedReceiverResumesFromItsPartFile() {
        QTemporaryDir dir;
        // 128 << 20 is 134217728 bytes, large enough that the kill lands mid-transfer.
        const qint64 size = 128LL << 20;
        const QString source = dir.filePath("movie.bin");
        // writeNoise gives the SHA-256 of the bytes it wrote, which is the reference for the saved
        // copy.
        const QString sha = writeNoise(source, size);

        NodeProcess a(prepareProfileRoot(dir.filePath("a"))),
            b(prepareProfileRoot(dir.filePath("b")));
        // Both processes get a 60 s wait for their commands and events, which the big transfer
        // needs.
        a.waitMs = b.waitMs = 60000;
        QVERIFY(a.start());
        QVERIFY(b.start());
        // The sender dials the receiver's listening port on loopback.
        QVERIFY(a.command(QStringLiteral("connect 127.0.0.1 %1").arg(b.port)).value("ok", false));

        const Json offered = a.command("sendfile " + b.id + " " + source);
        QVERIFY2(offered.value("ok", false), offered.dump().c_str());
        const std::string fileId = text(offered["item"], "id");
        // Waits until the receiver reports an incoming offer with the same item id that the sender
        // returned.
        QVERIFY(
            b.event("incoming", [&](const Json& j) { return text(j["item"], "id") == fileId; }));
        const Json accepted = b.command("accept " + a.id + " " + QString::fromStdString(fileId));
        QVERIFY2(accepted.value("ok", false), accepted.dump().c_str());

        // Halfway, once the accepted state is on disk, the receiver dies.
        const QString journal = b.root + "/default/data/chats/" + a.id + ".log";
        // Polls the receiver's chat journal with a's wait as the limit. The kill must come only
        // after the transferring state is saved, or the restart would have nothing to resume.
        QVERIFY(spinUntil(
            [&] {
                QFile file(journal);
                return file.open(QIODevice::ReadOnly) &&
                       file.readAll().contains("\"state\":\"transferring\"");
            },
            a.waitMs));
        // Waits until the receiver reports at least half of the bytes, so the part file holds a
        // sizable prefix.
        QVERIFY(b.event("progress", [&](const Json& j) {
            return text(j, "item") == fileId && number(j, "transferred") >= size / 2;
        }));
        // SIGKILL leaves the process no chance to tidy up, so the part file stays exactly as
        // written.
        b.signal(SIGKILL);
        QVERIFY(b.process->waitForFinished(10000));

        const QString part = b.root + "/default/downloads/Velorin/" +
                             velorin::partFileName(QString::fromStdString(fileId));
        // kept is the resume offset the sender must later report. The check demands a partial
        // file: at least half, but less than the whole.
        const qint64 kept = QFileInfo(part).size();
        QVERIFY2(kept >= size / 2 && kept < size, qPrintable(QString::number(kept)));
        // The sender must first see the transfer fail after losing its peer.
        QVERIFY(a.fileEvent(fileId, "file", "failed"));

        // After the restart the connection alone resumes the file.
        const qsizetype afterRestart = a.lines.size();
        // The restarted receiver reuses its profile root, where its part file and journal are.
        QVERIFY(b.start());
        QVERIFY(b.command(QStringLiteral("connect 127.0.0.1 %1").arg(a.port)).value("ok", false));
        // Searching from afterRestart skips the events a emitted before the kill.
        const Json* resumed = a.fileEvent(fileId, "file", "transferring", afterRestart);
        QVERIFY(resumed);
        QCOMPARE(number(*resumed, "transferred"), kept);  // only the missing part is sent

        // The receiver's done event carries the path of the finished file.
        const Json* done = b.fileEvent(fileId, "file", "done");
        QVERIFY(done);
        QVERIFY(a.fileEvent(fileId, "file", "done", afterRestart));
        const QString saved = QString::fromStdString(text(*done, "path"));
        // The saved file takes the offered file's name, size and hash, and the part file is gone.
        QCOMPARE(QFileInfo(saved).fileName(), QStringLiteral("movie.bin"));
        QCOMPARE(QFileInfo(saved).size(), size);
        QCOMPARE(sha256Of(saved), sha);
        QVERIFY(!QFile::exists(part));

        // Progress on the sender never went back below the resumed offset.
        for (qsizetype i = afterRestart; i < a.lines.size(); ++i) {
            // Checks every progress line for this item since the restart. None may fall below the
            // resume offset.
            const Json& j = a.lines[i];
            if (text(j, "event") == "progress" && text(j, "item") == fileId)
                QVERIFY(number(j, "transferred") >= kept);
        }
    }
};

QTEST_GUILESS_MAIN(TestFilesProcess)
#include "test_files_process.moc"
