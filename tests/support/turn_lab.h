#pragma once

// Two hosts on separate subnets that cannot route to each other, and a server host that
// both reach, running velorin-relay and a TURN server (coturn) that share a secret. Nodes
// on the two hosts find each other only through the relay, and a call between them can
// carry its media only through TURN, with the credentials the relay hands out.
//
// Layout (the calling process's own new network namespace is the server host; forwarding
// stays off, as in every new namespace):
//
//   host A (10.91.1.2) --- 10.91.1.1 [server: 10.90.0.1 relay + TURN] 10.91.2.1 --- host B
//   (10.91.2.2)
//
//     TurnLab lab;
//     if (const QString why = TurnLab::unavailable(); !why.isEmpty())
//         QSKIP(qPrintable(why));
//     QCOMPARE(lab.build(), QString());
//     node.wrapper = lab.hostA.enter();
//
// Needs root, ip, nsenter, unshare, python3 and turnserver. Every host and server dies with
// the process that built the lab.

#include "node_process.h"
#include "private_network.h"
#include "turn_server.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace velorin::testing {

inline QString relayProgram() {
    return QStringLiteral(VELORIN_BUILD_DIR "/relay/velorin-relay");
}

// A host: a network namespace held open by a process that dies with its maker.
struct LabHost {
    QProcess holder;
    QString pid;
    QTemporaryDir marks;

    ~LabHost() {
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished(3000);
        }
    }

    // Makes the namespace and links it to the current one as `hostAddress`/24 with this
    // side at `gateway`, the default route through it. The empty text on success.
    QString build(const QString& link, const QString& hostAddress, const QString& gateway) {
        holder.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // The shell marks a file once it runs, which is after `unshare` has made the
        // namespace its own; only then can the interface be moved in.
        const QString mark = marks.filePath(link);
        holder.start(
            QStringLiteral("unshare"),
            {"--net", "sh", "-c", QStringLiteral("touch '%1' && exec sleep 3600").arg(mark)});
        if (!holder.waitForStarted(5000))
            return QStringLiteral("unshare did not start");
        pid = QString::number(holder.processId());
        if (!spinUntil([&] { return QFile::exists(mark); }, 5000))
            return QStringLiteral("the host's namespace did not appear");
        QString output;
        if (!shell(QStringLiteral("ip link add %1 type veth peer name eth0 netns %2 && "
                                  "ip addr add %3/24 dev %1 && ip link set %1 up && "
                                  "nsenter -t %2 -n sh -c 'ip link set lo up && "
                                  "ip addr add %4/24 dev eth0 && ip link set eth0 up && "
                                  "ip route add default via %3'")
                       .arg(link, pid, gateway, hostAddress),
                   &output))
            return QStringLiteral("cannot link host %1: %2").arg(hostAddress, output);
        return {};
    }

    // The prefix that runs a program on this host.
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

class TurnLab {
public:
    static inline const QString serverAddress = QStringLiteral("10.90.0.1");
    static constexpr int relayPort = 45900;
    static constexpr quint16 turnPort = 3478;

    ~TurnLab() {
        if (relay && relay->state() != QProcess::NotRunning) {
            relay->kill();
            relay->waitForFinished(5000);
        }
    }

    // Why a lab cannot be built on this machine, or the empty text.
    static QString unavailable() {
        if (!QFile::exists(relayProgram()) || !QFile::exists(nodeProgram()))
            return QStringLiteral("velorin-relay or velorin-node is not built");
        if (::geteuid() != 0)
            return QStringLiteral("needs root for network namespaces");
        if (!TurnServer::available())
            return QStringLiteral("turnserver (coturn) is not installed");
        for (const char* tool : {"ip", "nsenter", "unshare", "python3"}) {
            if (!shell(QStringLiteral("command -v %1").arg(QLatin1String(tool))))
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        }
        return {};
    }

    // Moves the calling process into a network namespace of its own (the server host),
    // builds both hosts, checks that each reaches the server and not the other, and starts
    // TURN and the relay on the server. The empty text on success, else what failed.
    QString build() {
        if (const QString why = enterPrivateNetwork(); !why.isEmpty())
            return why;
        if (!addInterface(QStringLiteral("srv0"), serverAddress + "/32"))
            return QStringLiteral("cannot give the server its address");
        if (const QString why = hostA.build("to-a", "10.91.1.2", "10.91.1.1"); !why.isEmpty())
            return why;
        if (const QString why = hostB.build("to-b", "10.91.2.2", "10.91.2.1"); !why.isEmpty())
            return why;
        if (!hostA.reaches(serverAddress) || !hostB.reaches(serverAddress))
            return QStringLiteral("a host does not reach the server");
        if (hostA.reaches("10.91.2.2") || hostB.reaches("10.91.1.2"))
            return QStringLiteral("the hosts reach each other directly");

        turn = std::make_unique<TurnServer>();
        if (!turn->start(serverAddress, {}, turnPort))
            return QStringLiteral("the TURN server did not start");

        const QString config = files.filePath("relay.json");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write the relay's configuration");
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
        relay->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        relay->start(relayProgram(), {"--config", config});
        if (!relay->waitForStarted(10000))
            return QStringLiteral("velorin-relay did not start");
        return {};
    }

    // Starts `a` on host A and `b` on host B with the test media sources, points both at
    // the relay, waits until each sees the other online through it and trades a text each
    // way (which makes them each other's contacts, whom calls may reach). The empty text
    // on success, else what failed.
    QString joinThroughRelay(NodeProcess& a, NodeProcess& b) {
        a.wrapper = hostA.enter();
        b.wrapper = hostB.enter();
        a.waitMs = b.waitMs = 60000;
        if (!a.start({"--relay-on", "--media", "test"}) ||
            !b.start({"--relay-on", "--media", "test"}))
            return QStringLiteral("a node did not start");
        const QString point = QStringLiteral("relay %1 %2").arg(serverAddress).arg(relayPort);
        if (!truthy(a.command(point), "ok") || !truthy(b.command(point), "ok"))
            return QStringLiteral("a node did not take the relay");
        if (!seesThroughRelay(a, b.id) || !seesThroughRelay(b, a.id))
            return QStringLiteral("the nodes do not see each other through the relay");
        if (!delivered(a, a.command("send " + b.id + " chào")) ||
            !delivered(b, b.command("send " + a.id + " chào bạn")))
            return QStringLiteral("a text through the relay was not delivered");
        return {};
    }

    LabHost hostA, hostB;
    std::unique_ptr<TurnServer> turn;
    std::unique_ptr<QProcess> relay;

private:
    static bool truthy(const Json& e, const char* key) {
        const auto it = e.find(key);
        return it != e.end() && it->is_boolean() && it->get<bool>();
    }

    // The relay answer says `peer` is online through it.
    static bool seesThroughRelay(NodeProcess& node, const QString& peer) {
        return spinUntil(
            [&] {
                const Json r = node.command("relay");
                if (text(r, "state") != "online")
                    return false;
                for (const Json& p : r.value("online", Json::array())) {
                    if (text(p, "id") == peer.toStdString())
                        return true;
                }
                return false;
            },
            30000);
    }

    static bool delivered(NodeProcess& from, const Json& sent) {
        const std::string id = text(sent.value("item", Json::object()), "id");
        return !id.empty() && from.event("status", [&](const Json& j) {
            return text(j, "item") == id && text(j, "status") == "delivered";
        }) != nullptr;
    }

    QTemporaryDir files;
};

}  // namespace velorin::testing
