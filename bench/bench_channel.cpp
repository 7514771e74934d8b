// Secure channel throughput and handshake rate over loopback TCP, against raw TCP
// measured the same way.
//
// Throughput. The sender sends 64 KiB of file data per step and waits until the socket has
// handed it to the system before the next step: for the channel a chunk frame (kind 1,
// file id + 64 KiB, encrypted) through SecureChannel::sendChunk, for raw TCP a QTcpSocket
// write of the 64 KiB followed by the same wait. The receiver takes what arrives on
// readyRead; the channel's receiver decrypts and parses every frame (SecureChannel::next).
// Two process layouts, each used for both raw TCP and the channel:
//   one thread:  both ends on the one Qt event loop of the main thread;
//   two threads: the sender on the main thread, the receiver on a second thread with its
//                own Qt event loop (as two nodes would be).
// Raw and channel slices alternate so that both see the same machine load; the figures are
// medians over the slices, and the ratio is the median of the per-slice ratios. Rates are
// given per wall-clock second and per CPU-second of the process (all threads), since on a
// loaded machine the wall clock also counts time spent waiting for a core.
//
// Handshakes: pairs of SecureChannel::handshake (both ends, one thread) over sockets that
// are already connected; one handshake = both ends finished. Run one pair at a time and in
// concurrent batches of 50; a third figure includes the TCP connection set-up. The cost of
// the public-key operations a handshake cannot avoid is timed in the same run.
//
// Usage: bench_channel [MiB per slice (default 64)] [slices (default 9)]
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
#include <QThread>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace velorin;

namespace {

constexpr qint64 chunkSize = 65536;
const QString fileId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
constexpr double mib = 1048576.0;

// CPU time of the whole process (every thread), in nanoseconds.
qint64 cpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Rate {
    double wall = 0;  // per wall-clock second
    double cpu = 0;   // per CPU-second
};

// Measures from construction to stop().
class Stopwatch {
public:
    Stopwatch() : cpuStart(cpuNanos()) { timer.start(); }
    Rate stop(double amount) const {
        return Rate{amount / (double(timer.nsecsElapsed()) / 1e9),
                    amount / (double(cpuNanos() - cpuStart) / 1e9)};
    }

private:
    QElapsedTimer timer;
    qint64 cpuStart;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the main thread's events until `done` holds, sleeping while there are none. The
// bench has no event loop of its own, so objects given to deleteLater are deleted here too.
void spin(const std::function<bool()>& done) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Wakes the main thread's spin() from the receiving thread.
void wakeMain() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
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

[[noreturn]] void fatal(const char* what, const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.what());
    std::exit(1);
}

QCoro::Task<> handshakeOne(QTcpSocket* socket, std::shared_ptr<Identity> identity, bool initiator,
                           ChannelPtr* out) {
    try {
        *out = co_await SecureChannel::handshake(std::make_unique<SocketTransport>(socket),
                                                 identity, std::nullopt, initiator);
    } catch (const std::exception& e) {
        fatal("handshake", e);
    }
}

// ---- The receiving end, on this thread or on a thread of its own ---------------------

// What the receiving end reports to the sender; written by the receiving thread.
struct Progress {
    std::atomic<bool> ready{false};
    std::atomic<qint64> received{0};
};

QCoro::Task<> channelReceiver(QTcpSocket* socket, std::shared_ptr<Identity> identity, qint64 total,
                              Progress* progress) {
    try {
        ChannelPtr channel = co_await SecureChannel::handshake(
            std::make_unique<SocketTransport>(socket), identity, std::nullopt, false);
        progress->ready = true;
        wakeMain();
        qint64 received = 0;
        while (received < total) {
            std::optional<ChannelMessage> message = co_await channel->next();
            if (!message)
                throw std::runtime_error("input ended early");
            received += message->data.size();
        }
        progress->received = received;
        wakeMain();
    } catch (const std::exception& e) {
        fatal("receive", e);
    }
}

void rawReceiver(QTcpSocket* socket, qint64 total, Progress* progress) {
    auto* counted = new qint64(0);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, total, progress, counted] {
        *counted += socket->readAll().size();
        if (*counted >= total) {
            progress->received = *counted;
            wakeMain();
        }
    });
    QObject::connect(socket, &QObject::destroyed, [counted] { delete counted; });
    progress->ready = true;
    wakeMain();
}

// A second thread with its own event loop for the receiving end.
class ReceiverThread {
public:
    ReceiverThread() {
        thread.start();
        context.moveToThread(&thread);
    }
    ~ReceiverThread() {
        QMetaObject::invokeMethod(
            &context, [this] { context.moveToThread(mainThread); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    // Runs `work` on the thread, with `socket` moved there first.
    void run(QTcpSocket* socket, std::function<void()> work) {
        socket->moveToThread(&thread);
        QMetaObject::invokeMethod(&context, std::move(work), Qt::QueuedConnection);
    }
    // Deletes a socket of the thread on the thread.
    void dispose(QTcpSocket* socket) {
        QMetaObject::invokeMethod(
            &context, [socket] { delete socket; }, Qt::BlockingQueuedConnection);
    }

private:
    QThread* mainThread = QThread::currentThread();
    QThread thread;
    QObject context;
};

// ---- Throughput --------------------------------------------------------------------

QCoro::Task<> channelSender(ChannelPtr channel, QByteArray chunk, qint64 count) {
    try {
        for (qint64 i = 0; i < count; ++i)
            co_await channel->sendChunk(fileId, chunk);
    } catch (const std::exception& e) {
        fatal("send", e);
    }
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

struct Setup {
    QTcpServer& server;
    std::shared_ptr<Identity> alice;
    std::shared_ptr<Identity> bob;
    ReceiverThread* thread;  // null: the receiver runs on the main thread
};

Rate channelSlice(const Setup& setup, qint64 total) {
    const SocketPair sockets = connectPair(setup.server);
    Progress progress;
    ChannelPtr sender;
    handshakeOne(sockets.client, setup.alice, true, &sender);
    if (setup.thread) {
        setup.thread->run(sockets.accepted, [&setup, &progress, socket = sockets.accepted, total] {
            channelReceiver(socket, setup.bob, total, &progress);
        });
    } else {
        channelReceiver(sockets.accepted, setup.bob, total, &progress);
    }
    spin([&] { return sender && progress.ready; });

    const QByteArray chunk = crypto::randomBytes(int(chunkSize));
    const Stopwatch watch;
    channelSender(sender, chunk, total / chunkSize);
    spin([&] { return progress.received >= total; });
    const Rate rate = watch.stop(double(total));
    sender.reset();
    // The receiving coroutine has ended and freed its channel (and socket) by now.
    spin([] { return true; });
    return rate;
}

Rate rawSlice(const Setup& setup, qint64 total) {
    const SocketPair sockets = connectPair(setup.server);
    sockets.client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    sockets.accepted->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Progress progress;
    if (setup.thread)
        setup.thread->run(sockets.accepted, [&progress, socket = sockets.accepted, total] {
            rawReceiver(socket, total, &progress);
        });
    else
        rawReceiver(sockets.accepted, total, &progress);
    spin([&] { return bool(progress.ready); });

    const QByteArray chunk = crypto::randomBytes(int(chunkSize));
    const Stopwatch watch;
    rawSender(sockets.client, chunk, total / chunkSize);
    spin([&] { return progress.received >= total; });
    const Rate rate = watch.stop(double(total));
    delete sockets.client;
    if (setup.thread)
        setup.thread->dispose(sockets.accepted);
    else
        delete sockets.accepted;
    return rate;
}

// Bytes per CPU-second of sealing and opening 64 KiB chunk frames, both directions' work.
double cipherRate() {
    FrameCipher sender(QByteArray(32, 'k'), QByteArray(32, 'l'));
    FrameCipher receiver(QByteArray(32, 'l'), QByteArray(32, 'k'));
    const QByteArray chunk = crypto::randomBytes(int(chunkSize));
    const QByteArray id = fileId.toLatin1();
    const int n = 400;
    const qint64 start = cpuNanos();
    for (int i = 0; i < n; ++i) {
        const QByteArray frame = sender.sealFrame(chunkFrameKind, id, chunk);
        receiver.openFrame(QByteArrayView(frame).sliced(4));
    }
    return double(n) * double(chunkSize) / (double(cpuNanos() - start) / 1e9);
}

void measureThroughput(const Setup& setup, const char* layout, qint64 sliceMiB, int slices) {
    const qint64 total = sliceMiB * 1024 * 1024;
    rawSlice(setup, 16 * 1024 * 1024);  // warm-up
    channelSlice(setup, 16 * 1024 * 1024);
    std::vector<double> rawWall, rawCpu, channelWall, channelCpu, wallRatios, cpuRatios;
    for (int i = 0; i < slices; ++i) {
        const Rate raw = rawSlice(setup, total);
        const Rate channel = channelSlice(setup, total);
        rawWall.push_back(raw.wall / mib);
        rawCpu.push_back(raw.cpu / mib);
        channelWall.push_back(channel.wall / mib);
        channelCpu.push_back(channel.cpu / mib);
        wallRatios.push_back(channel.wall / raw.wall);
        cpuRatios.push_back(channel.cpu / raw.cpu);
    }
    std::printf("%s, %d slices of %lld MiB each, 64 KiB chunks (medians):\n", layout, slices,
                sliceMiB);
    std::printf("  raw TCP         %6.0f MiB/s wall  %6.0f MiB per CPU-second\n", median(rawWall),
                median(rawCpu));
    std::printf("  secure channel  %6.0f MiB/s wall  %6.0f MiB per CPU-second\n",
                median(channelWall), median(channelCpu));
    std::printf("  ratio channel/raw  %.2f wall  %.2f CPU  (target >= 0.60)\n", median(wallRatios),
                median(cpuRatios));
    // The cipher alone: what sealing and opening each 64 KiB chunk costs on this machine
    // now, and the ratio raw TCP plus that cost alone would give.
    const double cipher = cipherRate();
    std::printf(
        "  ChaCha20-Poly1305 seal + open alone: %.0f MiB per CPU-second; raw TCP plus the cipher "
        "would give a CPU ratio of %.2f\n",
        cipher / mib, 1.0 / (1.0 + median(rawCpu) * mib / cipher));
    std::fflush(stdout);
}

// ---- Handshakes --------------------------------------------------------------------

// Handshakes (both ends) per second, `batch` at a time; sockets are connected before the
// watch starts unless `withConnect`.
Rate handshakeRate(const Setup& setup, int count, int batch, bool withConnect) {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    for (int done = 0; done < count; done += batch) {
        std::vector<SocketPair> pairs;
        std::optional<Stopwatch> watch;
        if (withConnect)
            watch.emplace();
        for (int i = 0; i < batch; ++i)
            pairs.push_back(connectPair(setup.server));
        if (!withConnect)
            watch.emplace();
        std::vector<ChannelPtr> channels(2 * pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            handshakeOne(pairs[i].client, setup.alice, true, &channels[2 * i]);
            handshakeOne(pairs[i].accepted, setup.bob, false, &channels[2 * i + 1]);
        }
        spin([&] {
            return std::all_of(channels.begin(), channels.end(),
                               [](const ChannelPtr& c) { return bool(c); });
        });
        const Rate one = watch->stop(1.0);
        wallSeconds += 1.0 / one.wall;
        cpuSeconds += 1.0 / one.cpu;
        channels.clear();
        spin([] { return true; });
    }
    return Rate{count / wallSeconds, count / cpuSeconds};
}

// CPU microseconds per call of `step`.
template <typename Step>
double cpuMicros(int count, Step step) {
    const qint64 start = cpuNanos();
    for (int i = 0; i < count; ++i)
        step();
    return double(cpuNanos() - start) / 1000.0 / count;
}

// The public-key work one handshake (both ends) cannot avoid, timed now: per end two
// signatures (hello and profile), two checks (the peer's hello and profile; mailbox
// signatures are remembered), one ephemeral key, one agreement and one HKDF.
double cryptoFloorMicros(const Identity& identity) {
    const QByteArray message(48, 'm');
    const QByteArray signature = identity.sign(message);
    const crypto::X25519Key other = crypto::X25519Key::generate();
    const int n = 300;
    const double sign = cpuMicros(n, [&] { identity.sign(message); });
    const double verify =
        cpuMicros(n, [&] { Identity::verify(message, signature, identity.publicKey()); });
    const double keygen = cpuMicros(n, [] { crypto::X25519Key::generate(); });
    const double agree = cpuMicros(n, [&] { other.agree(identity.mailboxPublicKey()); });
    const double hkdf = cpuMicros(n, [&] { crypto::hkdfSha256(message, "salt", message, 64); });
    std::printf(
        "  primitives now: Ed25519 sign %.0f us, verify %.0f us, X25519 keygen %.0f us, "
        "agreement %.0f us, HKDF %.0f us\n",
        sign, verify, keygen, agree, hkdf);
    return 2 * (2 * sign + 2 * verify + keygen + agree + hkdf);
}

void measureHandshakes(const Setup& setup, int count) {
    handshakeRate(setup, 100, 1, false);  // warm-up
    const Rate one = handshakeRate(setup, count, 1, false);
    const Rate batch = handshakeRate(setup, count, 50, false);
    const Rate withConnect = handshakeRate(setup, count / 2, 1, true);
    std::printf("handshakes (both ends in this process, one thread), %d each:\n", count);
    std::printf("  one at a time            %5.0f/s wall  %5.0f per CPU-second  (target >= 1000)\n",
                one.wall, one.cpu);
    std::printf("  50 at a time             %5.0f/s wall  %5.0f per CPU-second\n", batch.wall,
                batch.cpu);
    std::printf("  one at a time + connect  %5.0f/s wall  %5.0f per CPU-second\n", withConnect.wall,
                withConnect.cpu);
    const double floor = cryptoFloorMicros(*setup.alice);
    std::printf(
        "  per handshake %.0f us CPU, of which public-key work %.0f us (alone it would allow "
        "%.0f per CPU-second)\n",
        1e6 / one.cpu, floor, 1e6 / floor);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 sliceMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 64;
    const int slices = argc > 2 ? QByteArray(argv[2]).toInt() : 9;
    const int handshakes = argc > 3 ? QByteArray(argv[3]).toInt() : 2000;

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    const auto alice = Identity::generate(QStringLiteral("Alice"));
    const auto bob = Identity::generate(QStringLiteral("Bob"));

    if (sliceMiB > 0 && slices > 0) {
        measureThroughput(Setup{server, alice, bob, nullptr}, "one thread", sliceMiB, slices);
        ReceiverThread receiver;
        measureThroughput(Setup{server, alice, bob, &receiver}, "two threads", sliceMiB, slices);
    }
    if (handshakes > 0)
        measureHandshakes(Setup{server, alice, bob, nullptr}, handshakes);
    return 0;
}
