// Messaging round trip: two nodes in this process talk over loopback. Each text is sent
// and its acknowledgement awaited before the next one leaves. Beside it, in the same run,
// a raw TCP ping-pong with the same byte sizes as one "msg" frame and one "ack" frame,
// and the cost of writing one received item to the store (the receiver acknowledges only
// once the item is on disk).
//
// Usage: bench_messaging [--count N] [--length CHARS]

#include "chat_node.h"
#include "identity.h"
#include "protocol.h"
#include "settings.h"
#include "store.h"

#include <QCoreApplication>
#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroIODevice>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTcpServer>
#include <QDateTime>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace velorin;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    std::vector<double> micros;  // one per round trip
    double seconds = 0;          // wall time of the whole series

    double percentile(double p) const {
        std::vector<double> sorted = micros;
        std::sort(sorted.begin(), sorted.end());
        const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size())));
        return sorted[index];
    }
    double perSecond() const { return double(micros.size()) / seconds; }
};

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The bytes one encrypted frame of `object` takes on the wire: the 4-byte length, the
// kind byte, the JSON and the 16-byte tag.
qsizetype wireSize(const Json& object) {
    return 4 + 1 + encodeJson(object).size() + 16;
}

QCoro::Task<Figures> rawPingPong(int count, qsizetype pingSize, qsizetype pongSize) {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        throw std::runtime_error("cannot listen on loopback");
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    auto accepting = qCoro(server).waitForNewConnection(5000);
    QTcpSocket* peer = co_await std::move(accepting);
    auto connecting = qCoro(client).waitForConnected(5000);
    co_await std::move(connecting);
    if (!peer || client.state() != QAbstractSocket::ConnectedState)
        throw std::runtime_error("loopback connection failed");
    client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // The answering side: one pong for every whole ping, straight from the event loop,
    // as the node answers from its channel's message handler.
    const QByteArray ping(pingSize, 'p'), pong(pongSize, 'a');
    qsizetype received = 0;
    QObject::connect(peer, &QTcpSocket::readyRead, peer, [&] {
        received += peer->readAll().size();
        while (received >= pingSize) {
            received -= pingSize;
            peer->write(pong);
        }
    });

    Figures figures;
    figures.micros.reserve(size_t(count));
    const auto series = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        client.write(ping);
        qsizetype got = 0;
        while (got < pongSize) {
            if (client.bytesAvailable() == 0) {
                auto waiting = qCoro(client).waitForReadyRead(5000);
                if (!co_await std::move(waiting))
                    throw std::runtime_error("raw ping-pong stalled");
            }
            got += client.read(pongSize - got).size();
        }
        figures.micros.push_back(since(start));
    }
    figures.seconds = since(series) / 1e6;
    co_return figures;
}

QCoro::Task<Figures> storeWrites(QString dir, int count, QString text) {
    ChatStore store(dir);
    auto loading = store.load();
    co_await std::move(loading);
    const QString peer = QString(40, 'b');
    Figures figures;
    figures.micros.reserve(size_t(count));
    const auto series = Clock::now();
    for (int i = 0; i < count; ++i) {
        ChatItem item;
        item.id = newUuid();
        item.peer = peer;
        item.ts = QDateTime::currentMSecsSinceEpoch();
        item.text = text;
        item.status = MessageStatus::delivered;
        const auto start = Clock::now();
        store.chat(peer).append(item);
        store.markItemDirty(peer, item);
        auto flushing = store.flush();
        co_await std::move(flushing);
        figures.micros.push_back(since(start));
    }
    figures.seconds = since(series) / 1e6;
    auto closing = store.close();
    co_await std::move(closing);
    co_return figures;
}

QCoro::Task<std::unique_ptr<ChatNode>> makeNode(QString dir, QString name) {
    AppSettings settings;
    settings.bridgeEnabled = false;
    settings.bridgeHost = QStringLiteral("relay.invalid");
    NodeOptions options;
    options.discovery = false;
    options.listenAddress = QHostAddress(QHostAddress::LocalHost);
    auto node = std::make_unique<ChatNode>(dir + "/received", Identity::generate(name),
                                           dir + "/identity.json", settings,
                                           std::make_unique<ChatStore>(dir + "/data"), options);
    auto starting = node->start();
    co_await std::move(starting);
    co_return node;
}

QCoro::Task<Figures> nodeRoundTrips(QString dir, int count, QString text) {
    auto makingA = makeNode(dir + "/a", "bench-a");
    std::unique_ptr<ChatNode> a = co_await std::move(makingA);
    auto makingB = makeNode(dir + "/b", "bench-b");
    std::unique_ptr<ChatNode> b = co_await std::move(makingB);
    auto connecting = a->connectTo(QStringLiteral("127.0.0.1"), b->port());
    co_await std::move(connecting);
    const QString to = b->id();

    // Each node allows a peer 600 control messages per minute (a burst of 600, then ten a
    // second) and drops the rest unanswered. A stream of texts sent back to back runs into
    // that limit after 600; topping both budgets up before every text measures the
    // messaging path itself.
    const auto topUp = [&] {
        for (const auto& [node, other] :
             {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
            if (const auto peer = node->peer(other->id()))
                peer->tokens = PeerState::maxTokens;
        }
    };

    Figures figures;
    figures.micros.reserve(size_t(count));
    const auto series = Clock::now();
    for (int i = 0; i < count; ++i) {
        topUp();
        const auto start = Clock::now();
        auto sending = a->sendText(to, text);
        const ChatItem item = co_await std::move(sending);
        for (;;) {
            const ChatItem* now = a->find(to, item.id);
            if (!now)
                throw std::runtime_error("the sent item disappeared");
            if (now->status == MessageStatus::delivered)
                break;
            if (since(start) > 10e6)
                throw std::runtime_error("no acknowledgement within 10 seconds");
            auto changed = qCoro(a.get(), &ChatNode::itemChanged, std::chrono::seconds(1));
            co_await std::move(changed);
        }
        figures.micros.push_back(since(start));
    }
    figures.seconds = since(series) / 1e6;

    if (b->messages(a->id()).size() != count)
        throw std::runtime_error("the receiver does not hold every text");
    auto stoppingA = a->stop();
    co_await std::move(stoppingA);
    auto stoppingB = b->stop();
    co_await std::move(stoppingB);
    co_return figures;
}

void print(const char* label, const Figures& f) {
    std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   %9.0f /s\n", label, f.percentile(0.5),
                f.percentile(0.99), f.perSecond());
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int count = 10000;
    int length = 100;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--count")
            count = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--length")
            length = std::clamp(args[i + 1].toInt(), 1, ChatNode::maxTextLength);
    }
    const QString text(length, QChar('x'));
    QTemporaryDir dir;

    // The frames of one exchange, as the node puts them on the wire.
    const Json msg{{"t", "msg"},
                   {"id", ustr(newUuid())},
                   {"ts", QDateTime::currentMSecsSinceEpoch()},
                   {"text", ustr(text)}};
    const Json ack{{"t", "ack"}, {"id", ustr(newUuid())}};
    const qsizetype pingSize = wireSize(msg), pongSize = wireSize(ack);

    try {
        std::printf(
            "velorin messaging: %d texts of %d characters, each acknowledged before the "
            "next; two nodes in one process on loopback\n",
            count, length);
        const Figures raw = QCoro::waitFor(rawPingPong(count, pingSize, pongSize));
        const Figures store = QCoro::waitFor(storeWrites(dir.filePath("store"), count, text));
        const Figures node = QCoro::waitFor(nodeRoundTrips(dir.path(), count, text));

        const QByteArray rawLabel =
            QStringLiteral("raw TCP ping-pong (%1 B / %2 B)").arg(pingSize).arg(pongSize).toUtf8();
        print(rawLabel.constData(), raw);
        print("store: write one item, synced", store);
        print("node: send -> ack", node);
        const double ratio = node.percentile(0.5) / raw.percentile(0.5);
        std::printf("  node p50 / raw p50 = %.1fx (target: within 10x) %s\n", ratio,
                    ratio <= 10 ? "met" : "NOT met");
        std::printf(
            "  (the receiver acknowledges a text only after the store has synced it to "
            "disk: one such write is the store line above)\n");
        std::printf("  texts per second: %.0f\n", node.perSecond());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_messaging: %s\n", e.what());
        return 1;
    }
    return 0;
}
