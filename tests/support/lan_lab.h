#pragma once

// A small LAN of velorin-node processes, each a host of its own: the lab process moves
// into a private network namespace that plays the switch (a bridge "lab0"), and every
// node runs in a fresh network namespace of its own, joined to the bridge by a veth
// pair, with eth0 = 10.80.0.<n>/24. No addresses are given to the nodes: they have to
// find each other. Namespaces live only as long as their processes, and the nodes are
// killed when the lab process ends, however it ends: nothing is left behind.
//
// Needs root (for the namespaces), ip, nsenter and unshare (iproute2, util-linux), and
// nft for the filtering rules.

#include "private_network.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>

namespace velorin::testing {

inline QString labNodeProgram() {
    return QStringLiteral(VELORIN_BUILD_DIR "/node/velorin-node");
}

// One velorin-node in its own namespace, driven through its JSON-lines console.
class LabNode {
public:
    LabNode(int index, const QString& profileRoot) : index(index), profileRoot(profileRoot) {}
    ~LabNode() { kill(); }
    LabNode(const LabNode&) = delete;
    LabNode& operator=(const LabNode&) = delete;

    const int index;
    const QString profileRoot;
    QString address() const { return QStringLiteral("10.80.0.%1").arg(index); }

    // From the "started" event.
    QString id;
    int port = 0;
    bool started = false;
    bool stopped = false;
    // Presence as last reported, by peer id.
    QHash<QString, bool> online;
    QHash<QString, QString> addressOf;
    QList<Json> incoming;
    QList<Json> answers;
    QString errors;
    QElapsedTimer clock;  // started when the node is released

    bool running() const { return process && process->state() != QProcess::NotRunning; }

    // Every other node of `others` is online for this one.
    bool seesOnline(const std::vector<LabNode*>& others) const {
        for (const LabNode* other : others)
            if (other != this && !online.value(other->id))
                return false;
        return true;
    }

    void send(const Json& command) {
        if (running())
            process->write(encode(command));
    }

    // Runs one command and waits for its answer; nothing after `ms`.
    std::optional<Json> request(Json command, int ms = 10000) {
        command["req"] = ++lastReq;
        const int req = lastReq;
        send(command);
        std::optional<Json> found;
        spin(
            [&] {
                for (const Json& a : answers)
                    if (a.value("req", -1) == req)
                        found = a;
                return found.has_value() || !running();
            },
            ms);
        return found;
    }

    void quit() { send(Json{{"cmd", "quit"}}); }

    void kill() {
        if (!running())
            return;
        process->kill();
        process->waitForFinished(5000);
    }

    static bool spin(const std::function<bool()>& done, int ms) {
        QDeadlineTimer deadline(ms);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

private:
    friend class LanLab;

    static QByteArray encode(const Json& j) { return QByteArray::fromStdString(j.dump()) + '\n'; }

    void readLines() {
        while (process->canReadLine()) {
            const QByteArray line = process->readLine().trimmed();
            const Json j = Json::parse(line.toStdString(), nullptr, false);
            if (j.is_discarded() || !j.is_object())
                continue;
            const std::string event = j.value("event", std::string());
            if (event == "started") {
                id = qstr(j.value("id", std::string()));
                port = j.value("port", 0);
                started = true;
            } else if (event == "presence" && j.contains("peer")) {
                const Json& peer = j["peer"];
                const QString peerId = qstr(peer.value("id", std::string()));
                online[peerId] = peer.value("online", false);
                if (peer.contains("address") && peer["address"].is_string())
                    addressOf[peerId] = qstr(peer["address"].get<std::string>());
            } else if (event == "incoming") {
                incoming.append(j);
            } else if (event == "stopped") {
                stopped = true;
            } else if (event.empty()) {
                answers.append(j);
            }
        }
    }

    std::unique_ptr<QProcess> process;
    int lastReq = 0;
};

class LanLab {
public:
    // Enters the switch namespace and builds the bridge; gives why not on failure.
    QString setUp() {
        if (!QFile::exists(labNodeProgram()))
            return QStringLiteral("velorin-node is not built");
        if (::geteuid() != 0)
            return QStringLiteral("needs root for network namespaces");
        for (const char* tool : {"ip", "nsenter", "unshare", "nft"})
            if (!shell(QStringLiteral("command -v %1").arg(QLatin1String(tool))))
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        if (const QString why = enterPrivateNetwork(); !why.isEmpty())
            return why;
        if (!profiles.isValid())
            return QStringLiteral("no temporary folder");
        // No multicast snooping: the switch floods group traffic like a plain one.
        if (!shell(QStringLiteral("ip link add lab0 type bridge mcast_snooping 0 && "
                                  "ip link set lab0 up")))
            return QStringLiteral("cannot build the bridge");
        return {};
    }

    // Starts node `index` (1..250) held before its program runs, wires its namespace to
    // the bridge and releases it. Gives null when the wiring failed.
    LabNode* start(int index) {
        auto node = std::make_unique<LabNode>(
            index, profiles.path() + QStringLiteral("/node%1").arg(index));
        QDir().mkpath(node->profileRoot);
        node->process = std::make_unique<QProcess>();
        QProcess* process = node->process.get();
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                         [raw = node.get()] { raw->readLines(); });
        QObject::connect(process, &QProcess::readyReadStandardError, process, [raw = node.get()] {
            raw->errors += QString::fromUtf8(raw->process->readAllStandardError());
        });
        // The shell waits for one line before it becomes the node, so that the node
        // sees its interface from the first moment. It marks a file first: the shell runs
        // only once the namespace is its own, so the mark says the interface can be moved
        // in. (Comparing namespace ids is not enough: ids of freed namespaces come back.)
        const QString mark = node->profileRoot + QStringLiteral("/.in-namespace");
        process->start(QStringLiteral("unshare"),
                       {QStringLiteral("--net"), QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral("touch '%1' && read go && exec \"$0\" \"$@\"").arg(mark),
                        labNodeProgram(), QStringLiteral("--profile-root"), node->profileRoot,
                        QStringLiteral("--json"),
                        // The lab has no relay: the client stays off.
                        QStringLiteral("--no-relay")});
        if (!process->waitForStarted(5000))
            return nullptr;
        const QString pid = QString::number(process->processId());
        if (!LabNode::spin([&] { return QFile::exists(mark); }, 5000))
            return nullptr;
        const QString port = QStringLiteral("lab-s%1").arg(index);
        if (!shell(QStringLiteral("ip link add %1 type veth peer name eth0 netns %2 && "
                                  "ip link set %1 master lab0 up && "
                                  "nsenter -t %2 -n sh -c 'ip link set lo up && "
                                  "ip addr add %3/24 dev eth0 && ip link set eth0 up'")
                       .arg(port, pid, node->address())))
            return nullptr;
        node->clock.start();
        process->write("go\n");
        nodes.push_back(std::move(node));
        return nodes.back().get();
    }

    // Runs `command` inside the node's namespace.
    bool inNode(const LabNode& node, const QString& command) {
        return shell(QStringLiteral("nsenter -t %1 -n sh -c '%2'")
                         .arg(node.process->processId())
                         .arg(command));
    }

    // Drops what matches on the bridge (bridge-family forward hook).
    bool dropOnBridge(const QString& match) {
        if (!bridgeFilter) {
            if (!shell(QStringLiteral("nft add table bridge lab && nft add chain bridge lab "
                                      "forward_filter '{ type filter "
                                      "hook forward priority 0; policy accept; }'")))
                return false;
            bridgeFilter = true;
        }
        return shell(QStringLiteral("nft add rule bridge lab forward_filter %1 drop").arg(match));
    }

    bool clearBridgeFilter() {
        bridgeFilter = false;
        return shell(QStringLiteral("nft delete table bridge lab"));
    }

    std::vector<LabNode*> all() const {
        std::vector<LabNode*> out;
        for (const auto& n : nodes)
            out.push_back(n.get());
        return out;
    }

    bool waitStarted(int ms = 20000) {
        return LabNode::spin(
            [&] {
                for (const auto& n : nodes)
                    if (!n->started)
                        return false;
                return true;
            },
            ms);
    }

    // Stops every node in order (they say goodbye), killing those that hang.
    void stopAll(int ms = 15000) {
        for (const auto& n : nodes)
            n->quit();
        LabNode::spin(
            [&] {
                for (const auto& n : nodes)
                    if (n->running())
                        return false;
                return true;
            },
            ms);
        for (const auto& n : nodes)
            n->kill();
        nodes.clear();
        shell(QStringLiteral(
            "for l in $(ip -o link show master lab0 | awk -F': ' "
            "'{print $2}' | cut -d@ -f1); do ip link del $l 2>/dev/null || true; done"));
    }

private:
    QTemporaryDir profiles;
    std::vector<std::unique_ptr<LabNode>> nodes;
    bool bridgeFilter = false;
};

}  // namespace velorin::testing
