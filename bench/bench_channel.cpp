// Secure channel throughput and handshake rate over loopback TCP, against raw TCP
// measured the same way.
//
// Layout (both measurements): one process, one thread, one Qt event loop holding both
// ends. The sender writes 64 KiB of file data per step and waits until the socket has
// handed it to the system before the next step (the channel's send; for raw TCP a
// QTcpSocket write followed by the same wait); the receiver takes whatever arrives on
// readyRead. The channel sends chunk frames (kind 1, file id + 64 KiB) and the receiver
// decrypts and parses every frame.
//
// Handshakes: pairs of SecureChannel::handshake over sockets that are already connected,
// run in concurrent batches; one handshake = both ends finished. A second figure
// includes the TCP connection set-up.
//
// Usage: bench_channel [MiB per throughput run (default 256)] [runs (default 5)]
//                      [handshakes (default 2000)]

#include "identity.h"
#include "secure_channel.h"
#include "transport.h"
#include "util/crypto.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace velorin;

namespace {

constexpr qint64 chunkSize = 65536;
const QString fileId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// CPU time of this process in nanoseconds: under machine load the wall clock also counts
// the time the process waited for a core.
qint64 cpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Rate {
    double wall = 0;  // per wall-clock second
    double cpu = 0;   // per second of CPU time
};

// Runs the event loop until `done` holds.
void spin(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

struct SocketPair {
    QTcpSocket* client;
    QTcpSocket* accepted;
};

SocketPair connectPair(QTcpServer& server) {
    auto* client = new QTcpSocket;
    client->connectToHost(QHostAddress::LocalHost, server.serverPort());
    spin([&] {
        return server.hasPendingConnections() && client->state() == QAbstractSocket::ConnectedState;
    });
    QTcpSocket* accepted = server.nextPendingConnection();
    accepted->setParent(nullptr);
    return {client, accepted};
}

using ChannelPtr = std::shared_ptr<SecureChannel>;

QCoro::Task<> handshakePair(SocketPair sockets, std::shared_ptr<Identity> a,
                            std::shared_ptr<Identity> b, std::vector<ChannelPtr>* out,
                            int* finished) {
    auto dialling = SecureChannel::handshake(std::make_unique<SocketTransport>(sockets.client), a,
                                             std::nullopt, true, b->id());
    auto accepting = SecureChannel::handshake(std::make_unique<SocketTransport>(sockets.accepted),
                                              b, std::nullopt, false);
    try {
        ChannelPtr first = co_await std::move(dialling);
        ChannelPtr second = co_await std::move(accepting);
        out->push_back(first);
        out->push_back(second);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "handshake failed: %s\n", e.what());
        std::exit(1);
    }
    ++*finished;
}

// ---- Throughput --------------------------------------------------------------------

QCoro::Task<> channelSender(ChannelPtr channel, QByteArray chunk, qint64 count, bool* failed) {
    try {
        for (qint64 i = 0; i < count; ++i)
            co_await channel->sendChunk(fileId, chunk);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "send failed: %s\n", e.what());
        *failed = true;
    }
}

QCoro::Task<> channelReceiver(ChannelPtr channel, qint64 total, qint64* received, bool* failed) {
    try {
        while (*received < total) {
            std::optional<ChannelMessage> message = co_await channel->next();
            if (!message)
                break;
            *received += message->data.size();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receive failed: %s\n", e.what());
        *failed = true;
    }
}

Rate channelRun(QTcpServer& server, std::shared_ptr<Identity> a, std::shared_ptr<Identity> b,
                qint64 total) {
    std::vector<ChannelPtr> channels;
    int finished = 0;
    handshakePair(connectPair(server), a, b, &channels, &finished);
    spin([&] { return finished == 1; });

    const QByteArray chunk = crypto::randomBytes(int(chunkSize));
    qint64 received = 0;
    bool failed = false;
    QElapsedTimer timer;
    timer.start();
    const qint64 cpuStart = cpuNanos();
    channelReceiver(channels[1], total, &received, &failed);
    channelSender(channels[0], chunk, total / chunkSize, &failed);
    spin([&] { return received >= total || failed; });
    const Rate rate{double(total) / (double(timer.nsecsElapsed()) / 1e9),
                    double(total) / (double(cpuNanos() - cpuStart) / 1e9)};
    channels[0]->close();
    channels[1]->close();
    return failed ? Rate{} : rate;
}

// Sends like SocketTransport: write, then wait until the socket's buffer is empty.
QCoro::Task<> rawSender(QTcpSocket* socket, QByteArray chunk, qint64 count) {
    for (qint64 i = 0; i < count; ++i) {
        socket->write(chunk);
        socket->flush();
        while (socket->bytesToWrite() > 0)
            co_await qCoro(socket, &QTcpSocket::bytesWritten);
    }
}

Rate rawRun(QTcpServer& server, qint64 total) {
    SocketPair sockets = connectPair(server);
    sockets.client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    sockets.accepted->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray chunk = crypto::randomBytes(int(chunkSize));
    qint64 received = 0;
    QObject::connect(sockets.accepted, &QTcpSocket::readyRead,
                     [&] { received += sockets.accepted->readAll().size(); });
    QElapsedTimer timer;
    timer.start();
    const qint64 cpuStart = cpuNanos();
    rawSender(sockets.client, chunk, total / chunkSize);
    spin([&] { return received >= total; });
    const Rate rate{double(total) / (double(timer.nsecsElapsed()) / 1e9),
                    double(total) / (double(cpuNanos() - cpuStart) / 1e9)};
    delete sockets.client;
    delete sockets.accepted;
    return rate;
}

// ---- Handshakes --------------------------------------------------------------------

// Pairs per second; sockets are connected before the clock starts unless `withConnect`.
Rate handshakeRate(QTcpServer& server, std::shared_ptr<Identity> a, std::shared_ptr<Identity> b,
                   int count, bool withConnect) {
    constexpr int batch = 50;
    qint64 nanos = 0;
    qint64 cpu = 0;
    qint64 cpuStart = 0;
    QElapsedTimer timer;
    for (int done = 0; done < count; done += batch) {
        std::vector<SocketPair> pairs;
        if (withConnect) {
            timer.start();
            cpuStart = cpuNanos();
        }
        for (int i = 0; i < batch; ++i)
            pairs.push_back(connectPair(server));
        if (!withConnect) {
            timer.start();
            cpuStart = cpuNanos();
        }
        std::vector<ChannelPtr> channels;
        int finished = 0;
        for (const SocketPair& p : pairs)
            handshakePair(p, a, b, &channels, &finished);
        spin([&] { return finished == batch; });
        nanos += timer.nsecsElapsed();
        cpu += cpuNanos() - cpuStart;
        for (const ChannelPtr& c : channels)
            c->close();
        channels.clear();
        QCoreApplication::processEvents();
    }
    return Rate{double(count) / (double(nanos) / 1e9), double(count) / (double(cpu) / 1e9)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void measureThroughput(QTcpServer& server, const std::shared_ptr<Identity>& alice,
                       const std::shared_ptr<Identity>& bob, qint64 mib, int runs) {
    const qint64 total = mib * 1024 * 1024;
    // Warm-up, then raw and channel runs interleaved so both see the same machine load.
    rawRun(server, 32 * 1024 * 1024);
    channelRun(server, alice, bob, 32 * 1024 * 1024);
    std::vector<double> rawWall, rawCpu, channelWall, channelCpu, wallRatios, cpuRatios;
    const double m = 1048576.0;
    for (int i = 0; i < runs; ++i) {
        const Rate raw = rawRun(server, total);
        const Rate channel = channelRun(server, alice, bob, total);
        rawWall.push_back(raw.wall);
        rawCpu.push_back(raw.cpu);
        channelWall.push_back(channel.wall);
        channelCpu.push_back(channel.cpu);
        wallRatios.push_back(channel.wall / raw.wall);
        cpuRatios.push_back(channel.cpu / raw.cpu);
        std::printf(
            "run %d: raw %.0f MiB/s (%.0f per CPU-s), channel %.0f MiB/s (%.0f per CPU-s), "
            "ratio %.2f (CPU %.2f)\n",
            i + 1, raw.wall / m, raw.cpu / m, channel.wall / m, channel.cpu / m, wallRatios.back(),
            cpuRatios.back());
    }
    std::printf("median of %d runs of %lld MiB in 64 KiB chunks:\n", runs, mib);
    std::printf("  raw TCP:         %6.0f MiB/s wall, %6.0f MiB per CPU-second\n",
                median(rawWall) / m, median(rawCpu) / m);
    std::printf("  secure channel:  %6.0f MiB/s wall, %6.0f MiB per CPU-second\n",
                median(channelWall) / m, median(channelCpu) / m);
    std::printf("  ratio channel/raw: %.2f wall, %.2f CPU  (target >= 0.60)\n", median(wallRatios),
                median(cpuRatios));
}

void measureHandshakes(QTcpServer& server, const std::shared_ptr<Identity>& alice,
                       const std::shared_ptr<Identity>& bob, int handshakes) {
    handshakeRate(server, alice, bob, 100, false);  // warm-up
    const Rate rate = handshakeRate(server, alice, bob, handshakes, false);
    const Rate withConnect = handshakeRate(server, alice, bob, handshakes / 2, true);
    std::printf(
        "handshakes (both ends), sockets connected: %.0f/s wall, %.0f per CPU-second  "
        "(target >= 1000)\n",
        rate.wall, rate.cpu);
    std::printf("handshakes including TCP connect:          %.0f/s wall, %.0f per CPU-second\n",
                withConnect.wall, withConnect.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    const int handshakes = argc > 3 ? QByteArray(argv[3]).toInt() : 2000;

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    const auto alice = Identity::generate(QStringLiteral("Alice"));
    const auto bob = Identity::generate(QStringLiteral("Bob"));
    if (mib > 0 && runs > 0)
        measureThroughput(server, alice, bob, mib, runs);
    if (handshakes > 0)
        measureHandshakes(server, alice, bob, handshakes);
    return 0;
}
