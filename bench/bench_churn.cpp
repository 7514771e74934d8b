// Resident memory of a velorin-node after hostile connection churn. One cycle: 200 peers
// connect and finish the handshake, then stay idle; 200 more connect and send nothing,
// so the node closes them at its 10-second hello limit; then the 200 idle peers hang up
// too. The node's resident memory (VmRSS) is read 6 s after the last connection closed,
// after the first and after every later cycle, beside the figure before any connection
// (the baseline of the same run).
//
//   bench_churn [--cycles N (12)] [--connections N (200)] [--fresh] [--hold S] [--node PATH]
//
// --hold keeps the node idle S seconds after each figure, to look at it with other tools
// (the node's pid is printed first).
//
// The same 200 peer identities come back every cycle (the hosts of a LAN reconnecting);
// with --fresh every cycle brings 200 new ones, each of which becomes a contact the node
// keeps on purpose. Build it in Release. Targets: after 12 cycles at most 10% above the
// figure after the first, and never above 40 MB.

#include "bench_node.h"
#include "identity.h"
#include "secure_channel.h"
#include "transport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace velorin;
using velorin::bench::NodeProcess;
using velorin::bench::residentKiB;

namespace {

// Connections opened at once; the node listens with Qt's default accept queue of 50.
constexpr int batch = 25;

// Megabytes (10^6 bytes) of a KiB figure.
double mb(qint64 kib) {
    return double(kib) * 1024 / 1e6;
}

// Runs the main thread's events until `done` holds or `ms` passed; false on time-out.
bool spin(const std::function<bool()>& done, qint64 ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void settle(qint64 ms) {
    spin([] { return false; }, ms);
}

QTcpSocket* connectTo(int port) {
    auto* socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket;
}

QCoro::Task<> handshakeOne(QTcpSocket* socket, std::shared_ptr<Identity> identity, QString nodeId,
                           std::shared_ptr<SecureChannel>* out, int* failed) {
    try {
        auto handshake = SecureChannel::handshake(std::make_unique<SocketTransport>(socket),
                                                  identity, std::nullopt, true, nodeId);
        *out = co_await std::move(handshake);
    } catch (const std::exception& e) {
        ++*failed;
        std::fprintf(stderr, "handshake failed: %s\n", e.what());
    }
}

struct Cycle {
    qint64 residentKiB = 0;
    qint64 seconds = 0;
};

Cycle runCycle(const NodeProcess& node, const std::vector<std::shared_ptr<Identity>>& peers) {
    QElapsedTimer timer;
    timer.start();
    const int n = int(peers.size());

    // Connections come in batches the node's accept queue holds (a larger burst makes the
    // system drop handshakes, and a client that never sends would never learn of it).
    // The silent ones first: the node's hello limit runs from their acceptance, which
    // shows as the node's own hello arriving.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int first = 0; first < n; first += batch) {
        for (int i = first; i < std::min(n, first + batch); ++i)
            silent.emplace_back(connectTo(node.port));
        if (!spin(
                [&] {
                    for (const auto& s : silent)
                        if (s->bytesAvailable() == 0)
                            return false;
                    return true;
                },
                30000))
            qFatal("the node did not accept every silent connection");
    }

    std::vector<std::shared_ptr<SecureChannel>> channels(size_t(n), nullptr);
    std::vector<QCoro::Task<>> handshakes;
    int failed = 0;
    for (int first = 0; first < n; first += batch) {
        std::vector<QTcpSocket*> dialled;
        for (int i = first; i < std::min(n, first + batch); ++i)
            dialled.push_back(connectTo(node.port));
        if (!spin(
                [&] {
                    for (QTcpSocket* s : dialled)
                        if (s->state() != QAbstractSocket::ConnectedState)
                            return false;
                    return true;
                },
                30000))
            qFatal("the node did not accept every connection");
        for (int i = first; i < std::min(n, first + batch); ++i)
            handshakes.push_back(handshakeOne(dialled[size_t(i - first)], peers[size_t(i)], node.id,
                                              &channels[size_t(i)], &failed));
        if (!spin(
                [&] {
                    for (const auto& t : handshakes)
                        if (!t.isReady())
                            return false;
                    return true;
                },
                60000) ||
            failed)
            qFatal("%d handshakes failed", failed);
    }

    // The node ends the silent connections at its hello limit.
    if (!spin(
            [&] {
                for (const auto& s : silent)
                    if (s->state() != QAbstractSocket::UnconnectedState)
                        return false;
                return true;
            },
            30000)) {
        int open = 0;
        for (const auto& s : silent)
            open += s->state() != QAbstractSocket::UnconnectedState;
        qFatal("the node kept %d silent connections past its hello limit", open);
    }

    for (auto& channel : channels)
        channel->close();
    channels.clear();
    silent.clear();
    // The node measures what its allocator keeps free every 5 s.
    settle(6000);

    Cycle c;
    c.residentKiB = residentKiB(node.pid());
    c.seconds = timer.elapsed() / 1000;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int cycles = 12;
    int connections = 200;
    bool fresh = false;
    int holdSeconds = 0;
    QString program = QStringLiteral(VELORIN_BUILD_DIR "/node/velorin-node");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--cycles" && i + 1 < args.size())
            cycles = args[++i].toInt();
        else if (args[i] == "--connections" && i + 1 < args.size())
            connections = args[++i].toInt();
        else if (args[i] == "--fresh")
            fresh = true;
        else if (args[i] == "--hold" && i + 1 < args.size())
            holdSeconds = args[++i].toInt();
        else if (args[i] == "--node" && i + 1 < args.size())
            program = args[++i];
        else
            qFatal(
                "usage: bench_churn [--cycles N] [--connections N] [--fresh] [--hold S] [--node "
                "PATH]");
    }

    QTemporaryDir folder;
    NodeProcess node(program, folder.path() + "/node");
    settle(2000);
    const qint64 before = residentKiB(node.pid());
    std::printf(
        "churn: %d cycles of %d handshaked idle + %d silent connections, %s peers (node pid "
        "%lld)\n",
        cycles, connections, connections, fresh ? "fresh" : "the same",
        static_cast<long long>(node.pid()));
    std::printf("  before any connection   %7.1f MB resident\n", mb(before));
    std::fflush(stdout);

    auto makePeers = [&] {
        std::vector<std::shared_ptr<Identity>> peers;
        for (int i = 0; i < connections; ++i)
            peers.push_back(Identity::generate(QStringLiteral("Máy %1").arg(i + 1)));
        return peers;
    };
    std::vector<std::shared_ptr<Identity>> peers = makePeers();
    std::vector<qint64> figures;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (fresh && cycle > 1)
            peers = makePeers();
        const Cycle c = runCycle(node, peers);
        node.drain();
        figures.push_back(c.residentKiB);
        std::printf("  after cycle %2d           %7.1f MB resident  (%lld s)\n", cycle,
                    mb(c.residentKiB), static_cast<long long>(c.seconds));
        std::fflush(stdout);
        settle(holdSeconds * 1000);
    }

    const double first = mb(figures.front());
    const double last = mb(figures.back());
    const double growth = (last / first - 1) * 100;
    const double peak = mb(*std::max_element(figures.begin(), figures.end()));
    const bool ok = growth <= 10 && peak <= 40;
    std::printf(
        "  after 1: %.1f MB, after %d: %.1f MB (%+.1f%%), highest %.1f MB: %s "
        "(targets: at most +10%%, never above 40 MB)\n",
        first, cycles, last, growth, peak, ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
