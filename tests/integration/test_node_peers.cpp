// Peers and connections between real nodes on loopback: simultaneous dials, the reach
// rule for nodes that arrive through the relay, blocking, keep-alive and silence,
// presence from announcements, the naming rules, and a listener that keeps serving
// while other connections send garbage.

#include "announcement.h"
#include "app_log.h"
#include "node_fixture.h"
#include "protocol.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

Announcement announcement(const QString& id, const QString& name, const QString& address,
                          qint64 port) {
    Announcement a;
    a.id = id;
    a.name = name;
    a.address = QHostAddress(address);
    a.port = port;
    return a;
}

// An id that sorts before any real node's id, so the node never dials it on its own.
QString lowId(int n) {
    return QStringLiteral("00000000") + QString::number(n).rightJustified(32, QLatin1Char('0'));
}

}  // namespace

class TestNodePeers : public QObject {
    Q_OBJECT

private slots:
    // Both dials are started before either is run to completion, so the two connection attempts
    // are in flight at once; the 100 ms wait lets the nodes settle which of the two channels
    // survives before anything is checked.
    void simultaneousDialsLeaveTheSmallerIdsChannel() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));

        auto ab = a.connectTo(QStringLiteral("127.0.0.1"), b.port());
        auto ba = b.connectTo(QStringLiteral("127.0.0.1"), a.port());
        run(std::move(ab));
        run(std::move(ba));
        QTest::qWait(100);

        // Which node is "small" is decided by plain string comparison of the two ids, the same
        // order the initiator checks below depend on.
        ChatNode& small = a.id() < b.id() ? a : b;
        ChatNode& large = a.id() < b.id() ? b : a;
        QVERIFY(spinUntil([&] {
            return NodeFixture::connected(small, large) && NodeFixture::connected(large, small);
        }));
        // Both sides keep the connection the smaller id dialled.
        QVERIFY(NodeFixture::channel(small, large)->initiator);
        // The larger id's node sees the kept channel as the accepted side, so its initiator flag
        // is false.
        QVERIFY(!NodeFixture::channel(large, small)->initiator);

        // And it carries texts both ways.
        const ChatItem one = run(small.sendText(large.id(), QStringLiteral("1")));
        const ChatItem two = run(large.sendText(small.id(), QStringLiteral("2")));
        QVERIFY(spinUntil([&] {
            return small.find(large.id(), one.id)->status == MessageStatus::delivered &&
                   large.find(small.id(), two.id)->status == MessageStatus::delivered;
        }));
    }

    // Columns: the reach rule set on B, whether A reaches B only through the relay, and whether
    // B's user is told of the text. Only the LAN row uses a direct connection, and it keeps
    // "nobody" yet still shows the text, so the rule limits only relayed senders.
    void reachRuleLimitsOnlyRelayedStrangers_data() {
        QTest::addColumn<int>("rule");
        QTest::addColumn<bool>("relayed");
        QTest::addColumn<bool>("shown");
        QTest::newRow("relay, everyone") << int(ReachRule::everyone) << true << true;
        QTest::newRow("relay, contacts") << int(ReachRule::contacts) << true << false;
        QTest::newRow("relay, nobody") << int(ReachRule::nobody) << true << false;
        QTest::newRow("LAN, nobody") << int(ReachRule::nobody) << false << true;
    }

    // Each row creates fresh nodes with its own fixture, so rules and contacts never leak between
    // rows.
    void reachRuleLimitsOnlyRelayedStrangers() {
        QFETCH(int, rule);
        QFETCH(bool, relayed);
        QFETCH(bool, shown);

        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"), true);
        ChatNode& b = f.add(QStringLiteral("b"), true);
        // The rule column holds the enum as an int and is cast back here.
        b.settings.reachPolicy = ReachRule(rule);
        // Counts incoming signals on B, which must match the shown column.
        QSignalSpy incoming(&b, &ChatNode::incoming);

        if (relayed) {
            // A knows B only by id; the relay is the one route.
            a.addContact(b.id(), QStringLiteral("Bình"));
            // The relay route is not ready at once, so the test polls canContact before sending.
            QVERIFY(spinUntil([&] { return a.canContact(b.id()); }));
        } else {
            NodeFixture::connect(a, b);
        }
        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("chào")));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), sent.id)->status == MessageStatus::delivered; }));
        // Confirms the row really used the route it names, so the shown result cannot come from
        // the other path.
        QCOMPARE(NodeFixture::channel(a, b)->transport()->relayed(), relayed);

        // The text is always stored and acknowledged; only the user is not told.
        QVERIFY(b.find(a.id(), sent.id));
        // Unread count and incoming signals are both 1 in shown rows and both 0 otherwise.
        QCOMPARE(b.unread(a.id()), shown ? 1 : 0);
        QCOMPARE(incoming.size(), shown ? 1 : 0);
        // A becomes a stranger to B only when it arrived through the relay; the direct LAN
        // connection leaves it a known peer.
        QCOMPARE(b.isStranger(a.id()), relayed);
    }

    // Blocking keeps the channel open but drops what arrives on it, and unblocking lets the
    // sender's outbox deliver the dropped text again.
    void blockedPeerIsIgnoredUntilUnblocked() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        run(b.block(a.id()));
        QVERIFY(b.isBlocked(a.id()));
        QVERIFY(!b.canContact(a.id()));
        QVERIFY(!b.mayReachMe(a.id()));
        // The block is also written to the store, not just held in memory.
        QVERIFY(run(b.store->loadSettings()).blocked.contains(a.id()));
        QVERIFY(NodeFixture::connected(b, a));  // the channel stays; messages are dropped

        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("bị chặn")));
        const ChatItem marker = run(a.sendText(b.id(), QStringLiteral("đánh dấu")));
        QTest::qWait(100);
        // Neither text reaches B's history, and the first stays at "sent" on A because B never
        // acknowledges it.
        QVERIFY(!b.find(a.id(), sent.id));
        QVERIFY(!b.find(a.id(), marker.id));
        QCOMPARE_STATUS(a.find(b.id(), sent.id)->status, MessageStatus::sent);
        // A node will not open a connection towards a peer it has blocked; ensureConnected yields
        // a null channel.
        QVERIFY(run(b.ensureConnected(a.id())) == nullptr);

        run(b.unblock(a.id()));
        QVERIFY(!b.isBlocked(a.id()));
        // Nothing resends on its own after unblocking; flushing A's outbox over the existing
        // channel is what delivers the dropped text.
        run(a.flushOutbox(b.id(), NodeFixture::channel(a, b)));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), sent.id)->status == MessageStatus::delivered; }));
        QVERIFY(b.find(a.id(), sent.id));

        // Invalid and own ids are not blocked.
        run(b.block(QStringLiteral("nonsense")));
        run(b.block(b.id()));
        // The list being empty also shows that unblock removed A's id earlier.
        QVERIFY(b.settings.blocked.isEmpty());
    }

    // Time comes from the fixture's fake clock and onTick is called by hand, so each threshold can
    // be checked on both sides.
    void silentChannelIsPingedThenClosed() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const std::shared_ptr<SecureChannel> channel = NodeFixture::channel(a, b);

        // At 30 s of silence nothing is sent; past it the peer is pinged and its "pong"
        // refreshes the channel.
        f.clock.advanceMs(30000);
        a.onTick();
        QTest::qWait(50);
        // Still at least 30000 ms since anything arrived, so no ping went out and no pong
        // refreshed the channel.
        QVERIFY(f.clock.nowMs() - channel->lastReceived() >= 30000);
        // At 31000 ms of silence the tick sends a ping; the pong sets lastReceived to exactly the
        // fake clock's current time.
        f.clock.advanceMs(1000);
        a.onTick();
        QVERIFY(spinUntil([&] { return channel->lastReceived() == f.clock.nowMs(); }));

        // A peer that answers nothing (it blocked this node) is closed after 90 s.
        run(b.block(a.id()));
        // 89000 ms after the last pong the channel is still open; the further 2000 ms brings
        // silence to 91000 ms, past the 90 s limit, and the tick closes it.
        f.clock.advanceMs(89000);
        a.onTick();
        QTest::qWait(50);
        QVERIFY(!channel->closed());
        f.clock.advanceMs(2000);
        a.onTick();
        QVERIFY(channel->closed());
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(a, b); }));
        // The close is also written to the log; at least one matching line must exist.
        QVERIFY(logLinesWith(QStringLiteral("Đóng kết nối im lặng với ")) > 0);
    }

    void presenceFromAnnouncementsExpires() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        const QString other = lowId(1);

        // The first announcement creates the peer entry, online, with the announced name and
        // address.
        a.onAnnouncement(announcement(other, QStringLiteral("Chi"), "10.0.0.7", 40000));
        std::shared_ptr<PeerState> p = a.peer(other);
        QVERIFY(p);
        QVERIFY(p->online());
        QCOMPARE(p->contact.name, QStringLiteral("Chi"));
        QCOMPARE(*p->address, QStringLiteral("10.0.0.7"));

        // Presence lasts 8000 ms from the last announcement: at 7900 ms the peer is still online,
        // at 8000 ms it is offline and its address and port are cleared.
        f.clock.advanceMs(7900);
        a.onTick();
        QVERIFY(p->online());
        QVERIFY(p->address);
        f.clock.advanceMs(100);
        a.onTick();
        QVERIFY(!p->online());
        QVERIFY(!p->address);
        QVERIFY(!p->port);

        // A goodbye makes the peer offline at once.
        a.onAnnouncement(announcement(other, QStringLiteral("Chi"), "10.0.0.7", 40000));
        QVERIFY(p->online());
        Announcement bye = announcement(other, QStringLiteral("Chi"), "10.0.0.7", 40000);
        bye.bye = true;
        a.onAnnouncement(bye);
        QVERIFY(!p->online());

        // Losing LAN presence closes a direct channel.
        NodeFixture::connect(a, b);
        // B is announced with its real address so A holds LAN presence for it; once that expires
        // after 8000 ms, the tick closes the direct channel.
        a.onAnnouncement(announcement(b.id(), QString(), "127.0.0.1", b.port()));
        f.clock.advanceMs(8000);
        a.onTick();
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(a, b); }));
    }

    // The inverse of the last step above: a channel carried by the relay does not depend on LAN
    // presence.
    void relayedChannelSurvivesLossOfLanPresence() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"), true);
        ChatNode& b = f.add(QStringLiteral("b"), true);
        a.addContact(b.id(), QString());
        QVERIFY(spinUntil([&] { return a.canContact(b.id()); }));
        QVERIFY(run(a.ensureConnected(b.id())));
        QVERIFY(NodeFixture::channel(a, b)->transport()->relayed());
        QVERIFY(a.peer(b.id())->onBridge);

        // LAN presence is announced with an address nobody uses and then left to expire; the
        // relayed channel must stay connected through it.
        a.onAnnouncement(announcement(b.id(), QString(), "127.0.0.9", 1));
        f.clock.advanceMs(8000);
        a.onTick();
        QTest::qWait(50);
        QVERIFY(NodeFixture::connected(a, b));
    }

    // A 2 s old announcement counts as fresh, so a direct TCP dial is tried first; at 20 s old the
    // address is stale and the relay is used without dialling.
    void staleAddressesGoStraightToTheRelay_data() {
        QTest::addColumn<qint64>("announcedAgo");
        QTest::addColumn<bool>("triedTcp");
        QTest::newRow("announced 2 s ago") << qint64(2000) << true;
        QTest::newRow("announced 20 s ago") << qint64(20000) << false;
    }

    void staleAddressesGoStraightToTheRelay() {
        QFETCH(qint64, announcedAgo);
        QFETCH(bool, triedTcp);

        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"), true);
        ChatNode& b = f.add(QStringLiteral("b"), true);
        // A LAN address where nothing listens any more.
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        const int deadPort = gone.serverPort();
        gone.close();

        // Passing nullopt creates the peer entry without a name.
        std::shared_ptr<PeerState> p = a.peer(b.id(), std::nullopt);
        p->address = QStringLiteral("127.0.0.1");
        p->port = deadPort;
        // Backdates the last announcement by the row's age against the fake clock.
        p->lastAnnounced = f.clock.nowMs() - announcedAgo;

        const std::shared_ptr<SecureChannel> channel = run(a.ensureConnected(b.id()));
        QVERIFY(channel);
        QVERIFY(channel->transport()->relayed());
        // A failed direct attempt forgets the LAN address; an unused one is kept.
        QCOMPARE(p->address.has_value(), !triedTcp);
        QCOMPARE(p->port.has_value(), !triedTcp);
    }

    void fullTableTakesOnlyVerifiedPeers() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        // Unverified entries are added until the table holds exactly maxUnverifiedPeers.
        for (int i = 0; a.peerTable.size() < ChatNode::maxUnverifiedPeers; ++i)
            a.peer(lowId(i), std::nullopt);

        a.onAnnouncement(announcement(lowId(5000), QStringLiteral("Mới"), "10.0.0.1", 4000));
        // With the table full, an announcement from an unknown id adds no entry.
        QVERIFY(!a.peer(lowId(5000)));
        // An unverified name still yields a PeerState to the caller, but it is not put in the
        // table, as the lookup after it shows.
        const std::shared_ptr<PeerState> outside = a.peer(lowId(5001), QStringLiteral("Ngoài"));
        QVERIFY(outside);
        QVERIFY(!a.peer(lowId(5001)));
        // The third argument marks the source as verified, and such a peer is taken even though
        // the table is full.
        a.peer(lowId(5002), QStringLiteral("Đã xác minh"), true);
        QVERIFY(a.peer(lowId(5002)));
    }

    void announcementsAreCheckedAndRateLimited() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));

        const qsizetype before = a.peerTable.size();
        // Four announcements that are each refused: port 0, port 65536, an id whose first
        // character is an uppercase "A", and an id the store lists as removed. None changes the
        // table size.
        a.onAnnouncement(announcement(lowId(1), {}, "10.0.0.1", 0));
        a.onAnnouncement(announcement(lowId(2), {}, "10.0.0.1", 65536));
        a.onAnnouncement(announcement(QStringLiteral("A") + lowId(3).mid(1), {}, "10.0.0.1", 4000));
        a.store->removed.insert(lowId(4));
        a.onAnnouncement(announcement(lowId(4), {}, "10.0.0.1", 4000));
        QCOMPARE(a.peerTable.size(), before);

        // 120 announcements per address and minute; the 121st is ignored.
        for (int i = 0; i < 121; ++i)
            a.onAnnouncement(announcement(lowId(100 + i), {}, "10.0.0.2", 4000));
        QVERIFY(a.peer(lowId(219)));
        QVERIFY(!a.peer(lowId(220)));
        a.onAnnouncement(announcement(lowId(221), {}, "10.0.0.3", 4000));
        QVERIFY(a.peer(lowId(221)));
        f.clock.advanceMs(60001);
        a.onAnnouncement(announcement(lowId(220), {}, "10.0.0.2", 4000));
        QVERIFY(a.peer(lowId(220)));
    }

    void namesFollowTheirSource() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        const QString x = lowId(1);
        const QString y = lowId(2);

        // New from an unverified source: the name, not verified, not stored.
        auto p = a.peer(x, QStringLiteral("  Lan\tAnh "));
        QCOMPARE(p->contact.name, QStringLiteral("Lan Anh"));
        QVERIFY(!p->contact.nv);
        QVERIFY(!a.isStoredContact(x));

        // A verified name replaces it and stores the contact; an unverified one then
        // cannot replace the verified one, a later verified one can.
        a.peer(x, QStringLiteral("Lan"), true);
        QCOMPARE(p->contact.name, QStringLiteral("Lan"));
        QVERIFY(p->contact.nv);
        QVERIFY(a.isStoredContact(x));
        a.peer(x, QStringLiteral("Giả mạo"));
        QCOMPARE(p->contact.name, QStringLiteral("Lan"));
        a.peer(x, QStringLiteral("Lan Nguyễn"), true);
        QCOMPARE(p->contact.name, QStringLiteral("Lan Nguyễn"));
        // The replacement reaches the stored contact too, not only the in-memory peer.
        QCOMPARE(a.store->contacts.get(x)->name, QStringLiteral("Lan Nguyễn"));

        // A name another stored contact has (after folding) is not taken.
        auto q = a.peer(y, QStringLiteral("LAN NGUYEN"), true);
        QCOMPARE(q->contact.name, velorin::fingerprint(y));
        QVERIFY(!q->contact.nv);

        // Arriving through the relay does not store a new contact.
        const QString z = lowId(3);
        // The fourth argument marks arrival through the relay, which leaves the peer out of the
        // stored contacts even with a verified name.
        a.peer(z, QStringLiteral("Zed"), true, true);
        QVERIFY(!a.isStoredContact(z));

        // addContact checks the id.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, a.addContact(QStringLiteral("x"), {}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, a.addContact(a.id(), {}));
    }

    // Raw sockets misbehave towards B's listener while a real node talks to B over the same
    // listener.
    void listenerKeepsServingWhileOthersSendGarbage() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));

        // Each call gives a fresh socket already connecting to B's listening port; the caller owns
        // it.
        auto open = [&b] {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, quint16(b.port()));
            return socket;
        };
        auto garbage = open();
        auto badHello = open();
        auto oversized = open();
        // The silent socket sends nothing and is left out of the final check, so it may stay open
        // without failing the test.
        auto silent = open();
        QVERIFY(spinUntil([&] {
            return garbage->state() == QAbstractSocket::ConnectedState &&
                   badHello->state() == QAbstractSocket::ConnectedState &&
                   oversized->state() == QAbstractSocket::ConnectedState &&
                   silent->state() == QAbstractSocket::ConnectedState;
        }));
        // An HTTP request, which is not a frame at all.
        garbage->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // A well-formed frame whose hello names another application.
        badHello->write(encodeFrame(encodeJson(Json{{"t", "hello"}, {"app", "other"}})));
        QByteArray big = encodeFrame(QByteArray(16, 'x'));
        // Overwriting the first two header bytes makes the frame announce far more than the 16
        // payload bytes that are actually sent.
        big[0] = 0;
        big[1] = 0x20;  // announces a 2 MiB frame
        oversized->write(big);

        // Meanwhile another node connects and talks normally.
        NodeFixture::connect(a, b);
        // Delivery over the real channel shows that B served it while the bad connections were
        // still open.
        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("vẫn chạy")));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), sent.id)->status == MessageStatus::delivered; }));

        // The bad connections are dropped; the node stays up for the next peer.
        QVERIFY(spinUntil([&] {
            return garbage->state() == QAbstractSocket::UnconnectedState &&
                   badHello->state() == QAbstractSocket::UnconnectedState &&
                   oversized->state() == QAbstractSocket::UnconnectedState;
        }));
        // A third node can still connect once the bad sockets are gone, and the channel to A stays
        // up.
        ChatNode& c = f.add(QStringLiteral("c"));
        NodeFixture::connect(c, b);
        QVERIFY(NodeFixture::connected(b, a));
    }
};

QTEST_GUILESS_MAIN(TestNodePeers)
#include "test_node_peers.moc"
