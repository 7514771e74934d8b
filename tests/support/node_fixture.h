#pragma once

// Several real nodes in one test process: each with its own temporary profile, listening
// on loopback with discovery off, all reading one ManualClock. The periodic tick timer
// is stopped; tests move the clock and call onTick() themselves. A fake relay lets nodes
// reach each other through in-memory relayed transports.

#include "app_log.h"
#include "bridge_client.h"
#include "chat_node.h"
#include "identity.h"
#include "secure_channel.h"
#include "store.h"
#include "test_support.h"
#include "transport.h"
#include "util/clock.h"
#include "util/detached.h"

#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

// Compares two MessageStatus values by name (so that a failure prints the names).
#define QCOMPARE_STATUS(actual, expected) \
    QCOMPARE(velorin::toString(actual), velorin::toString(expected))

namespace velorin::testing {

// One end of an in-memory byte pipe; bytes added on one end arrive at the other in
// order, from the event loop.
class PipeTransport : public Transport {
public:
    static std::pair<std::unique_ptr<PipeTransport>, std::unique_ptr<PipeTransport>> makePair(
        bool relayed = true) {
        std::unique_ptr<PipeTransport> a(new PipeTransport(relayed));
        std::unique_ptr<PipeTransport> b(new PipeTransport(relayed));
        a->other = b.get();
        b->other = a.get();
        return {std::move(a), std::move(b)};
    }
    ~PipeTransport() override { destroy(); }

    void add(const QByteArray& bytes) override {
        if (destroyed() || !other)
            return;
        QPointer<PipeTransport> to = other;
        QTimer::singleShot(0, to.data(), [to, bytes] {
            if (to && !to->destroyed())
                to->deliver(bytes);
        });
    }
    QCoro::Task<> flush() override {
        if (destroyed())
            throw SocketError(QStringLiteral("Connection closed"));
        co_return;
    }
    QString where() const override { return QStringLiteral("qua relay.test:45900"); }
    bool relayed() const override { return isRelayed; }

protected:
    void abortConnection() override {
        QPointer<PipeTransport> to = other;
        if (!to)
            return;
        QTimer::singleShot(0, to.data(), [to] {
            if (to)
                to->endInput();
        });
    }

private:
    explicit PipeTransport(bool relayed) : isRelayed(relayed) {}
    QPointer<PipeTransport> other;
    bool isRelayed;
};

class FakeBridge;

// The relay server of the fake: which clients are online.
struct FakeRelay {
    QMap<QString, QPointer<FakeBridge>> clients;  // node id -> its client
    int made = 0;                                 // clients built so far
};

class FakeBridge : public BridgeClient {
public:
    FakeBridge(std::shared_ptr<FakeRelay> relay, QString ownId)
        : relay(std::move(relay)), ownId(std::move(ownId)) {}
    ~FakeBridge() override { relay->clients.remove(ownId); }

    BridgeState state() const override { return current; }
    std::optional<QString> message() const override { return std::nullopt; }
    QString where() const override { return QStringLiteral("relay.test:45900"); }
    QMap<QString, QString> onlinePeers() const override {
        QMap<QString, QString> out;
        for (auto it = relay->clients.cbegin(); it != relay->clients.cend(); ++it) {
            if (it.key() != ownId && it.value() && it.value()->current == BridgeState::online)
                out.insert(it.key(), QString());
        }
        return out;
    }
    bool isPeerOnline(const QString& peerId) const override {
        return onlinePeers().contains(peerId);
    }
    QCoro::Task<> start() override {
        current = BridgeState::online;
        relay->clients.insert(ownId, this);
        for (const auto& client : relay->clients) {
            if (client)
                emit client->changes();
        }
        co_return;
    }
    QCoro::Task<> stop() override {
        current = BridgeState::off;
        relay->clients.remove(ownId);
        for (const auto& client : relay->clients) {
            if (client)
                emit client->changes();
        }
        co_return;
    }
    QCoro::Task<> refresh() override { co_return; }
    QCoro::Task<std::unique_ptr<Transport>> open(QString peerId) override {
        QPointer<FakeBridge> target = relay->clients.value(peerId);
        if (current != BridgeState::online || !target)
            throw SocketError(QStringLiteral("Chưa kết nối máy trung chuyển"));
        auto [mine, theirs] = PipeTransport::makePair(true);
        PipeTransport* remote = theirs.release();
        remote->setParent(target.data());
        emit target->incoming(ownId, remote);
        co_return std::unique_ptr<Transport>(std::move(mine));
    }

private:
    std::shared_ptr<FakeRelay> relay;
    QString ownId;
    BridgeState current = BridgeState::off;
};

class NodeFixture {
public:
    NodeFixture() : scoped(clock) { QVERIFY(dir.isValid()); }
    ~NodeFixture() {
        for (auto& node : nodes) {
            if (node && !node->stopped)
                run(node->stop());
        }
        // Let closed connections and detached work unwind before the nodes go away.
        QCoreApplication::processEvents();
        nodes.clear();
        QCoreApplication::processEvents();
    }

    ManualClock clock;
    ScopedClock scoped;
    QTemporaryDir dir;
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    std::vector<std::unique_ptr<ChatNode>> nodes;

    // A started node named `name` with a profile of its own. With `viaRelay` its relay
    // client is a FakeBridge on this fixture's relay.
    ChatNode& add(const QString& name, bool viaRelay = false) {
        StartOptions options;
        options.profileName = name;
        options.appDataDir = dir.filePath(QStringLiteral("app"));
        options.downloadsDir = dir.filePath(QStringLiteral("downloads"));
        options.hostName = QStringLiteral("testhost");
        options.node.discovery = false;
        options.node.listenAddress = QHostAddress(QHostAddress::LocalHost);
        std::shared_ptr<FakeRelay> r = relay;
        if (viaRelay) {
            options.node.bridgeFactory = [r](BridgeClient::Config config) {
                ++r->made;
                return std::make_unique<FakeBridge>(r, config.identity->id());
            };
        } else {
            options.node.bridgeFactory = [](BridgeClient::Config) {
                return std::unique_ptr<BridgeClient>();
            };
        }
        std::unique_ptr<ChatNode> node = run(startNode(std::move(options)));
        node->tickTimer->stop();
        if (viaRelay)
            spinUntil([&] { return node->bridge != nullptr; });
        nodes.push_back(std::move(node));
        return *nodes.back();
    }

    // `a` dials `b` on loopback; waits until both sides hold an open channel.
    static void connect(ChatNode& a, ChatNode& b) {
        run(a.connectTo(QStringLiteral("127.0.0.1"), b.port()));
        QVERIFY(spinUntil([&] { return connected(a, b) && connected(b, a); }));
    }

    static bool connected(const ChatNode& from, const ChatNode& to) {
        const std::shared_ptr<PeerState> p = from.peer(to.id());
        return p && p->connected();
    }

    static std::shared_ptr<SecureChannel> channel(const ChatNode& from, const ChatNode& to) {
        const std::shared_ptr<PeerState> p = from.peer(to.id());
        return p ? p->channel : nullptr;
    }

    // The stored item of `conversationId` with `itemId` (null when absent).
    static const ChatItem* item(ChatNode& node, const QString& conversationId,
                                const QString& itemId) {
        return node.find(conversationId, itemId);
    }
};

// A text item of `conversationId` at `ts`, delivered unless `status` says otherwise.
inline ChatItem textItem(const QString& conversationId, qint64 ts, const QString& text,
                         bool out = false, MessageStatus status = MessageStatus::delivered) {
    ChatItem item;
    item.id = newUuid();
    item.peer = conversationId;
    item.out = out;
    item.ts = ts;
    item.text = text;
    item.status = status;
    return item;
}

// How many of the log lines kept in memory contain `text`.
inline int logLinesWith(const QString& text) {
    int n = 0;
    for (const QString& line : AppLog::recent()) {
        if (line.contains(text))
            ++n;
    }
    return n;
}

}  // namespace velorin::testing
