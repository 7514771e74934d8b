// A file between two velorin-node processes whose receiver is killed halfway: after the
// restart the transfer resumes from the part file on disk, the sender sends only what
// is missing, and the saved file has the right SHA-256.

#include "file_transfer.h"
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
using velorin::testing::spinUntil;

namespace {

constexpr int waitMs = 60000;

std::string text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

qint64 number(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<qint64>() : -1;
}

// One velorin-node process with JSON output, and every line it printed.
class Node {
public:
    explicit Node(QString root) : root(std::move(root)) {
        // The relay client stays off so that everything runs on loopback.
        QDir().mkpath(this->root + "/default/data");
        QFile settings(this->root + "/default/data/settings.json");
        if (settings.open(QIODevice::WriteOnly))
            settings.write(R"({"bridgeEnabled":false,"bridgeHost":"relay.invalid"})");
    }
    ~Node() {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    bool start() {
        lines.clear();
        buffer.clear();
        process = std::make_unique<QProcess>();
        process->setProgram(QStringLiteral(VELORIN_BUILD_DIR "/node/velorin-node"));
        process->setArguments(
            {"--profile-root", root, "--json", "--no-discovery", "--listen", "127.0.0.1"});
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput,
                         [this] { readOutput(); });
        process->start();
        if (!process->waitForStarted(10000))
            return false;
        const Json* started = waitFor([](const Json& j) { return text(j, "event") == "started"; });
        if (!started)
            return false;
        id = QString::fromStdString(text(*started, "id"));
        port = int(number(*started, "port"));
        return true;
    }

    // Sends one command; gives its answer (null on time-out).
    Json command(const QString& line) {
        const qsizetype from = lines.size();
        process->write(line.toUtf8() + '\n');
        const Json* answer = waitFor([](const Json& j) { return j.contains("ok"); }, from);
        return answer ? *answer : Json();
    }

    // The first printed object from line `from` on that matches (null on time-out).
    const Json* waitFor(const std::function<bool(const Json&)>& match, qsizetype from = 0) {
        const Json* found = nullptr;
        spinUntil(
            [&] {
                for (qsizetype i = from; i < lines.size(); ++i) {
                    if (match(lines[i])) {
                        found = &lines[i];
                        return true;
                    }
                }
                return process->state() == QProcess::NotRunning;
            },
            waitMs);
        return found;
    }

    const Json* fileEvent(const std::string& item, const char* kind, const char* state = nullptr,
                          qsizetype from = 0) {
        return waitFor(
            [&](const Json& j) {
                return text(j, "event") == kind && text(j, "item") == item &&
                       (!state || text(j, "state") == state);
            },
            from);
    }

    QString root;
    QString id;
    int port = 0;
    QList<Json> lines;
    std::unique_ptr<QProcess> process;

private:
    void readOutput() {
        buffer += process->readAllStandardOutput();
        qsizetype newline;
        while ((newline = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(newline);
            buffer.remove(0, newline + 1);
            try {
                lines.append(Json::parse(line.toStdString()));
            } catch (const std::exception&) {
                lines.append(Json{{"unparsed", line.toStdString()}});
            }
        }
    }

    QByteArray buffer;
};

// Writes `size` pseudo-random bytes in pieces; gives their SHA-256 in hex.
QString writeNoise(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    velorin::crypto::Sha256 hash;
    QRandomGenerator generator(42);
    std::vector<quint32> words(1 << 18);
    for (qint64 written = 0; written < size;) {
        generator.fillRange(words.data(), qsizetype(words.size()));
        const qint64 n = std::min<qint64>(size - written, qint64(words.size() * 4));
        const QByteArrayView piece(reinterpret_cast<const char*>(words.data()), n);
        hash.add(piece);
        file.write(piece.data(), n);
        written += n;
    }
    return QString::fromLatin1(hash.finish().toHex());
}

QString sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    velorin::crypto::Sha256 hash;
    while (!file.atEnd())
        hash.add(file.read(1 << 20));
    return QString::fromLatin1(hash.finish().toHex());
}

}  // namespace

class TestFilesProcess : public QObject {
    Q_OBJECT

private slots:
    void killedReceiverResumesFromItsPartFile() {
        QTemporaryDir dir;
        const qint64 size = 128LL << 20;
        const QString source = dir.filePath("movie.bin");
        const QString sha = writeNoise(source, size);

        Node a(dir.filePath("a")), b(dir.filePath("b"));
        QVERIFY(a.start());
        QVERIFY(b.start());
        QVERIFY(a.command(QStringLiteral("connect 127.0.0.1 %1").arg(b.port)).value("ok", false));

        const Json offered = a.command("sendfile " + b.id + " " + source);
        QVERIFY2(offered.value("ok", false), offered.dump().c_str());
        const std::string fileId = text(offered["item"], "id");
        QVERIFY(b.waitFor([&](const Json& j) {
            return text(j, "event") == "incoming" && text(j["item"], "id") == fileId;
        }));
        const Json accepted = b.command("accept " + a.id + " " + QString::fromStdString(fileId));
        QVERIFY2(accepted.value("ok", false), accepted.dump().c_str());

        // Halfway, once the accepted state is on disk, the receiver dies.
        const QString journal = b.root + "/default/data/chats/" + a.id + ".log";
        QVERIFY(b.waitFor([&](const Json& j) {
            if (text(j, "event") != "progress" || text(j, "item") != fileId ||
                number(j, "transferred") < size / 2)
                return false;
            QFile file(journal);
            return file.open(QIODevice::ReadOnly) &&
                   file.readAll().contains("\"state\":\"transferring\"");
        }));
        ::kill(pid_t(b.process->processId()), SIGKILL);
        QVERIFY(b.process->waitForFinished(10000));

        const QString part = b.root + "/default/downloads/Velorin/" +
                             velorin::partFileName(QString::fromStdString(fileId));
        const qint64 kept = QFileInfo(part).size();
        QVERIFY2(kept >= size / 2 && kept < size, qPrintable(QString::number(kept)));
        QVERIFY(a.fileEvent(fileId, "file", "failed"));

        // After the restart the connection alone resumes the file.
        const qsizetype afterRestart = a.lines.size();
        QVERIFY(b.start());
        QVERIFY(b.command(QStringLiteral("connect 127.0.0.1 %1").arg(a.port)).value("ok", false));
        const Json* resumed = a.fileEvent(fileId, "file", "transferring", afterRestart);
        QVERIFY(resumed);
        QCOMPARE(number(*resumed, "transferred"), kept);  // only the missing part is sent

        const Json* done = b.fileEvent(fileId, "file", "done");
        QVERIFY(done);
        QVERIFY(a.fileEvent(fileId, "file", "done", afterRestart));
        const QString saved = QString::fromStdString(text(*done, "path"));
        QCOMPARE(QFileInfo(saved).fileName(), QStringLiteral("movie.bin"));
        QCOMPARE(QFileInfo(saved).size(), size);
        QCOMPARE(sha256Of(saved), sha);
        QVERIFY(!QFile::exists(part));

        // Progress on the sender never went back below the resumed offset.
        for (qsizetype i = afterRestart; i < a.lines.size(); ++i) {
            const Json& j = a.lines[i];
            if (text(j, "event") == "progress" && text(j, "item") == fileId)
                QVERIFY(number(j, "transferred") >= kept);
        }
    }
};

QTEST_GUILESS_MAIN(TestFilesProcess)
#include "test_files_process.moc"
