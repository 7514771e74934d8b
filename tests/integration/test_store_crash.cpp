// Crash safety: a writer process is killed with SIGKILL at random moments, again and
// again on the same data folder. After every kill a fresh store must find every item
// whose flush had completed, and no file may be damaged.

#include "app_log.h"
#include "store.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <signal.h>

using namespace velorin;
using velorin::testing::run;

namespace {

struct Confirmed {
    QString conversation;
    QString id;
};

// Complete lines only: the kill may cut the last one short.
QList<Confirmed> parseConfirmed(const QByteArray& out) {
    QList<Confirmed> confirmed;
    const qsizetype end = out.lastIndexOf('\n');
    if (end < 0)
        return confirmed;
    for (const QByteArray& line : out.left(end).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2)
            confirmed.append({QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1])});
    }
    return confirmed;
}

}  // namespace

class TestStoreCrash : public QObject {
    Q_OBJECT

private slots:
    void killedWriterLosesNothingConfirmed() {
        const QString writer = QStringLiteral(VELORIN_BUILD_DIR "/tests/store_writer");
        QVERIFY2(QFile::exists(writer), "build the store_writer program first");
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString dir = tmp.path();

        QList<Confirmed> confirmed;
        int kills = 0;
        int tornLines = 0;
        QElapsedTimer clock;
        clock.start();
        QRandomGenerator random(20240611);
        while (kills < 50 || (kills < 60 && clock.elapsed() < 20'000)) {
            QProcess process;
            process.setProcessChannelMode(QProcess::SeparateChannels);
            process.start(writer, {dir});
            QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
            // Now and then while it starts and loads; otherwise once it has confirmed a first
            // flush, at a random moment of the writes that follow.
            if (random.bounded(8) == 0) {
                QTest::qWait(int(random.bounded(60)));
            } else {
                QVERIFY(testing::spinUntil(
                    [&] { return process.canReadLine() || process.state() != QProcess::Running; },
                    20'000));
                QTest::qWait(int(random.bounded(150)));
            }
            QCOMPARE(process.state(), QProcess::Running);
            ::kill(pid_t(process.processId()), SIGKILL);
            QVERIFY(process.waitForFinished(5000));
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
            ++kills;
            const QByteArray errors = process.readAllStandardError();
            QVERIFY2(!errors.contains("store_writer:"), errors.constData());
            confirmed += parseConfirmed(process.readAllStandardOutput());

            // Every file parses; nothing was moved aside.
            QDirIterator files(dir, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                QVERIFY2(!path.contains(".corrupt-"), qPrintable(path));
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadOnly));
                const QByteArray content = f.readAll();
                if (path.endsWith(".json")) {
                    const Json parsed = Json::parse(content.toStdString(), nullptr, false);
                    QVERIFY2(parsed.is_array(), qPrintable(path));
                } else if (path.endsWith(".log")) {
                    for (const QByteArray& line : content.split('\n')) {
                        if (line.isEmpty())
                            continue;
                        // A write cut by the kill may leave a partial line; later lines start
                        // afresh.
                        if (!Json::parse(line.toStdString(), nullptr, false).is_object())
                            ++tornLines;
                    }
                }
            }

            ChatStore store(dir);
            run(store.load());
            for (const Confirmed& c : confirmed) {
                const QList<ChatItem>* list = store.chats.get(c.conversation);
                const bool found =
                    list && std::any_of(list->begin(), list->end(),
                                        [&](const ChatItem& item) { return item.id == c.id; });
                QVERIFY2(found, qPrintable(QStringLiteral("after kill %1: %2 %3 is lost")
                                               .arg(kills)
                                               .arg(c.conversation, c.id)));
            }
        }
        QVERIFY(kills >= 50);
        QVERIFY2(confirmed.size() >= 50, "the writer confirmed too little to prove anything");
        QVERIFY2(tornLines <= kills, "more partial journal lines than kills");
        qInfo("%d kills, %lld confirmed items, %d partial journal lines, %lld ms", kills,
              (long long)confirmed.size(), tornLines, (long long)clock.elapsed());
    }
};

QTEST_GUILESS_MAIN(TestStoreCrash)
#include "test_store_crash.moc"
