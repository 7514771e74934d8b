// Two velorin-node processes with discovery off that reach each other only through a
// velorin-relay process: both log in, texts go both ways with acknowledgements, and a
// file whose relay is killed halfway completes by resuming once the relay is back.

#include "node_process.h"
#include "test_files.h"
#include "test_support.h"
#include "util/crypto.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using velorin::Json;
using velorin::testing::NodeProcess;
using velorin::testing::number;
using velorin::testing::prepareProfileRoot;
using velorin::testing::sha256Of;
using velorin::testing::spinUntil;
using velorin::testing::text;
using velorin::testing::writeNoise;

namespace {

QString relayProgram() {
    return QStringLiteral(VELORIN_BUILD_DIR "/relay/velorin-relay");
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

// velorin-relay on 127.0.0.1:port with a configuration file of its own.
class RelayProcess {
public:
    RelayProcess(const QString& dir, quint16 port) : config(dir + "/relay.json") {
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral(R"({"listen":"127.0.0.1","port":%1,"token":"mã văn phòng"})")
                    .arg(port)
                    .toUtf8());
    }
    ~RelayProcess() { kill(); }

    bool start() {
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(relayProgram(), {"--config", config});
        return process->waitForStarted(10000);
    }
    void kill() {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    }

    QString config;
    std::unique_ptr<QProcess> process;
};

// The relay answer says `peer` is online through it.
bool seesThroughRelay(NodeProcess& node, const QString& peer) {
    return spinUntil(
        [&] {
            const Json r = node.command("relay");
            if (text(r, "state") != "online")
                return false;
            for (const Json& p : r.value("online", Json::array()))
                if (text(p, "id") == peer.toStdString())
                    return true;
            return false;
        },
        20000);
}

bool delivered(NodeProcess& from, const Json& sent) {
    const std::string id = text(sent["item"], "id");
    return from.event("status", [&](const Json& j) {
        return text(j, "item") == id && text(j, "status") == "delivered";
    }) != nullptr;
}

}  // namespace

class TestRelayProcess : public QObject {
    Q_OBJECT
private slots:
    void nodesReachEachOtherOnlyThroughTheRelay() {
        QTemporaryDir dir;
        const quint16 port = freePort();
        RelayProcess relay(dir.path(), port);
        QVERIFY(relay.start());

        NodeProcess a(prepareProfileRoot(dir.filePath("a"))),
            b(prepareProfileRoot(dir.filePath("b")));
        a.waitMs = b.waitMs = 60000;
        QVERIFY(a.start({"--relay-on"}));
        QVERIFY(b.start({"--relay-on"}));
        const QString point = QStringLiteral("relay 127.0.0.1 %1 mã văn phòng").arg(port);
        QVERIFY(a.command(point).value("ok", false));
        QVERIFY(b.command(point).value("ok", false));
        QVERIFY(seesThroughRelay(a, b.id));
        QVERIFY(seesThroughRelay(b, a.id));
        // The settings were saved: code set, the relay on.
        QFile saved(a.root + "/default/data/settings.json");
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const Json settings = Json::parse(saved.readAll().toStdString());
        QVERIFY(settings["bridgeEnabled"] == Json(true));
        QVERIFY(settings["bridgePort"] == Json(port));

        // Texts both ways, acknowledged.
        const Json hello = a.command("send " + b.id + " xin chào qua máy trung chuyển");
        QVERIFY(hello.value("ok", false));
        QVERIFY(delivered(a, hello));
        // b keeps it (a stranger through the relay is not announced under the default
        // reach rule, but the text is stored and acknowledged).
        bool kept = false;
        for (const Json& item : b.history(a.id))
            kept = kept || text(item, "id") == text(hello["item"], "id");
        QVERIFY(kept);
        const Json reply = b.command("send " + a.id + " chào bạn");
        QVERIFY(delivered(b, reply));
        const Json peers = a.command("peers");
        bool relayed = false;
        for (const Json& p : peers.value("peers", Json::array()))
            if (text(p, "id") == b.id.toStdString())
                relayed = p.value("relay", false) && p.value("connected", false);
        QVERIFY(relayed);

        // A file from b to a; the relay dies halfway and comes back.
        const qint64 size = 48LL << 20;
        const QString source = dir.filePath("report.bin");
        const QString sha = writeNoise(source, size);
        const Json offered = b.command("sendfile " + a.id + " " + source);
        QVERIFY2(offered.value("ok", false), offered.dump().c_str());
        const std::string fileId = text(offered["item"], "id");
        QVERIFY(
            a.event("incoming", [&](const Json& j) { return text(j["item"], "id") == fileId; }));
        QVERIFY(
            a.command("accept " + b.id + " " + QString::fromStdString(fileId)).value("ok", false));
        QVERIFY(a.event("progress", [&](const Json& j) {
            return text(j, "item") == fileId && number(j, "transferred") >= 4 << 20;
        }));
        relay.process->kill();  // SIGKILL
        QVERIFY(relay.process->waitForFinished(10000));
        QVERIFY(a.event("relay", [](const Json& j) { return text(j, "state") == "failed"; }));
        QVERIFY(a.fileEvent(fileId, "file", "failed"));

        const qsizetype mark = a.lines.size();
        QVERIFY(relay.start());
        // Both clients come back by themselves.
        QVERIFY(a.event(
            "relay", [](const Json& j) { return text(j, "state") == "online"; }, -1, mark));
        QVERIFY(seesThroughRelay(b, a.id));
        // The next connection resumes the file.
        const Json again = a.command("send " + b.id + " tiếp tục nhé");
        QVERIFY(delivered(a, again));
        const Json* done = a.fileEvent(fileId, "file", "done", mark);
        QVERIFY(done);
        const QString path = QString::fromStdString(text(*done, "path"));
        QCOMPARE(QFileInfo(path).size(), size);
        QCOMPARE(sha256Of(path), sha);
    }
};

QTEST_GUILESS_MAIN(TestRelayProcess)
#include "test_relay_process.moc"
