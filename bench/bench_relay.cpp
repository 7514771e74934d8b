// velorin-relay under load, one run, three parts:
//  (a) N concurrent logged-in nodes (default 10,000; real TCP connections, real logins
//      with Ed25519 signatures) held by one velorin-relay process: the relay's resident
//      memory per node (RSS with the nodes minus RSS before them) and its CPU use while
//      they idle;
//  (b) the time from "open" to "opened" (p50, p99) with 1,000 nodes connected, one open at
//      a time;
//  (c) 1 GiB between two velorin-node processes through the relay, beside the same file
//      between two nodes connected directly.
//
//   bench_relay [--clients N] [--file-mib M] [--skip-file]
//
// Build it in Release. Targets: at most 20 KiB per node, p99 open time within 10 ms,
// relayed throughput at least 50% of direct. The descriptor limit is raised to its hard
// limit for the run. Part (a) runs the relay with the online list hidden ("roster":
// false): with the list shown every login is announced to every node, which is a load of
// its own (N*N/2 announcements) rather than what holding N nodes costs.

#include "bridge_protocol.h"
#include "identity.h"
#include "protocol.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace velorin;

namespace {

// Prefixes the path with VELORIN_BUILD_DIR, fixed at compile time, so the benchmark finds
// velorin-relay and velorin-node wherever it is run from.
QString program(const char* relative) {
    return QStringLiteral(VELORIN_BUILD_DIR "/") + QString::fromLatin1(relative);
}

// Polls `done` while running the event loop for at most 5 ms per pass, so sockets and processes
// keep working during the wait; returns false once `ms` has passed. Called with a predicate that
// is always false, it is a timed wait that still serves events.
bool spin(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Listens on port 0 so the system picks a free loopback port, reads it back, and releases it when
// `probe` goes out of scope; the relay is then told to bind that number.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

// `field` must include its colon (callers pass "VmRSS:"), so "VmRSS" cannot match a longer field
// name; the rest of the line, e.g. "  12345 kB", is trimmed and its first word parsed as KiB.
// Returns -1 when the file cannot be opened or the field is absent.
qint64 statusKiB(qint64 pid, const char* field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// User + system CPU time of a process in clock ticks.
qint64 cpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself contain spaces, so splitting starts two bytes
    // past the last ')'. Index 0 is then the state field, which puts utime and stime at indices 11
    // and 12. A missing field yields an empty array whose toLongLong is 0.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

class RelayProcess {
public:
    // Each relay gets its own config file, named after its port, in the shared temporary folder;
    // `roster` decides whether logins are announced to the other nodes.
    RelayProcess(const QString& dir, quint16 port, bool roster) {
        const QString config = dir + QStringLiteral("/relay-%1.json").arg(port);
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write(
            QStringLiteral(R"({"listen":"127.0.0.1","port":%1,"roster":%2,"maxClients":100000})")
                .arg(port)
                .arg(roster ? "true" : "false")
                .toUtf8());
        f.close();
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program("relay/velorin-relay"), {"--config", config});
        if (!process.waitForStarted(10000))
            qFatal("cannot start velorin-relay");
        QTcpSocket probe;
        // The relay is ready only once it accepts a TCP connection. A new attempt starts only from
        // UnconnectedState, so an attempt still in progress is not restarted and a refused one is
        // retried on the next pass, for up to 10 s.
        if (!spin(
                [&] {
                    if (probe.state() == QAbstractSocket::ConnectedState)
                        return true;
                    if (probe.state() == QAbstractSocket::UnconnectedState)
                        probe.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
                    return false;
                },
                10000))
            qFatal("velorin-relay does not listen");
    }
    ~RelayProcess() {
        // terminate sends SIGTERM; kill follows only if the relay has not exited within 10 s.
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
    }
    qint64 pid() const { return process.processId(); }
    QProcess process;
};

// One logged-in node as the load program plays it.
class LoadClient {
public:
    // Only starts the connection; login happens later inside onRead, driven by the relay's
    // messages, so the caller must keep the event loop running until `ready` is set.
    LoadClient(quint16 port, std::shared_ptr<Identity> who) : identity(std::move(who)) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { onRead(); });
        // As a node does: no small message waits for the previous one's acknowledgement.
        QObject::connect(&socket, &QTcpSocket::connected,
                         [this] { socket.setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }
    // bridgeControl wraps the JSON as a control frame; the write is buffered until the event loop
    // or an explicit flush sends it.
    void send(const Json& m) { socket.write(bridgeControl(m)); }

    std::shared_ptr<Identity> identity;
    QTcpSocket socket;
    // Set on "ready", which connectClients polls to count logged-in nodes.
    bool ready = false;
    // Each "opened" reply is kept whole; part (b) detects an answer by this vector growing and
    // reads "sid" from its last element.
    std::vector<Json> opened;
    int incoming = 0;
    int pongs = 0;

private:
    // The decoder may hold a partial frame across reads, so each readyRead drains every complete
    // payload and keeps the remainder for the next call.
    void onRead() {
        decoder.feed(socket.readAll());
        while (auto payload = decoder.next()) {
            // Presence news is most of what a node hears; the load program needs none of it.
            if (payload->startsWith(QByteArrayView("\x00{\"t\":\"online\"", 14)))
                continue;
            const BridgeFrame f = BridgeFrame::parse(*payload);
            if (!f.isControl())
                continue;
            const std::string t = f.control->value("t", "");
            if (t == "hello") {
                // Answers the challenge by signing bridgeAuthMessage(challenge) with the node's
                // Ed25519 key and sending the key, its id and the signature.
                const QByteArray challenge = *crypto::base64Decode(
                    QByteArray::fromStdString(f.control->value("challenge", "")));
                send(Json{{"t", "auth"},
                          {"v", 1},
                          {"id", ustr(identity->id())},
                          {"pub", ustr(crypto::base64Encode(identity->publicKey()))},
                          {"sig", ustr(crypto::base64Encode(
                                      identity->sign(bridgeAuthMessage(challenge))))},
                          {"name", "load"}});
            } else if (t == "ready") {
                ready = true;
            } else if (t == "opened") {
                opened.push_back(*f.control);
            } else if (t == "incoming") {
                ++incoming;
            } else if (t == "pong") {
                ++pongs;
            }
        }
    }
    FrameDecoder decoder;
};

// Returns only when every client has logged in; the process aborts if they have not all done so
// within 120 s.
std::vector<std::unique_ptr<LoadClient>> connectClients(quint16 port, int count) {
    std::vector<std::unique_ptr<LoadClient>> clients;
    clients.reserve(std::size_t(count));
    int readyCount = 0;
    // Each client gets a fresh generated identity, so every login is a distinct node id with its
    // own signature.
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<LoadClient>(port, Identity::generate("load")));
        // In batches, so that the relay's listen queue never overflows.
        if (i % 200 == 199)
            spin(
                [&] {
                    readyCount = int(std::count_if(clients.begin(), clients.end(),
                                                   [](const auto& c) { return c->ready; }));
                    // At i = 199 this waits until 99 of the 200 clients are ready, at i = 399
                    // until 299 of 400, and so on. Only about 100 logins from earlier batches may
                    // still be pending when the next 200 connections start. If 60 s pass, the loop
                    // moves on anyway.
                    return readyCount >= i - 100;
                },
                60000);
    }
    if (!spin(
            [&] {
                return std::all_of(clients.begin(), clients.end(),
                                   [](const auto& c) { return c->ready; });
            },
            120000))
        qFatal("not every load client logged in");
    return clients;
}

// ---- (c): files between velorin-node processes ----

std::string text(const Json& j, const char* key) {
    // Yields an empty string when the key is absent or not a string, so comparing it with
    // "started" or an id simply fails.
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class NodeProcess {
public:
    // "reachPolicy":"everyone" is written beside the disabled default bridge; `relay` false adds
    // --no-relay for the directly connected pair.
    NodeProcess(const QString& root, bool relay) {
        QDir().mkpath(root + "/default/data");
        QFile settings(root + "/default/data/settings.json");
        settings.open(QIODevice::WriteOnly);
        settings.write(
            R"({"bridgeEnabled":false,"bridgeHost":"relay.invalid","reachPolicy":"everyone"})");
        settings.close();
        QStringList args{"--profile-root", root,       "--json",
                         "--no-discovery", "--listen", "127.0.0.1"};
        if (!relay)
            args << "--no-relay";
        process.setProgram(program("node/velorin-node"));
        process.setArguments(args);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(10000))
            qFatal("cannot start velorin-node");
        // The constructor blocks until the node prints its "started" event, which carries the id
        // used in sendfile and accept and the port used by connect.
        const Json started = waitFor([](const Json& j) { return text(j, "event") == "started"; });
        id = QString::fromStdString(text(started, "id"));
        port = started.value("port", 0);
    }
    ~NodeProcess() {
        process.write("quit\n");
        if (!process.waitForFinished(30000))
            process.kill();
    }
    // Consumes stdout line by line and returns the first JSON line that matches. Lines read before
    // the match are dropped, so an event printed before the call that will wait for it is lost.
    // Lines that are not JSON are discarded without an exception. waitForReadyRead wakes at least
    // once a second, so the 600 s limit and the process's exit are both noticed.
    Json waitFor(const std::function<bool(const Json&)>& match) {
        QElapsedTimer t;
        t.start();
        while (true) {
            qsizetype newline;
            while ((newline = buffer.indexOf('\n')) >= 0) {
                const QByteArray line = buffer.left(newline);
                buffer.remove(0, newline + 1);
                const Json j = Json::parse(line.toStdString(), nullptr, false);
                if (!j.is_discarded() && match(j))
                    return j;
            }
            if (t.elapsed() > 600000)
                qFatal("velorin-node did not answer");
            if (!process.waitForReadyRead(1000) && process.state() == QProcess::NotRunning)
                qFatal("velorin-node ended");
            buffer += process.readAllStandardOutput();
        }
    }
    // The first line carrying an "ok" key is taken as the answer to this line; "ok" false aborts
    // the run with the reply printed.
    Json command(const QString& line) {
        process.write(line.toUtf8() + '\n');
        const Json answer = waitFor([](const Json& j) { return j.contains("ok"); });
        if (!answer.value("ok", false))
            qFatal("%s failed: %s", qPrintable(line), answer.dump().c_str());
        return answer;
    }
    QString id;
    int port = 0;
    QProcess process;
    QByteArray buffer;
};

// Seconds from accepting until the receiver reports the file done.
double sendFile(NodeProcess& from, NodeProcess& to, const QString& path) {
    // The offer's item id ties together the receiver's "incoming" event, the accept command and
    // the final "file" event.
    const Json offered = from.command("sendfile " + to.id + " " + path);
    const std::string fileId = text(offered["item"], "id");
    to.waitFor([&](const Json& j) {
        return text(j, "event") == "incoming" && text(j["item"], "id") == fileId;
    });
    // The clock starts after the offer has reached the receiver, so only accepting and
    // transferring are timed.
    QElapsedTimer timer;
    timer.start();
    to.command("accept " + from.id + " " + QString::fromStdString(fileId));
    to.waitFor([&](const Json& j) {
        return text(j, "event") == "file" && text(j, "item") == fileId &&
               text(j, "state") == "done";
    });
    return double(timer.nsecsElapsed()) / 1e9;
}

void writeSource(const QString& path, qint64 bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    // 4 << 20 words of 4 bytes each gives a 16 MiB block; seed 1 gives the same bytes on every
    // run.
    std::vector<quint32> block(4 << 20);
    QRandomGenerator generator(1);
    generator.fillRange(block.data(), qsizetype(block.size()));
    for (qint64 written = 0; written < bytes;) {
        // Stamping each chunk's byte offset into its first word keeps consecutive chunks from
        // being identical. The last chunk is shorter when `bytes` is not a multiple of 16 MiB.
        block[0] = quint32(written);
        const qint64 n = std::min<qint64>(bytes - written, qint64(block.size() * 4));
        file.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    int clients = 10000;
    qint64 fileMiB = 1024;
    bool skipFile = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // Unknown arguments are ignored, and a flag given last without its value keeps the
        // default.
        if (args[i] == "--clients" && i + 1 < args.size())
            clients = args[++i].toInt();
        else if (args[i] == "--file-mib" && i + 1 < args.size())
            fileMiB = args[++i].toLongLong();
        else if (args[i] == "--skip-file")
            skipFile = true;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft open-file limit to the hard one, since thousands of client sockets in this
    // process exceed common soft limits; the value printed is the one requested.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("descriptor limit %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    QTemporaryDir dir;

    // (a)
    {
        const quint16 port = freePort();
        RelayProcess relay(dir.path(), port, false);
        // Gives the relay time to settle before its baseline RSS is read.
        QThread::msleep(300);
        const qint64 before = statusKiB(relay.pid(), "VmRSS:");
        QElapsedTimer t;
        t.start();
        auto load = connectClients(port, clients);
        const double loginSeconds = double(t.elapsed()) / 1000;
        // Two seconds of event processing before the second RSS reading, so replies still in
        // flight are handled.
        spin([] { return false; }, 2000);  // settle
        const qint64 after = statusKiB(relay.pid(), "VmRSS:");
        const qint64 ticks0 = cpuTicks(relay.pid());
        QElapsedTimer idle;
        idle.start();
        spin([] { return false; }, 10000);
        const qint64 ticks1 = cpuTicks(relay.pid());
        // Ticks over clock ticks per second gives CPU seconds, divided by wall seconds, as a
        // percent: for example, 50 ticks at 100 per second over 10 s is 5%.
        const double cpu = double(ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK)) /
                           (double(idle.elapsed()) / 1000) * 100;
        // The growth in resident memory spread over the nodes: (210000 - 10000) KiB over 10,000
        // nodes is 20 KiB per node.
        const double perClient = double(after - before) / clients;
        std::printf(
            "(a) %d nodes logged in within %.1f s; relay RSS %lld KiB before, %lld KiB "
            "with them: %.2f KiB per node (target <= 20); idle CPU %.2f%% over 10 s\n",
            clients, loginSeconds, static_cast<long long>(before), static_cast<long long>(after),
            perClient, cpu);
        std::fflush(stdout);
    }

    // (b)
    {
        const quint16 port = freePort();
        // This part runs with the roster on, so these 1,000 logins are announced and the opens run
        // against a relay that announces presence.
        RelayProcess relay(dir.path(), port, true);
        auto load = connectClients(port, 1000);
        spin([] { return false; }, 500);
        // Baseline in the same run: "ping" -> "pong", the relay's shortest round trip.
        std::vector<double> pingMs;
        QRandomGenerator pickPing(4);
        for (int i = 0; i < 1000; ++i) {
            LoadClient& c = *load[std::size_t(pickPing.bounded(1000))];
            const int had = c.pongs;
            QElapsedTimer t;
            t.start();
            c.send(Json{{"t", "ping"}});
            // Flushing writes the request at once instead of waiting for the event loop, so the
            // timing starts with the bytes on their way.
            c.socket.flush();
            // There is no timeout here; the loop returns only once this client's pong count
            // changes.
            while (c.pongs == had)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            pingMs.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        std::sort(pingMs.begin(), pingMs.end());
        std::vector<double> ms;
        QRandomGenerator pick(5);
        for (int i = 0; i < 1000; ++i) {
            const int from = pick.bounded(1000);
            // The offset runs from 1 to 999, so the target is never the sender: from 999 with
            // offset 1 wraps to node 0.
            const int to = (from + 1 + pick.bounded(999)) % 1000;  // never the same node
            LoadClient& a = *load[std::size_t(from)];
            LoadClient* b = load[std::size_t(to)].get();
            const std::size_t had = a.opened.size();
            QElapsedTimer t;
            t.start();
            a.send(Json{{"t", "open"}, {"rid", i}, {"to", ustr(b->identity->id())}});
            a.socket.flush();
            while (a.opened.size() == had) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                if (t.elapsed() > 10000)
                    qFatal("no \"opened\" within 10 s");
            }
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
            // Each session is closed right after it opens, so the relay never holds more than a
            // few sessions during the run.
            a.send(Json{{"t", "close"}, {"sid", a.opened.back()["sid"]}});
        }
        std::sort(ms.begin(), ms.end());
        // With 1,000 sorted samples, p50 is element 500 and p99 is element 990.
        std::printf(
            "(b) open -> opened with 1000 nodes online, 1000 opens: p50 %.3f ms, p99 "
            "%.3f ms, max %.3f ms (target p99 <= 10); baseline in the same run, ping -> pong: "
            "p50 %.3f ms, p99 %.3f ms\n",
            ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), pingMs[pingMs.size() / 2],
            pingMs[pingMs.size() * 99 / 100]);
        std::fflush(stdout);
    }

    // (c)
    if (!skipFile) {
        const QString source = dir.filePath("big.bin");
        // fileMiB << 20 converts MiB to bytes: 1024 gives 1 GiB.
        writeSource(source, fileMiB << 20);
        const quint16 port = freePort();
        RelayProcess relay(dir.path(), port, true);
        double direct = 0, relayed = 0;
        {
            // Each pair lives in its own block, so both nodes get "quit" and exit before the
            // relayed pair starts.
            NodeProcess a(dir.filePath("da"), false), b(dir.filePath("db"), false);
            a.command(QStringLiteral("connect 127.0.0.1 %1").arg(b.port));
            direct = sendFile(a, b, source);
        }
        {
            NodeProcess a(dir.filePath("ra"), true), b(dir.filePath("rb"), true);
            const QString point = QStringLiteral("relay 127.0.0.1 %1").arg(port);
            a.command(point);
            b.command(point);
            // Polls the relay listing until node b appears among a's online peers, for up to 30 s,
            // so the file is offered only to a peer the relay knows.
            spin(
                [&] {
                    const Json r = a.command("relay");
                    for (const Json& p : r.value("online", Json::array()))
                        if (text(p, "id") == b.id.toStdString())
                            return true;
                    return false;
                },
                30000);
            relayed = sendFile(a, b, source);
        }
        const double mib = double(fileMiB);
        // Throughput is inversely proportional to time, so 100 * direct / relayed is the relayed
        // rate as a percent of direct: 2 s direct and 4 s relayed gives 50%.
        std::printf(
            "(c) %lld MiB: direct %.2f s (%.0f MiB/s), through the relay %.2f s (%.0f "
            "MiB/s): relayed/direct %.0f%% (target >= 50%%)\n",
            static_cast<long long>(fileMiB), direct, mib / direct, relayed, mib / relayed,
            100 * direct / relayed);
    }
    return 0;
}
