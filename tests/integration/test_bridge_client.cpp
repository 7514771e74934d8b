// The relay client against velorin-relay on loopback (and, for what a correct relay never
// sends, against a scripted one): login, roster, sessions both ways, failures and their
// texts, the reconnection series, and two nodes whose secure channel runs through the
// relay.

#include "bridge_client.h"
#include "node_fixture.h"
#include "relay_probe.h"

#include <QTcpServer>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

BridgeTimings fast() {
    BridgeTimings t;
    t.connectMs = 2000;
    t.openMs = 300;
    t.backoffUnitMs = 20;
    return t;
}

std::unique_ptr<TcpBridgeClient> client(quint16 port, const QString& name,
                                        std::optional<QString> token = std::nullopt,
                                        BridgeTimings timings = fast()) {
    BridgeClient::Config config;
    config.host = QStringLiteral("127.0.0.1");
    config.port = port;
    config.identity = Identity::generate(name);
    config.displayName = [name] { return name; };
    config.token = std::move(token);
    auto c = std::make_unique<TcpBridgeClient>(std::move(config), timings);
    run(c->start());
    return c;
}

bool isOnline(const BridgeClient& c) {
    return spinUntil([&] { return c.state() == BridgeState::online; });
}

struct ReadState {
    QByteArray got;
    bool ended = false;
};

// Reads until the input ends. Only the shared state is touched after a wait, so the
// caller may stop looking before that.
QCoro::Task<> readInto(Transport* t, std::shared_ptr<ReadState> state) {
    QPointer<Transport> alive(t);
    while (alive) {
        std::optional<QByteArray> chunk = co_await t->read();
        if (!chunk)
            break;
        state->got += *chunk;
    }
    state->ended = true;
}

// What arrives on a transport until `expected` bytes are there (or 3 s pass).
QByteArray readSome(Transport& t, qsizetype expected) {
    auto state = std::make_shared<ReadState>();
    auto task = readInto(&t, state);
    spinUntil([&] { return state->got.size() >= expected || state->ended; }, 3000);
    return state->got;
}

// A relay that follows a script: it greets, accepts any "auth", and then sends what the
// test tells it, and records what the client sent.
class ScriptedRelay {
public:
    ScriptedRelay() {
        server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, [this] {
                decoder.feed(socket->readAll());
                while (auto payload = decoder.next()) {
                    const BridgeFrame f = BridgeFrame::parse(*payload);
                    if (f.isControl())
                        received.push_back(*f.control);
                }
            });
            send(Json{{"t", "hello"}, {"challenge", "AAAA"}});
        });
    }
    quint16 port() const { return server.serverPort(); }
    void send(const Json& m) { sendRaw(bridgeControl(m)); }
    void sendRaw(const QByteArray& bytes) {
        socket->write(bytes);
        socket->flush();
    }
    // The next message of type `t` the client sent.
    std::optional<Json> take(const std::string& t) {
        std::optional<Json> found;
        spinUntil([&] {
            for (auto it = received.begin(); it != received.end(); ++it) {
                if (it->value("t", "") == t) {
                    found = *it;
                    received.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    QTcpServer server;
    QPointer<QTcpSocket> socket;
    FrameDecoder decoder;
    std::deque<Json> received;
};

}  // namespace

class TestBridgeClient : public QObject {
    Q_OBJECT
private slots:
    void sessionsBothWays() {
        relay::RelayConfig config;
        config.ice.push_back(Json{{"urls", "stun:stun.example.org:3478"}, {"x", 1}});
        auto server = startRelay(config);
        auto a = client(server->port(), QStringLiteral("An"));
        auto b = client(server->port(), QStringLiteral("Bình"));
        QVERIFY(isOnline(*a) && isOnline(*b));
        QCOMPARE(a->where(), QStringLiteral("127.0.0.1:%1").arg(server->port()));
        QVERIFY(spinUntil([&] { return a->onlinePeers().size() == 1; }));
        const QString bId = b->onlinePeers().isEmpty() ? QString() : b->onlinePeers().firstKey();
        const QString aId = a->onlinePeers().firstKey();
        QVERIFY(!bId.isEmpty() && aId != bId);
        QCOMPARE(a->onlinePeers().value(aId), QStringLiteral("Bình"));
        QVERIFY(a->isPeerOnline(aId));
        QVERIFY(!a->isPeerOnline(QString(40, QLatin1Char('0'))));
        QCOMPARE(int(a->iceServers().size()), 1);
        QCOMPARE(a->iceServers()[0].dump(),
                 std::string(R"({"urls":"stun:stun.example.org:3478","x":1})"));

        std::unique_ptr<Transport> theirs;
        QString from;
        QObject::connect(b.get(), &BridgeClient::incoming, [&](const QString& peer, Transport* t) {
            t->setParent(nullptr);
            theirs.reset(t);
            from = peer;
        });
        std::unique_ptr<Transport> mine = run(a->open(aId));
        QVERIFY(mine->relayed());
        QCOMPARE(mine->where(), QStringLiteral("qua 127.0.0.1:%1").arg(server->port()));
        QVERIFY(spinUntil([&] { return theirs != nullptr; }));
        QCOMPARE(from, bId);

        mine->add("xin chào");
        run(mine->flush());
        theirs->add("chào");
        QCOMPARE(readSome(*theirs, 9), QByteArray("xin chào"));
        QCOMPARE(readSome(*mine, 5), QByteArray("chào"));

        // Destroying one end closes the other.
        mine->destroy();
        QVERIFY(spinUntil([&] { return theirs->inputEnded(); }));
        QVERIFY(spinUntil([&] { return server->sessionCount() == 0 && b->sessionCount() == 0; }));

        // Opening to someone who is not there: the relay's text.
        try {
            run(a->open(QString(40, QLatin1Char('1'))));
            QFAIL("open succeeded");
        } catch (const BridgeError& e) {
            QCOMPARE(errorText(e), QStringLiteral("Người này hiện không kết nối máy trung chuyển"));
        }

        // b leaves: a hears it.
        b.reset();
        QVERIFY(spinUntil([&] { return a->onlinePeers().isEmpty(); }));
    }

    void hiddenRosterReachesEverybody() {
        relay::RelayConfig config;
        config.roster = false;
        auto server = startRelay(config);
        auto a = client(server->port(), "a");
        QVERIFY(isOnline(*a));
        QVERIFY(!a->rosterVisible());
        QVERIFY(a->isPeerOnline(QString(40, QLatin1Char('7'))));
        run(a->stop());
        QVERIFY(a->state() == BridgeState::off);
        QVERIFY(!a->isPeerOnline(QString(40, QLatin1Char('7'))));
    }

    void openWhileNotOnlineAndRefusedLogin() {
        relay::RelayConfig config;
        config.token = QStringLiteral("đúng");
        auto server = startRelay(config);
        auto a = client(server->port(), "a", QStringLiteral("sai"));
        try {
            run(a->open(QString(40, QLatin1Char('1'))));
            QFAIL("open succeeded");
        } catch (const BridgeError& e) {
            QCOMPARE(errorText(e), QStringLiteral("Chưa kết nối máy trung chuyển"));
        }
        // The relay's reason is what the user sees.
        QVERIFY(spinUntil([&] { return a->state() == BridgeState::failed; }));
        QCOMPARE(a->message().value_or(QString()), QStringLiteral("Sai mã tổ chức"));
        auto b = client(server->port(), "b", QStringLiteral("đúng"));
        QVERIFY(isOnline(*b));
    }

    // The relay goes away: every relayed transport ends, the state is failed with the
    // text users see, and the client comes back by itself when the relay does.
    void relayLostAndBack() {
        auto server = startRelay();
        const quint16 port = server->port();
        auto a = client(port, "a");
        auto b = client(port, "b");
        QVERIFY(isOnline(*a) && isOnline(*b));
        QVERIFY(spinUntil([&] { return a->onlinePeers().size() == 1; }));
        std::unique_ptr<Transport> mine = run(a->open(a->onlinePeers().firstKey()));
        QVERIFY(spinUntil([&] { return b->sessionCount() == 1; }));

        server.reset();
        QVERIFY(spinUntil([&] { return a->state() == BridgeState::failed; }));
        QCOMPARE(a->message().value_or(QString()),
                 QStringLiteral("Máy trung chuyển đã đóng kết nối"));
        QVERIFY(mine->inputEnded());
        QCOMPARE(a->sessionCount(), 0);
        QVERIFY(a->onlinePeers().isEmpty());
        QVERIFY(a->iceServers().empty());

        relay::RelayConfig config;
        config.port = port;
        config.listen = QHostAddress(QHostAddress::LocalHost);
        relay::RelayServer again(config);
        again.listen();
        QVERIFY(spinUntil([&] { return a->state() == BridgeState::online; }, 10000));
        QVERIFY(spinUntil([&] { return a->onlinePeers().size() == 1; }, 10000));
        QCOMPARE(a->backoff(), 1);
    }

    // Consecutive failures wait 1, 2, 4, 8, 16, 30, 30 steps; refresh tries at once and
    // starts the series again.
    void backoffSeries() {
        QTcpServer closed;
        closed.listen(QHostAddress(QHostAddress::LocalHost), 0);
        const quint16 port = closed.serverPort();
        closed.close();  // nothing listens there now: every attempt is refused
        BridgeTimings t = fast();
        t.backoffUnitMs = 20;
        auto a = client(port, "a", std::nullopt, t);
        // After every failure (a change to failed), the wait that was scheduled.
        QList<int> waits;
        QObject::connect(a.get(), &BridgeClient::changes, a.get(), [&] {
            if (a->state() == BridgeState::failed)
                QTimer::singleShot(0, a.get(),
                                   [&] { waits << a->pendingReconnect().value_or(-1); });
        });
        QVERIFY(spinUntil([&] { return waits.size() >= 7; }, 10000));
        QCOMPARE(waits.mid(0, 7), (QList<int>{1, 2, 4, 8, 16, 30, 30}));
        QVERIFY(a->state() == BridgeState::failed);
        QVERIFY(a->message()->startsWith(QStringLiteral("Không kết nối được máy trung chuyển: ")));
        run(a->refresh());
        QVERIFY(a->state() == BridgeState::connecting);  // tried at once
        QCOMPARE(a->backoff(), 1);
        waits.clear();
        QVERIFY(spinUntil([&] { return waits.size() >= 2; }, 5000));
        QCOMPARE(waits.mid(0, 2), (QList<int>{1, 2}));
    }

    // What a correct relay never sends is handled as the client's rules say.
    void scriptedRelayEdges() {
        ScriptedRelay relay;
        BridgeTimings t = fast();
        auto a = client(relay.port(), "a", std::nullopt, t);
        const std::optional<Json> auth = relay.take("auth");
        QVERIFY(auth);
        QVERIFY((*auth)["v"] == Json(1));
        QVERIFY(!auth->contains("token"));

        // 2001 peers in "ready": 2000 kept; invalid entries skipped; names cleaned.
        Json peers = Json::array();
        peers.push_back(Json{{"id", "NOT-AN-ID"}, {"name", "x"}});
        for (int i = 0; i < 2001; ++i)
            peers.push_back(
                Json{{"id", ustr(QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0')))},
                     {"name", " tên\t" + std::to_string(i)}});
        relay.send(Json{{"t", "ready"}, {"ice", "not a list"}, {"peers", peers}});
        QVERIFY(isOnline(*a));
        QCOMPARE(a->onlinePeers().size(), 2000);
        QCOMPARE(a->onlinePeers().value(QStringLiteral("%1").arg(5, 40, 16, QLatin1Char('0'))),
                 QStringLiteral("tên 5"));
        QVERIFY(a->rosterVisible());
        // A full list takes nobody new.
        relay.send(Json{{"t", "online"}, {"id", std::string(40, 'f')}, {"name", "late"}});
        relay.send(Json{{"t", "ice"},
                        {"ice", Json::array({Json{{"urls", "turn:t:3478"}}, Json{{"urls", 5}}})}});
        QVERIFY(spinUntil([&] { return a->iceServers().size() == 1; }));
        QCOMPARE(a->onlinePeers().size(), 2000);

        // 65 incoming sessions: the 65th is refused with "close" and never offered.
        int offered = 0;
        std::vector<std::unique_ptr<Transport>> kept;
        QObject::connect(a.get(), &BridgeClient::incoming, [&](const QString&, Transport* tr) {
            tr->setParent(nullptr);
            kept.emplace_back(tr);
            ++offered;
        });
        for (int sid = 100; sid < 165; ++sid)
            relay.send(Json{{"t", "incoming"}, {"sid", sid}, {"peer", std::string(40, 'a')}});
        const std::optional<Json> refused = relay.take("close");
        QVERIFY(refused);
        QVERIFY((*refused)["sid"] == Json(164));
        QCOMPARE(offered, 64);
        QCOMPARE(a->sessionCount(), 64);

        // Data: 4 bytes of session id and nothing else is an empty delivery (nothing to
        // read); short data frames are dropped; the next frame still arrives.
        relay.sendRaw(encodeFrame(QByteArray("\x01\x00\x00\x00\x64", 5)));
        relay.sendRaw(encodeFrame(QByteArray("\x01\x00\x00", 3)));
        relay.sendRaw(encodeFrame(QByteArray("\x09zz", 3)));
        relay.sendRaw(bridgeData(100, "abc"));
        QCOMPARE(readSome(*kept[0], 3), QByteArray("abc"));

        // "opened" for a request nobody waits for creates no session (the relay is told
        // it may close it).
        relay.send(
            Json{{"t", "opened"}, {"rid", 999}, {"sid", 500}, {"peer", std::string(40, 'b')}});
        const std::optional<Json> unwanted = relay.take("close");
        QVERIFY(unwanted && (*unwanted)["sid"] == Json(500));
        QCOMPARE(a->sessionCount(), 64);

        // No answer to "open" within its time: the client's text.
        try {
            run(a->open(std::string(40, 'c').c_str()));
            QFAIL("open succeeded");
        } catch (const BridgeError& e) {
            QCOMPARE(errorText(e), QStringLiteral("Máy trung chuyển không trả lời"));
        }
        // "error" without a waiting request is shown as the message; the state stays.
        relay.send(Json{{"t", "error"}});
        QVERIFY(spinUntil([&] { return a->message().has_value(); }));
        QCOMPARE(*a->message(), QStringLiteral("Máy trung chuyển báo lỗi"));
        QVERIFY(a->state() == BridgeState::online);
        // "closed" ends one session locally.
        relay.send(Json{{"t", "closed"}, {"sid", 101}});
        QVERIFY(spinUntil([&] { return kept[1]->inputEnded(); }));
        QCOMPARE(a->sessionCount(), 63);
        // A ping is answered.
        relay.send(Json{{"t", "ping"}});
        QVERIFY(relay.take("pong"));
    }

    // Two nodes that know nothing of each other's address talk through the relay: the
    // secure channel runs over relayed sessions, both ways, and ends with the relay.
    void nodesTalkThroughTheRelay() {
        auto server = startRelay();
        const quint16 port = server->port();
        NodeFixture f;
        auto factory = [port](BridgeClient::Config config) -> std::unique_ptr<BridgeClient> {
            config.host = QStringLiteral("127.0.0.1");
            config.port = port;
            return std::make_unique<TcpBridgeClient>(std::move(config), fast());
        };
        auto make = [&](const QString& name) -> ChatNode& {
            StartOptions options;
            options.profileName = name;
            options.appDataDir = f.dir.filePath(QStringLiteral("app"));
            options.downloadsDir = f.dir.filePath(QStringLiteral("downloads"));
            options.hostName = QStringLiteral("testhost");
            options.node.discovery = false;
            options.node.listenAddress = QHostAddress(QHostAddress::LocalHost);
            options.node.bridgeFactory = factory;
            f.nodes.push_back(run(startNode(std::move(options))));
            f.nodes.back()->tickTimer->stop();
            return *f.nodes.back();
        };
        ChatNode& a = make(QStringLiteral("a"));
        ChatNode& b = make(QStringLiteral("b"));
        QVERIFY(spinUntil([&] {
            return a.peer(b.id()) && a.peer(b.id())->onBridge && b.peer(a.id()) &&
                   b.peer(a.id())->onBridge;
        }));
        QVERIFY(a.canContact(b.id()));
        QVERIFY(a.peer(b.id())->online());
        QCOMPARE(a.bridgeWhere(), QStringLiteral("127.0.0.1:%1").arg(port));

        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("qua máy trung chuyển")));
        QVERIFY(spinUntil([&] {
            const ChatItem* item = a.find(b.id(), sent.id);
            return item && item->status == MessageStatus::delivered;
        }));
        QVERIFY(a.peer(b.id())->channel->transport()->relayed());
        QVERIFY(b.find(a.id(), sent.id));
        const ChatItem back = run(b.sendText(a.id(), QStringLiteral("trả lời")));
        QVERIFY(spinUntil([&] {
            const ChatItem* item = b.find(a.id(), back.id);
            return item && item->status == MessageStatus::delivered;
        }));

        // The relay goes: the relayed channels close on both sides.
        server.reset();
        QVERIFY(spinUntil(
            [&] { return !NodeFixture::connected(a, b) && !NodeFixture::connected(b, a); }));
        QVERIFY(spinUntil([&] { return !a.peer(b.id())->onBridge; }));
        QVERIFY(!a.canContact(b.id()));
    }
};

QTEST_GUILESS_MAIN(TestBridgeClient)
#include "test_bridge_client.moc"
