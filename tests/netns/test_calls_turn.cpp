// A call between two hosts on separate subnets that cannot route to each other. A third
// host that both reach runs velorin-relay and a TURN server (coturn) sharing a secret;
// the two velorin-node processes reach each other through the relay, and their call's
// media goes through TURN with the credentials the relay hands out.
//
// Layout (this test's own network namespace is the server host; forwarding stays off):
//
//   host A (10.91.1.2) --- 10.91.1.1 [server: 10.90.0.1 relay + TURN] 10.91.2.1 --- host B
//   (10.91.2.2)

#include "node_process.h"
#include "private_network.h"
#include "turn_server.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

using namespace velorin;
using namespace velorin::testing;

namespace {

const QString serverAddress = QStringLiteral("10.90.0.1");
constexpr int relayPort = 45900;
constexpr quint16 turnPort = 3478;

QString relayProgram() {
    return QStringLiteral(VELORIN_BUILD_DIR "/relay/velorin-relay");
}

// A host: a network namespace held open by a process that dies with the test.
struct Host {
    QProcess holder;
    QString pid;

    // Makes the namespace and links it to the server as `hostAddress`/24 with the server
    // side at `gateway`, the default route through it.
    bool build(const QString& link, const QString& hostAddress, const QString& gateway) {
        holder.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        holder.start(QStringLiteral("unshare"), {"--net", "sleep", "3600"});
        if (!holder.waitForStarted(5000))
            return false;
        pid = QString::number(holder.processId());
        const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
        if (!spinUntil(
                [&] {
                    const QString ns = QFile::symLinkTarget("/proc/" + pid + "/ns/net");
                    return !ns.isEmpty() && ns != own;
                },
                5000))
            return false;
        return shell(QStringLiteral("ip link add %1 type veth peer name eth0 netns %2 && "
                                    "ip addr add %3/24 dev %1 && ip link set %1 up && "
                                    "nsenter -t %2 -n sh -c 'ip link set lo up && "
                                    "ip addr add %4/24 dev eth0 && ip link set eth0 up && "
                                    "ip route add default via %3'")
                         .arg(link, pid, gateway, hostAddress));
    }
    QStringList enter() const { return {"nsenter", "-t", pid, "-n"}; }
    // Whether a TCP connection attempt to `address` gets any answer (accepted or refused)
    // within a second.
    bool reaches(const QString& address) const {
        const QString probe = QStringLiteral(
                                  "import socket,sys\n"
                                  "try:\n"
                                  "    socket.create_connection(('%1', 9), 1)\n"
                                  "except ConnectionRefusedError:\n"
                                  "    pass\n"
                                  "except OSError:\n"
                                  "    sys.exit(1)\n")
                                  .arg(address);
        QString output;
        return shell(QStringLiteral("nsenter -t %1 -n python3 -c \"%2\"").arg(pid, probe), &output);
    }
};

bool truthy(const Json& e, const char* key) {
    const auto it = e.find(key);
    return it != e.end() && it->is_boolean() && it->get<bool>();
}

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
        30000);
}

bool delivered(NodeProcess& from, const Json& sent) {
    const std::string id = text(sent.value("item", Json::object()), "id");
    return !id.empty() && from.event("status", [&](const Json& j) {
        return text(j, "item") == id && text(j, "status") == "delivered";
    }) != nullptr;
}

}  // namespace

class TestCallsTurn : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    Host hostA, hostB;
    std::unique_ptr<QProcess> relay;
    std::unique_ptr<TurnServer> turn;

private slots:
    void initTestCase() {
        if (!QFile::exists(relayProgram()) || !QFile::exists(nodeProgram()))
            QSKIP("velorin-relay or velorin-node is not built");
        if (::geteuid() != 0)
            QSKIP("needs root for network namespaces");
        if (!TurnServer::available())
            QSKIP("turnserver (coturn) is not installed");
        for (const char* tool : {"ip", "nsenter", "unshare", "python3"})
            if (!shell(QStringLiteral("command -v %1").arg(QLatin1String(tool))))
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        if (const QString why = enterPrivateNetwork(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // The server's own address; forwarding stays off (as in every new namespace).
        QVERIFY(addInterface("srv0", serverAddress + "/32"));
        QVERIFY(hostA.build("to-a", "10.91.1.2", "10.91.1.1"));
        QVERIFY(hostB.build("to-b", "10.91.2.2", "10.91.2.1"));
        // Both reach the server; neither reaches the other.
        QVERIFY(hostA.reaches(serverAddress));
        QVERIFY(hostB.reaches(serverAddress));
        QVERIFY(!hostA.reaches("10.91.2.2"));
        QVERIFY(!hostB.reaches("10.91.1.2"));

        turn = std::make_unique<TurnServer>();
        QVERIFY(turn->start(serverAddress, {}, turnPort));

        const QString config = dir.filePath("relay.json");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        Json relayConfig = Json::object();
        relayConfig["listen"] = ustr(serverAddress);
        relayConfig["port"] = relayPort;
        relayConfig["turn"] = Json{
            {"urls",
             Json::array({ustr(
                 QStringLiteral("turn:%1:%2?transport=udp").arg(serverAddress).arg(turnPort))})},
            {"secret", ustr(turn->secret)},
            {"ttl", 3600}};
        file.write(QByteArray::fromStdString(relayConfig.dump()));
        file.close();
        relay = std::make_unique<QProcess>();
        relay->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        relay->start(relayProgram(), {"--config", config});
        QVERIFY(relay->waitForStarted(10000));
    }

    void cleanupTestCase() {
        if (relay && relay->state() != QProcess::NotRunning) {
            relay->kill();
            relay->waitForFinished(5000);
        }
        turn.reset();
    }

    void videoCallThroughTurn() {
        NodeProcess a(prepareProfileRoot(dir.filePath("a")));
        NodeProcess b(prepareProfileRoot(dir.filePath("b")));
        a.wrapper = hostA.enter();
        b.wrapper = hostB.enter();
        a.waitMs = b.waitMs = 60000;
        QVERIFY(a.start({"--relay-on", "--media", "test"}));
        QVERIFY(b.start({"--relay-on", "--media", "test"}));
        const QString point = QStringLiteral("relay %1 %2").arg(serverAddress).arg(relayPort);
        QVERIFY(truthy(a.command(point), "ok"));
        QVERIFY(truthy(b.command(point), "ok"));
        QVERIFY(seesThroughRelay(a, b.id));
        QVERIFY(seesThroughRelay(b, a.id));
        // A text each way makes them each other's contacts, whom calls may reach.
        QVERIFY(delivered(a, a.command("send " + b.id + " chào")));
        QVERIFY(delivered(b, b.command("send " + a.id + " chào bạn")));

        const int allocationsBefore = turn->allocations();
        QVERIFY(truthy(a.command("call " + b.id + " video"), "ok"));
        QVERIFY(b.event("call", [](const Json& e) { return text(e, "step") == "incoming"; }));
        QVERIFY(truthy(b.command("answer"), "ok"));
        QVERIFY(a.event("call-connected", [](const Json&) { return true; }));
        QVERIFY(b.event("call-connected", [](const Json&) { return true; }));
        const auto flowing = [](const Json& e) {
            return number(e, "remoteFrames") >= 5 && number(e, "remoteAudio") >= 10;
        };
        QVERIFY(a.event("call-media", flowing));
        QVERIFY(b.event("call-media", flowing));
        // The only way between the hosts is the TURN server's relay.
        QVERIFY(turn->allocations() > allocationsBefore);

        QVERIFY(truthy(a.command("hangup"), "ok"));
        QVERIFY(b.event("call-ended", [](const Json& e) { return text(e, "reason") == "hangUp"; }));
        QVERIFY(truthy(a.command("quit"), "ok"));
        QVERIFY(truthy(b.command("quit"), "ok"));
        QCOMPARE(a.finish(), 0);
        QCOMPARE(b.finish(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCallsTurn)
#include "test_calls_turn.moc"
