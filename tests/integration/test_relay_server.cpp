// velorin-relay on loopback, spoken to with raw frames: login and its refusals, the
// roster and presence, sessions and their data, limits and flow control. After every
// misbehaving client, a well-behaved one still gets its answers.

#include "relay_probe.h"

#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velorin;
using namespace velorin::testing;

namespace {

// A logged-in probe, or a failure.
std::unique_ptr<RelayProbe> online(relay::RelayServer& server, const QString& name,
                                   const std::optional<QString>& token = std::nullopt) {
    // Each probe gets a fresh identity under the given name, and `login` is given the optional
    // organisation token. A failed login yields nullptr rather than a half-ready probe, so every
    // caller checks the pointer with QVERIFY before using it.
    auto p = std::make_unique<RelayProbe>(server.port(), Identity::generate(name));
    if (!p->login(token))
        return nullptr;
    return p;
}

// This is the health check run after each misbehaving client. A ping control frame must be
// answered with a pong, which shows the relay's loop is still serving this connection and has not
// stalled or dropped it.
bool stillServes(RelayProbe& p) {
    p.send(Json{{"t", "ping"}});
    return p.take("pong").has_value();
}

}  // namespace

// Every slot builds its own relay with `startRelay`, optionally from a tuned RelayConfig, and
// talks to it through RelayProbe clients. The relay's counters (`onlineCount`, `connectionCount`,
// `sessionCount`, `pendingOutputTo`) are read directly from the server object.
class TestRelayServer : public QObject {
    Q_OBJECT
private slots:
    // The relay is given one ICE entry so that the ready answer can be checked for echoing it back
    // byte for byte.
    void loginRosterAndPresence() {
        relay::RelayConfig config;
        config.ice.push_back(Json{{"urls", "stun:stun.example.org:3478"}});
        auto server = startRelay(config);
        // The name carries a tab and trailing spaces. The roster entry checked further down
        // expects "An na", so the relay must collapse inner whitespace to single spaces and trim
        // the ends.
        auto a = online(*server, QStringLiteral("An\tna  "));
        QVERIFY(a);
        // Each login challenge is 32 bytes long. Comparing a's challenge with c's later shows that
        // challenges differ between logins.
        QCOMPARE(a->challenge.size(), 32);
        auto b = online(*server, QStringLiteral("Bình"));
        QVERIFY(b);

        // b's roster lists a with the cleaned name; a hears of b.
        auto onlineB = a->take("online");
        QVERIFY(onlineB);
        QCOMPARE(qstr((*onlineB)["id"].get<std::string>()), b->id());
        QCOMPARE(qstr((*onlineB)["name"].get<std::string>()), QStringLiteral("Bình"));

        // c logs in by hand, hello and then auth, so the test can take the ready answer itself and
        // inspect its roster flag, ice list and peers.
        auto c = std::make_unique<RelayProbe>(server->port(), Identity::generate("C"));
        QVERIFY(c->hello());
        c->send(c->auth());
        const std::optional<Json> ready = c->take("ready");
        QVERIFY(ready);
        QVERIFY((*ready)["roster"] == Json(true));
        QCOMPARE((*ready)["ice"].dump(), std::string(R"([{"urls":"stun:stun.example.org:3478"}])"));
        // Three clients are online at this point, but only two peers are listed. The roster sent
        // to c therefore holds a and b and leaves c itself out.
        QCOMPARE((*ready)["peers"].size(), std::size_t(2));
        bool sawA = false;
        for (const Json& p : (*ready)["peers"]) {
            if (qstr(p["id"].get<std::string>()) == a->id()) {
                sawA = true;
                QCOMPARE(qstr(p["name"].get<std::string>()), QStringLiteral("An na"));
            }
        }
        QVERIFY(sawA);

        // Two challenges are never the same.
        QVERIFY(a->challenge != c->challenge);

        const QString bId = b->id();
        // Destroying b's probe drops its connection. a must be told with an offline event naming
        // b's id, and the online count falls from 3 to 2.
        b.reset();
        const std::optional<Json> gone = a->take("offline");
        QVERIFY(gone);
        QCOMPARE(qstr((*gone)["id"].get<std::string>()), bId);
        QVERIFY(spinUntil([&] { return server->onlineCount() == 2; }));
    }

    // With the roster turned off, a newcomer learns of nobody and existing clients hear of no
    // newcomer. Sessions can still be opened to an id that is known some other way.
    void hiddenRoster() {
        relay::RelayConfig config;
        config.roster = false;
        auto server = startRelay(config);
        auto a = online(*server, "a");
        QVERIFY(a);
        auto b = std::make_unique<RelayProbe>(server->port());
        QVERIFY(b->hello());
        b->send(b->auth());
        const std::optional<Json> ready = b->take("ready");
        QVERIFY(ready);
        QVERIFY((*ready)["roster"] == Json(false));
        QCOMPARE((*ready)["peers"].size(), std::size_t(0));
        // a must receive no online notice within 300 ms, because the hidden roster suppresses
        // presence events as well as the peer list.
        QVERIFY(!a->take("online", 300));
        // Sessions still reach whoever is online.
        b->send(Json{{"t", "open"}, {"rid", 1}, {"to", ustr(a->id())}});
        QVERIFY(b->take("opened"));
    }

    // An empty message column means the relay must close the connection without sending any error
    // frame first.
    void refusedLogins_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("msg");  // empty: closed without an answer
        QTest::newRow("wrong signature") << "sig"
                                         << "Xác thực không hợp lệ";
        QTest::newRow("id not of the key") << "id"
                                           << "Xác thực không hợp lệ";
        QTest::newRow("key not base64") << "pub"
                                        << "Xác thực không hợp lệ";
        QTest::newRow("version 2") << "v"
                                   << "Phiên bản giao thức không được hỗ trợ";
        QTest::newRow("wrong code") << "token"
                                    << "Sai mã tổ chức";
        QTest::newRow("no code") << "notoken"
                                 << "Sai mã tổ chức";
        QTest::newRow("open before login") << "open"
                                           << "";
        QTest::newRow("data before login") << "data"
                                           << "";
        QTest::newRow("garbage frame") << "garbage"
                                       << "";
        QTest::newRow("oversized frame") << "oversized"
                                         << "";
    }
    // In every row a client that logged in correctly stays online. The refused client must not
    // affect it, and it remains the only one counted online.
    void refusedLogins() {
        QFETCH(QString, how);
        QFETCH(QString, msg);
        relay::RelayConfig config;
        config.token = QStringLiteral("mã-đúng");
        auto server = startRelay(config);
        auto good = online(*server, "good", QStringLiteral("mã-đúng"));
        QVERIFY(good);

        RelayProbe bad(server->port());
        QVERIFY(bad.hello());
        Json a = bad.auth(QStringLiteral("mã-đúng"));
        // Each auth row starts from a valid auth built with the right token and spoils exactly one
        // field. The relay's refusal can therefore be tied to that field alone.
        if (how == "sig")
            a["sig"] = ustr(crypto::base64Encode(bad.identity->sign("velorin-bridge-v1other")));
        else if (how == "id")
            a["id"] = ustr(good->id());
        else if (how == "pub")
            a["pub"] = "not base64!";
        else if (how == "v")
            a["v"] = 2;
        else if (how == "token")
            a["token"] = "mã-sai";
        else if (how == "notoken")
            a.erase("token");
        // These rows skip auth entirely and instead send a session request, data, an unknown
        // frame, or a frame larger than allowed after hello. Every other row sends the spoiled
        // auth.
        if (how == "open")
            bad.send(Json{{"t", "open"}, {"rid", 1}, {"to", ustr(good->id())}});
        else if (how == "data")
            bad.sendData(1, "x");
        else if (how == "garbage")
            bad.sendRaw(encodeFrame(QByteArray("\x07garbage")));
        else if (how == "oversized")
            bad.sendRaw(QByteArray("\x00\x10\x00\x01", 4) + QByteArray(4096, 'x'));
        else
            bad.send(a);
        // The error text is compared only for rows that name one. In all rows the connection must
        // then close.
        if (!msg.isEmpty()) {
            const std::optional<Json> error = bad.take("error");
            QVERIFY(error);
            QCOMPARE(qstr((*error)["msg"].get<std::string>()), msg);
        }
        // After closing, the refused probe must never have received ready and its id must not be
        // online. The good client must still get its pong, and the online count stays at exactly
        // 1.
        QVERIFY(bad.waitClosed());
        QVERIFY(!bad.take("ready", 0));
        QVERIFY(!server->isOnline(bad.id()));
        QVERIFY(stillServes(*good));
        QCOMPARE(server->onlineCount(), 1);
    }

    // Each row is a malformed frame sent by a client that has already logged in. Unlike the
    // refusals before login, these are expected to get that client disconnected.
    void misbehaviourAfterLogin_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("oversized") << (QByteArray("\x00\x10\x00\x01", 4) + QByteArray(64, 'x'));
        QTest::newRow("unknown kind") << encodeFrame(QByteArray("\x05", 1));
        QTest::newRow("short data") << encodeFrame(QByteArray("\x01\x00\x00", 3));
        QTest::newRow("control not object") << encodeFrame(QByteArray("\x00[]", 3));
        QTest::newRow("bad utf-8") << encodeFrame(QByteArray("\x00{\"t\":\"\xff\"}", 10));
    }
    void misbehaviourAfterLogin() {
        QFETCH(QByteArray, frame);
        auto server = startRelay();
        auto a = online(*server, "a");
        auto b = online(*server, "b");
        QVERIFY(a && b);
        // b sends the bad frame after its login. The relay closes b, and a receives an offline
        // event for it, so the ejection passes through the normal presence path.
        b->sendRaw(frame);
        QVERIFY(b->waitClosed());
        QVERIFY(a->take("offline"));
        QVERIFY(stillServes(*a));
    }

    // A 200 ms login deadline applies only to connections that have not authenticated yet.
    void loginTimeOut() {
        relay::RelayConfig config;
        config.loginTimeoutMs = 200;
        auto server = startRelay(config);
        RelayProbe silent(server->port());
        QVERIFY(silent.hello());
        // The probe sends hello and then nothing. The relay must close it well within 3000 ms and
        // keep no connection for it.
        QVERIFY(silent.waitClosed(3000));
        QCOMPARE(server->connectionCount(), 0);
        // A node that logs in in time stays.
        auto a = online(*server, "a");
        QVERIFY(a);
        // The wait of 400 ms is twice the 200 ms deadline. a still answering afterwards shows that
        // the deadline stops counting once a client has logged in.
        QTest::qWait(400);
        QVERIFY(stillServes(*a));
    }

    void sessionsPassBytesUnchanged() {
        auto server = startRelay();
        auto a = online(*server, "a");
        auto b = online(*server, "b");
        auto c = online(*server, "c");
        QVERIFY(a && b && c);

        // The rid chosen by the opener is echoed in "opened". Both sides then receive the same
        // relay-assigned sid, which the data frames carry.
        a->send(Json{{"t", "open"}, {"rid", 41}, {"to", ustr(b->id())}});
        const std::optional<Json> opened = a->take("opened");
        const std::optional<Json> incoming = b->take("incoming");
        QVERIFY(opened && incoming);
        QVERIFY((*opened)["rid"] == Json(41));
        QCOMPARE(qstr((*opened)["peer"].get<std::string>()), b->id());
        QCOMPARE(qstr((*incoming)["peer"].get<std::string>()), a->id());
        const quint32 sid = (*opened)["sid"].get<quint32>();
        QCOMPARE((*incoming)["sid"].get<quint32>(), sid);

        const QByteArray big(200000, 'z');
        a->sendData(sid, "hello");
        // An empty payload must arrive as its own data item, which is why b expects three items
        // (hello, empty, then 200000 bytes) and not two.
        a->sendData(sid, QByteArray());
        a->sendData(sid, big);
        b->sendData(sid, "back");
        QVERIFY(spinUntil([&] { return b->data.size() == 3 && a->data.size() == 1; }));
        QCOMPARE(b->data[0].first, sid);
        QCOMPARE(b->data[0].second, QByteArray("hello"));
        QCOMPARE(b->data[1].first, sid);
        QCOMPARE(b->data[1].second, QByteArray());
        QCOMPARE(b->data[2].second, big);
        QCOMPARE(a->data[0].first, sid);
        QCOMPARE(a->data[0].second, QByteArray("back"));

        // c owns no such session: its data goes nowhere and it learns the session is
        // closed; its "close" changes nothing.
        c->sendData(sid, "intruder");
        const std::optional<Json> closedForC = c->take("closed");
        QVERIFY(closedForC);
        QCOMPARE((*closedForC)["sid"].get<quint32>(), sid);
        c->send(Json{{"t", "close"}, {"sid", sid}});
        a->sendData(sid, "still");
        QVERIFY(spinUntil([&] { return b->data.size() == 4; }));
        QCOMPARE(b->data[3].second, QByteArray("still"));
        // Only a session member can close the session. c's close produced no "closed" event for a
        // within 100 ms, and data kept flowing to b.
        QVERIFY(!a->take("closed", 100));

        // "close" from one side: "closed" to the other.
        b->send(Json{{"t", "close"}, {"sid", sid}});
        const std::optional<Json> closedForA = a->take("closed");
        QVERIFY(closedForA);
        QCOMPARE((*closedForA)["sid"].get<quint32>(), sid);
        // A close from b ends the session for both sides, leaving the relay with zero sessions.
        QCOMPARE(server->sessionCount(), 0);

        // A disconnect ends the sessions too.
        a->send(Json{{"t", "open"}, {"rid", 42}, {"to", ustr(c->id())}});
        const std::optional<Json> second = a->take("opened");
        QVERIFY(second && c->take("incoming"));
        // The second session to c gets a sid different from the closed one. The "closed" event
        // after c disconnects is matched against this second sid.
        QVERIFY((*second)["sid"].get<quint32>() != sid);
        c.reset();
        const std::optional<Json> ended = a->take("closed");
        QVERIFY(ended);
        QVERIFY((*ended)["sid"] == (*second)["sid"]);
    }

    // The relay lets go of a connection's read buffer whenever no frame is left half
    // read; a frame that comes in pieces (its length prefix split too), with pauses the
    // relay reads in between, still arrives whole and unchanged, and so do small frames
    // sent one byte at a time.
    void framesArrivingInPieces() {
        // The session is opened first so that the pieced-together frames are data frames the relay
        // must forward. Corruption would then show in b's payloads.
        auto server = startRelay();
        auto a = online(*server, "a");
        auto b = online(*server, "b");
        QVERIFY(a && b);
        a->send(Json{{"t", "open"}, {"rid", 1}, {"to", ustr(b->id())}});
        const std::optional<Json> opened = a->take("opened");
        QVERIFY(opened && b->take("incoming"));
        const quint32 sid = (*opened)["sid"].get<quint32>();

        // Filling with char(i * 7) gives each position a varying byte, so a dropped, doubled or
        // reordered byte changes the comparison with `big`.
        QByteArray big(70000, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7);
        // Two frames are joined, so the later cuts, such as frame.size() - 3, fall inside the
        // second frame. That checks the relay carries a partial next frame across reads.
        const QByteArray frame = bridgeData(sid, big) + bridgeData(sid, "tail");
        qsizetype from = 0;
        for (const qsizetype cut : {qsizetype(2), qsizetype(3), qsizetype(9), qsizetype(20000),
                                    qsizetype(69999), frame.size() - 3, frame.size()}) {
            a->sendRaw(frame.mid(from, cut - from));
            // The predicate is always false, so this simply processes events for 20 ms. That lets
            // the in-process relay read each piece before the next one is sent.
            spinUntil([] { return false; }, 20);  // the relay reads what is there
            from = cut;
        }
        QVERIFY(spinUntil([&] { return b->data.size() == 2; }));
        QCOMPARE(b->data[0].second, big);
        QCOMPARE(b->data[1].second, QByteArray("tail"));

        const QByteArray ping = bridgeControl(Json{{"t", "ping"}});
        // The ping frame is sent one byte per write with 2 ms pauses, so the relay reassembles a
        // control frame from single bytes.
        for (const char byte : ping) {
            a->sendRaw(QByteArray(1, byte));
            spinUntil([] { return false; }, 2);
        }
        QVERIFY(a->take("pong"));
        QVERIFY(stillServes(*b));
    }

    void openErrors_data() {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("msg");
        // Forty 'a' characters are used as an id that nobody online holds. This row, "self" and
        // "not an id" must all give the same error text.
        QTest::newRow("offline") << QString(40, QLatin1Char('a'))
                                 << "Người này hiện không kết nối máy trung chuyển";
        QTest::newRow("self") << "self"
                              << "Người này hiện không kết nối máy trung chuyển";
        QTest::newRow("not an id") << "x"
                                   << "Người này hiện không kết nối máy trung chuyển";
        QTest::newRow("session limit") << "busy"
                                       << "Quá nhiều phiên kết nối qua máy trung chuyển";
    }
    void openErrors() {
        QFETCH(QString, to);
        QFETCH(QString, msg);
        relay::RelayConfig config;
        // With a limit of one session per client, the "busy" row first opens a session to b. Its
        // second open, also to b, must then fail with the limit message.
        config.maxSessionsPerClient = 1;
        auto server = startRelay(config);
        auto a = online(*server, "a");
        auto b = online(*server, "b");
        QVERIFY(a && b);
        if (to == "self")
            to = a->id();
        if (to == "busy") {
            a->send(Json{{"t", "open"}, {"rid", 1}, {"to", ustr(b->id())}});
            QVERIFY(a->take("opened"));
            to = b->id();
        }
        a->send(Json{{"t", "open"}, {"rid", 9}, {"to", ustr(to)}});
        const std::optional<Json> error = a->take("error");
        QVERIFY(error);
        // The error repeats the request's rid of 9, so a client can match the refusal to its open.
        QVERIFY((*error)["rid"] == Json(9));
        QCOMPARE(qstr((*error)["msg"].get<std::string>()), msg);
        QVERIFY(stillServes(*a));
    }

    // Two probes share one identity. When the second logs in, the first receives an error and is
    // closed, while the id itself stays online the whole time.
    void newerLoginReplacesTheOlder() {
        auto server = startRelay();
        auto watcher = online(*server, "watcher");
        auto identity = Identity::generate("twice");
        RelayProbe first(server->port(), identity);
        QVERIFY(first.login());
        QVERIFY(watcher->take("online"));
        RelayProbe second(server->port(), identity);
        QVERIFY(second.login());
        QVERIFY(first.take("error"));
        QVERIFY(first.waitClosed());
        QVERIFY(stillServes(second));
        QVERIFY(server->isOnline(identity->id()));
        QCOMPARE(server->onlineCount(), 2);
        // The watcher gets no offline event within 200 ms, because the id never went offline
        // during the handover. The online count stays at 2, the watcher plus the shared identity.
        QVERIFY(!watcher->take("offline", 200));
    }

    void connectionLimit() {
        relay::RelayConfig config;
        config.maxClients = 2;
        auto server = startRelay(config);
        auto a = online(*server, "a");
        auto b = online(*server, "b");
        QVERIFY(a && b);
        // The third probe never sends hello. With maxClients at 2, the relay sends an overload
        // error as soon as the connection is made and then closes it.
        RelayProbe third(server->port());
        const std::optional<Json> error = third.take("error");
        QVERIFY(error);
        QCOMPARE(qstr((*error)["msg"].get<std::string>()),
                 QStringLiteral("Máy trung chuyển đang quá tải, hãy thử lại sau"));
        QVERIFY(third.waitClosed());
        QVERIFY(stillServes(*a));
    }

    // A reader slower than its writer: the relay stops reading from the writer instead of
    // buffering; everything arrives, in order, once the reader reads again.
    // With no descriptor left the relay cannot accept; once descriptors are free again it
    // takes the connections that waited, and later ones, by itself.
    void acceptingResumesAfterDescriptorShortage() {
        auto server = startRelay();
        auto a = online(*server, "a");
        QVERIFY(a);
        // A connection the system completes while the relay has no descriptor for it.
        const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(waiting >= 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // Opening /dev/null returns the lowest free descriptor number. Setting the soft limit to
        // exactly that number means the process, and so the in-process relay, cannot get any new
        // descriptor.
        const int lowestFree = ::open("/dev/null", O_RDONLY);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // While the limit is low, the relay's accept keeps failing. Only a's connection is
        // counted, so the snapshot must be 1.
        spinUntil([] { return false; }, 300);  // the relay tries to accept and cannot
        const int connections = server->connectionCount();
        // The limit is restored before the QCOMPARE, so a failed check cannot return early and
        // leave the whole test process unable to open files.
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QCOMPARE(connections, 1);

        // Once descriptors are available again, the relay must take the waiting connection by
        // itself within 5000 ms. A new client after that must also get through.
        QVERIFY(spinUntil([&] { return server->connectionCount() == 2; }, 5000));
        RelayProbe later(server->port());
        QVERIFY(later.hello());
        QVERIFY(stillServes(*a));
        ::close(waiting);
    }

    void slowReaderHoldsBackTheWriter() {
        relay::RelayConfig config;
        // Each connection gets a 256 KiB output allowance. The peak check below allows 262144 +
        // 65536 + 64 = 327744 bytes pending toward the reader.
        config.bufferPerConnection = 256 * 1024;
        auto server = startRelay(config);
        auto a = online(*server, "writer");
        auto b = online(*server, "reader");
        QVERIFY(a && b);
        a->send(Json{{"t", "open"}, {"rid", 1}, {"to", ustr(b->id())}});
        const std::optional<Json> opened = a->take("opened");
        QVERIFY(opened && b->take("incoming"));
        const quint32 sid = (*opened)["sid"].get<quint32>();

        // The reader stops reading: its socket takes only what the system buffers hold.
        b->socket.setReadBufferSize(4096);
        // Removing the probe's readyRead handlers stops b from consuming input, so bytes pile up
        // first in b's socket and then in the relay.
        QObject::disconnect(&b->socket, &QTcpSocket::readyRead, nullptr, nullptr);

        const int chunks = 512;  // 32 MiB
        QByteArray chunk(65536, '\0');
        qint64 peak = 0;
        for (int i = 0; i < chunks; ++i) {
            chunk.fill(char(i));
            // Frames are written straight to a's socket, and `processEvents` runs the relay in the
            // same thread. The pending output toward b is sampled after every chunk to catch its
            // peak.
            a->socket.write(bridgeData(sid, chunk));
            QCoreApplication::processEvents();
            peak = std::max(peak, server->pendingOutputTo(b->id()));
        }
        spinUntil([&] { return false; }, 500);
        peak = std::max(peak, server->pendingOutputTo(b->id()));
        QVERIFY2(peak <= config.bufferPerConnection + 65536 + 64,
                 qPrintable(QString::number(peak)));
        // Bytes still queued in the writer's own socket show that the relay stopped reading from a
        // instead of buffering the whole 32 MiB.
        QVERIFY(a->socket.bytesToWrite() > 0);  // the writer is held back

        // Reading again: every byte arrives, in order.
        QObject::connect(&b->socket, &QTcpSocket::readyRead, [&] {
            const QByteArray bytes = b->socket.readAll();
            received.append(bytes);
        });
        // A read buffer size of 0 removes Qt's limit. The `readAll` call right after collects
        // bytes that were buffered before the handler existed.
        b->socket.setReadBufferSize(0);
        received.append(b->socket.readAll());
        // Each frame is counted on the wire as 4 + 5 + 65536 = 65545 bytes. For 512 chunks that is
        // 33,559,040 bytes in total.
        const qint64 expected = qint64(chunks) * (4 + 5 + 65536);
        QVERIFY(spinUntil([&] { return received.size() >= expected; }, 20000));
        FrameDecoder decoder;
        decoder.feed(received);
        for (int i = 0; i < chunks; ++i) {
            const std::optional<QByteArrayView> payload = decoder.next();
            QVERIFY(payload);
            const BridgeFrame f = BridgeFrame::parse(*payload);
            QCOMPARE(f.data.size(), 65536);
            // Chunk i was filled with char(i), so checking the first byte of frame i proves the
            // chunks arrived in the order they were sent.
            QCOMPARE(f.data[0], char(i));
        }
        received.clear();
        QVERIFY(stillServes(*a));
    }

private:
    // `received` holds the reader's bytes between the readyRead handler and the decoding loop. It
    // is cleared at the end of the test so no bytes carry over.
    QByteArray received;
};

QTEST_GUILESS_MAIN(TestRelayServer)
#include "test_relay_server.moc"
