// Discovery on real sockets, in a network namespace of the test's own whose interfaces
// are port-less bridges: every datagram a node sends to the group or to a broadcast
// address comes back to the sockets of this process, and nftables counters in the
// namespace's output path count exactly what left through which interface.

#include "discovery.h"
#include "discovery_mdns.h"

#include "app_log.h"
#include "private_network.h"
#include "test_support.h"
#include "util/clock.h"
#include "util/json.h"

#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

using namespace velorin;

namespace {

// Two fixed forty-character ids that differ in every character, so a node's own announcements can
// never be mistaken for the other node's.
const QString idA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString idB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// Counters on the namespace's output path, one per named match.
class SentCounter {
public:
    explicit SentCounter(const QList<std::pair<QString, QString>>& rules) {
        QString script = QStringLiteral(
            "add table ip sent\n"
            "add chain ip sent out { type filter hook output priority 0; policy accept; }\n");
        for (const auto& [name, match] : rules)
            script +=
                QStringLiteral("add rule ip sent out %1 counter comment \"%2\"\n").arg(match, name);
        // Any table left behind is deleted first, with its errors hidden, so a stale table cannot
        // make the add fail. The script goes through a quoted heredoc so the shell leaves its
        // quotes untouched. ok only records whether the whole shell command succeeded.
        ok = testing::shell(
            QStringLiteral("nft delete table ip sent 2>/dev/null; nft -f - <<'EOF'\n") + script +
            QStringLiteral("EOF"));
    }
    // Deleting the table here means the next test starts with no counters from this one.
    ~SentCounter() { testing::shell(QStringLiteral("nft delete table ip sent")); }

    // Returns packet counts keyed by rule comment. If the listing command fails or its JSON cannot
    // be parsed, the hash is empty. Callers use value(), so every missing name reads as 0.
    QHash<QString, qint64> read() const {
        QString output;
        QHash<QString, qint64> counts;
        if (!testing::shell(QStringLiteral("nft -j list table ip sent"), &output))
            return counts;
        // With no callback and exceptions off, bad input gives a discarded value instead of
        // throwing.
        const Json doc = Json::parse(output.toStdString(), nullptr, false);
        if (doc.is_discarded())
            return counts;
        // The listing also holds metainfo, table and chain entries; only entries with a "rule"
        // carry counters. If two rules share a name, the later one overwrites the earlier count.
        for (const Json& entry : doc.value("nftables", Json::array())) {
            if (!entry.contains("rule"))
                continue;
            const Json& rule = entry["rule"];
            for (const Json& expr : rule.value("expr", Json::array()))
                if (expr.contains("counter"))
                    counts[qstr(rule.value("comment", std::string()))] =
                        expr["counter"].value("packets", qint64(0));
        }
        return counts;
    }

    bool ok = false;
};

// The interface match gives each interface its own count for group datagrams.
QString groupVia(const QString& iface) {
    return QStringLiteral("oifname \"%1\" ip daddr 239.255.43.21 udp dport 45821").arg(iface);
}

// There is no interface match, so a datagram to the address is counted whichever way it leaves.
// The test also uses this for a unicast address.
QString broadcastTo(const QString& address) {
    return QStringLiteral("ip daddr %1 udp dport 45821").arg(address);
}

const QString mdnsResponses = QStringLiteral("udp dport 5353 @th,80,16 0x8400");
const QString mdnsQueries = QStringLiteral("udp dport 5353 @th,80,16 0x0000");

// Wraps a Discovery with a fixed name and a second callback that always yields no value. spy is
// declared after discovery, so it is constructed after the object it watches exists.
struct Node {
    explicit Node(const QString& id, quint16 port, const QString& name = QStringLiteral("Node"))
        : discovery(
              id, port, [name] { return name; }, [] { return std::optional<QString>(); }) {}
    // Tests drive the schedule themselves.
    void stopTimer() {
        // Stopping every child timer means only explicit start, tick, announce and stop calls send
        // anything, which keeps the packet counts exact.
        for (QTimer* timer : discovery.findChildren<QTimer*>())
            timer->stop();
    }
    // Each spy entry is one signal's argument list; argument 0 is the Announcement.
    QList<Announcement> heard() const {
        QList<Announcement> out;
        for (const auto& args : spy)
            out.append(args.at(0).value<Announcement>());
        return out;
    }
    // A goodbye only matches when bye is true, so heardFrom(id) alone ignores goodbyes.
    bool heardFrom(const QString& id, bool bye = false) const {
        for (const Announcement& a : heard())
            if (a.id == id && a.bye == bye)
                return true;
        return false;
    }

    Discovery discovery;
    QSignalSpy spy{&discovery, &Discovery::announcement};
};

// Whether start() completes without an error (a failed task is caught here, where
// waiting for it directly would not return).
QCoro::Task<bool> startsCleanly(Discovery& discovery) {
    // Any std::exception from start() is turned into false, so a failed start can be asserted on.
    try {
        co_await discovery.start();
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace

class TestDiscoveryLoopback : public QObject {
    Q_OBJECT

private slots:
    // Without a private network namespace the whole test case is skipped. The counters also need
    // the nft tool to be installed.
    void initTestCase() {
        if (const QString why = testing::enterPrivateNetwork(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(testing::shell(QStringLiteral("command -v nft")));
    }

    // Runs after every test. It removes the added interfaces, drops the multicast route put on lo,
    // and flushes all nftables rules, including the "block" table added by dropIncoming.
    void cleanup() {
        for (const QString& iface : std::as_const(interfaces))
            testing::removeInterface(iface);
        interfaces.clear();
        testing::shell(QStringLiteral("ip route flush dev lo 2>/dev/null; nft flush ruleset"));
    }

    void twoNodesFindEachOther() {
        addInterface("lan0", "10.70.0.1/24");
        Node a(idA, 41001, QStringLiteral("Lan"));
        Node b(idB, 41002, QStringLiteral("Mai"));
        testing::run(a.discovery.start());
        testing::run(b.discovery.start());
        // Waits until each node has heard the other and both self-hearing flags are set on each
        // channel.
        QVERIFY(testing::spinUntil([&] {
            return a.heardFrom(idB) && b.heardFrom(idA) && a.discovery.heardSelf() &&
                   a.discovery.mdnsHeardSelf() && b.discovery.heardOwnAnnouncements();
        }));
        const Announcement fromB = a.heard().first();
        QCOMPARE(fromB.id, idB);
        QCOMPARE(fromB.name, QStringLiteral("Mai"));
        QCOMPARE(fromB.port, 41002);
        // Both nodes live in this process on the one interface, so b's announcement comes from
        // lan0's only address.
        QCOMPARE(fromB.address, QHostAddress(QStringLiteral("10.70.0.1")));
        QCOMPARE(fromB.version, std::optional<QString>(QStringLiteral("0.14.4")));
        QCOMPARE(a.discovery.joinedInterfaces(), QStringList{"lan0:10.70.0.1"});
        QCOMPARE(a.discovery.mdnsJoinedInterfaces(), QStringList{"lan0:10.70.0.1"});
        const Json status = a.discovery.status();
        QVERIFY(status["udp"]["heardSelf"] == true);
        QVERIFY(status["mdns"]["joined"] == Json::array({"lan0:10.70.0.1"}));

        // A leaving node is seen leaving at once.
        a.spy.clear();
        testing::run(b.discovery.stop());
        QVERIFY(testing::spinUntil([&] { return a.heardFrom(idB, true); }));
        // After stop() the UDP channel is closed and the mDNS channel is gone.
        QVERIFY(!b.discovery.isOpen());
        QCOMPARE(b.discovery.mdns(), nullptr);
    }

    void mdnsChannelsFindEachOther() {
        addInterface("lan0", "10.70.0.1/24");
        // Each channel gets a fixed avatar hash and version string, so the fields can be compared
        // on arrival.
        auto make = [](const QString& id, quint16 port, const QString& name) {
            return std::make_unique<MdnsDiscovery>(
                id, port, [name] { return name; },
                [] { return std::optional<QString>(QStringLiteral("c0ffee")); },
                QStringLiteral("0.14.4"));
        };
        auto a = make(idA, 41001, QStringLiteral("Lan"));
        auto b = make(idB, 41002, QStringLiteral("Mai"));
        QSignalSpy heardByA(a.get(), &MdnsDiscovery::announcement);
        // start() is not awaited here, and running() is expected to be true right after it
        // returns.
        a->start();
        b->start();
        QVERIFY(a->running() && b->running());
        // b's start question reached a, which answers after 20-119 ms.
        QVERIFY(testing::spinUntil([&] { return !heardByA.isEmpty() && a->heardSelf(); }));
        const auto first = heardByA.first().at(0).value<Announcement>();
        QCOMPARE(first.id, idB);
        QCOMPARE(first.name, QStringLiteral("Mai"));
        QCOMPARE(first.avatarHash, std::optional<QString>(QStringLiteral("c0ffee")));
        QCOMPARE(first.port, 41002);
        QCOMPARE(a->lanAddresses(), QList<QHostAddress>{QHostAddress("10.70.0.1")});
        // a was asked by b's start question; b started after a's question went out.
        QCOMPARE(a->answersTriggered(), 1);
        // b's own question went out before anything else could ask it, so b has answered nothing.
        QCOMPARE(b->answersTriggered(), 0);

        heardByA.clear();
        b->stop();
        QVERIFY(!b->running());
        QVERIFY(testing::spinUntil([&] { return !heardByA.isEmpty(); }));
        // The newest announcement after b stops must be a goodbye.
        QVERIFY(heardByA.last().at(0).value<Announcement>().bye);
    }

    void sendsThroughEveryInterface() {
        addInterface("lan1", "10.71.1.1/24");
        addInterface("lan2", "10.1.2.3/16");  // the broadcast still goes to 10.1.2.255
        addInterface("wg0", "10.71.3.1/24");  // a tunnel: group yes, broadcast no
        // "udp" and "mdns" match every datagram to their ports on any interface, so they total all
        // the per-interface counts and more.
        SentCounter sent({{"group lan1", groupVia("lan1")},
                          {"group lan2", groupVia("lan2")},
                          {"group wg0", groupVia("wg0")},
                          {"bcast lan1", broadcastTo("10.71.1.255")},
                          {"bcast lan2", broadcastTo("10.1.2.255")},
                          {"bcast wg0", broadcastTo("10.71.3.255")},
                          {"unicast", broadcastTo("10.71.1.9")},
                          {"udp", QStringLiteral("udp dport 45821")},
                          {"mdns", QStringLiteral("udp dport 5353")}});
        QVERIFY(sent.ok);
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        // The timers are stopped right after start, so the counts below cover only start's sends
        // and the two explicit announcements.
        node.stopTimer();
        QCOMPARE(node.discovery.joinedInterfaces(),
                 (QStringList{"lan1:10.71.1.1", "lan2:10.1.2.3", "wg0:10.71.3.1"}));
        // wg0 is joined for the group but is not a LAN address, which is why it gets no broadcast.
        QCOMPARE(node.discovery.lanAddresses(),
                 (QList<QHostAddress>{QHostAddress("10.71.1.1"), QHostAddress("10.1.2.3")}));
        // mDNS leaves tunnels out entirely.
        QCOMPARE(node.discovery.mdnsJoinedInterfaces(),
                 (QStringList{"lan1:10.71.1.1", "lan2:10.1.2.3"}));

        node.discovery.announce();
        node.discovery.announce(false, QHostAddress(QStringLiteral("10.71.1.9")));
        const auto counts = sent.read();
        // Start and the explicit announcement: two of each.
        QCOMPARE(counts.value("group lan1"), 2);
        QCOMPARE(counts.value("group lan2"), 2);
        QCOMPARE(counts.value("group wg0"), 2);
        QCOMPARE(counts.value("bcast lan1"), 2);
        QCOMPARE(counts.value("bcast lan2"), 2);
        QCOMPARE(counts.value("bcast wg0"), 0);
        QCOMPARE(counts.value("unicast"), 1);
        // 11 = 3 group interfaces × 2 sends + 2 broadcast interfaces × 2 + 1 unicast.
        QCOMPARE(counts.value("udp"), 11);
        // The mDNS start: one question and one announcement through each LAN address.
        QCOMPARE(counts.value("mdns"), 4);
    }

    void noInterfaceUsesTheDefault() {
        // Only loopback (which discovery never lists) and a route for multicast.
        QVERIFY(testing::shell(QStringLiteral("ip route add 224.0.0.0/4 dev lo")));
        SentCounter sent({{"group", QStringLiteral("ip daddr 239.255.43.21 udp dport 45821")},
                          {"udp", QStringLiteral("udp dport 45821")}});
        QVERIFY(sent.ok);
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        node.stopTimer();
        QCOMPARE(node.discovery.joinedInterfaces(), QStringList{"default"});
        QCOMPARE(node.discovery.mdnsJoinedInterfaces(), QStringList{"default"});
        QVERIFY(node.discovery.interfaceAddresses().isEmpty());
        node.discovery.announce();
        // The group count (start plus announce) equals the whole UDP count, so the default path
        // sends no broadcast.
        QCOMPARE(sent.read().value("group"), 2);
        QCOMPARE(sent.read().value("udp"), 2);
        QVERIFY(testing::spinUntil(
            [&] { return node.discovery.heardSelf() && node.discovery.mdnsHeardSelf(); }));
    }

    void tickSchedule() {
        addInterface("lan0", "10.70.0.1/24");
        SentCounter sent({{"udp", QStringLiteral("udp dport 45821")},
                          {"responses", mdnsResponses},
                          {"queries", mdnsQueries}});
        QVERIFY(sent.ok);
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        // From here only explicit tick() calls send, so each count can be worked out tick by tick.
        node.stopTimer();
        auto counts = sent.read();
        // One group datagram and one broadcast; one mDNS question and announcement.
        QCOMPARE(counts.value("udp"), 2);
        QCOMPARE(counts.value("queries"), 1);
        QCOMPARE(counts.value("responses"), 1);

        // The new interface shows up neither on the UDP channel until the fifth tick's refresh,
        // nor on mDNS until tick 15.
        addInterface("lan1", "10.70.1.1/24");
        for (int n = 1; n <= 4; ++n)
            node.discovery.tick();
        QCOMPARE(node.discovery.joinedInterfaces(), QStringList{"lan0:10.70.0.1"});
        node.discovery.tick();  // 5th: interfaces refreshed
        QCOMPARE(node.discovery.joinedInterfaces(),
                 (QStringList{"lan0:10.70.0.1", "lan1:10.70.1.1"}));
        QCOMPARE(node.discovery.mdnsJoinedInterfaces(), QStringList{"lan0:10.70.0.1"});
        counts = sent.read();
        // Ticks 1-4 through lan0 only (2 each), tick 5 through both (4).
        QCOMPARE(counts.value("udp"), 2 + 4 * 2 + 4);
        QCOMPARE(counts.value("responses"), 1 + 2);  // ticks 2 and 4
        QCOMPARE(counts.value("queries"), 1);
        for (int n = 6; n <= 15; ++n)
            node.discovery.tick();
        QCOMPARE(node.discovery.tickCount(), 15);
        QCOMPARE(node.discovery.mdnsJoinedInterfaces(),
                 (QStringList{"lan0:10.70.0.1", "lan1:10.70.1.1"}));
        counts = sent.read();
        // 14 from before, plus ticks 5 to 15 at 4 each (11 × 4) = 54 in all.
        QCOMPARE(counts.value("udp"), 2 + 4 * 2 + 11 * 4);
        // Announcements on ticks 6..14 through lan0 (tick 15 is odd); the 30-s
        // question goes out through both interfaces.
        QCOMPARE(counts.value("responses"), 3 + 5);
        QCOMPARE(counts.value("queries"), 1 + 2);

        // The goodbye: one datagram set on each channel.
        testing::run(node.discovery.stop());
        counts = sent.read();
        // The goodbye adds one group datagram and one broadcast on each of the two interfaces: 4.
        QCOMPARE(counts.value("udp"), 2 + 4 * 2 + 11 * 4 + 4);
        QCOMPARE(counts.value("responses"), 3 + 5 + 2);
        // After stop(), a tick sends nothing.
        node.discovery.tick();
        QCOMPARE(sent.read().value("udp"), counts.value("udp"));
    }

    void silentChannelIsRebuilt() {
        addInterface("lan0", "10.70.0.1/24");
        // The scoped manual clock makes the health check's time come only from advanceMs.
        ManualClock clock;
        ScopedClock scoped(clock);
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        node.stopTimer();
        QVERIFY(testing::spinUntil([&] { return node.discovery.heardSelf(); }));
        const qint64 started = node.discovery.startedAt();

        // From here no event is processed, so nothing more is heard.
        clock.advanceMs(29'999);
        // 29,999 ms after start the channel is still within the grace period, so nothing is
        // rebuilt.
        node.discovery.checkHealth();  // within the grace after start
        QCOMPARE(node.discovery.startedAt(), started);
        clock.advanceMs(1);
        node.discovery.checkHealth();
        // At exactly 30,000 ms of silence the channel is rebuilt. startedAt moves to now,
        // heardSelf resets, and the same interface is joined again.
        QCOMPARE(node.discovery.startedAt(), clock.nowMs());
        QVERIFY(!node.discovery.heardSelf());
        QVERIFY(node.discovery.isOpen());
        QVERIFY(node.discovery.mdns());
        QCOMPARE(node.discovery.joinedInterfaces(), QStringList{"lan0:10.70.0.1"});

        // Heard again after the rebuild, then silent: no rebuild within 30 s of it.
        QVERIFY(testing::spinUntil([&] { return node.discovery.heardSelf(); }));
        const qint64 rebuilt = node.discovery.startedAt();
        // The rebuild at time T is the new reference: nothing happens at T+25,000, and the rebuild
        // comes at T+30,000.
        clock.advanceMs(25'000);
        node.discovery.checkHealth();
        QCOMPARE(node.discovery.startedAt(), rebuilt);
        clock.advanceMs(5'000);
        node.discovery.checkHealth();
        QCOMPARE(node.discovery.startedAt(), clock.nowMs());
    }

    void channelThatNeverHeardItselfIsLeftAlone() {
        addInterface("lan0", "10.70.0.1/24");
        // With both discovery ports dropped on input, the node never hears itself on either
        // channel.
        dropIncoming("45821, 5353");
        ManualClock clock;
        ScopedClock scoped(clock);
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        node.stopTimer();
        clock.advanceMs(120'000);
        node.discovery.checkHealth();
        // startedAt is unchanged after 120 s: a channel that never heard itself is not rebuilt.
        QCOMPARE(node.discovery.startedAt(), clock.nowMs() - 120'000);
    }

    void silentMdnsAloneTriggersRebuild() {
        addInterface("lan0", "10.70.0.1/24");
        // The UDP channel never hears itself here; mDNS does.
        dropIncoming("45821");
        ManualClock clock;
        ScopedClock scoped(clock);
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        node.stopTimer();
        QVERIFY(testing::spinUntil([&] { return node.discovery.mdnsHeardSelf(); }));
        QVERIFY(!node.discovery.heardSelf());
        MdnsDiscovery* before = node.discovery.mdns();
        clock.advanceMs(30'000);
        node.discovery.checkHealth();
        // Silence on mDNS alone is enough to rebuild both channels at the 30,000 ms mark.
        QCOMPARE(node.discovery.startedAt(), clock.nowMs());
        QVERIFY(node.discovery.mdns() != nullptr);
        QVERIFY(!node.discovery.mdnsHeardSelf());  // a fresh channel
        Q_UNUSED(before);
    }

    void restartAfterAddressChange() {
        addInterface("lan0", "10.70.0.1/24");
        Node a(idA, 41001);
        Node b(idB, 41002);
        testing::run(a.discovery.start());
        testing::run(b.discovery.start());
        a.stopTimer();
        b.stopTimer();
        QVERIFY(testing::spinUntil([&] { return b.heardFrom(idA); }));
        // The address on lan0 is swapped in place; the interface itself stays.
        QVERIFY(testing::shell(QStringLiteral(
            "ip addr del 10.70.0.1/24 dev lan0 && ip addr add 10.70.0.2/24 dev lan0")));
        // The periodic refresh finds the new address; the group stays joined.
        for (int n = 1; n <= 15; ++n)
            a.discovery.tick();
        QCOMPARE(a.discovery.interfaceAddresses(), QList<QHostAddress>{QHostAddress("10.70.0.2")});
        // On the UDP channel the old join stays listed beside the new one, while mDNS lists only
        // the current address.
        QCOMPARE(a.discovery.joinedInterfaces(), (QStringList{"lan0:10.70.0.1", "lan0:10.70.0.2"}));
        QCOMPARE(a.discovery.mdnsJoinedInterfaces(), QStringList{"lan0:10.70.0.2"});
        b.spy.clear();
        a.discovery.announce();
        a.discovery.mdns()->announce();
        QVERIFY(testing::spinUntil([&] {
            int fromNewAddress = 0;
            for (const Announcement& x : b.heard())
                if (x.id == idA && x.address == QHostAddress(QStringLiteral("10.70.0.2")))
                    ++fromNewAddress;
            return fromNewAddress >= 3;  // group, broadcast and mDNS
        }));
        // restart() rebuilds with fresh joins.
        testing::run(a.discovery.restart());
        // After restart() only the current address is joined.
        QCOMPARE(a.discovery.joinedInterfaces(), QStringList{"lan0:10.70.0.2"});
    }

    void sharesTheMdnsPort() {
        addInterface("lan0", "10.70.0.1/24");
        // The system's own responder holds 5353 first.
        QUdpSocket other;
        // Binding with shared address and reuse lets a second socket take the same port; the
        // node's mDNS channel has to bind the same way to start.
        QVERIFY(other.bind(QHostAddress(QHostAddress::AnyIPv4), 5353,
                           QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
        QVERIFY(other.joinMulticastGroup(MdnsDiscovery::mdnsGroup,
                                         QNetworkInterface::interfaceFromName("lan0")));
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        QVERIFY(node.discovery.mdns() && node.discovery.mdns()->running());
        // Both sockets get the packets sent to the group.
        QVERIFY(testing::spinUntil(
            [&] { return other.hasPendingDatagrams() && node.discovery.mdnsHeardSelf(); }));
    }

    void portsHeldExclusively() {
        addInterface("lan0", "10.70.0.1/24");
        QUdpSocket holder;
        // An exclusive bind on 5353 leaves no room for the mDNS socket.
        QVERIFY(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 5353,
                            QAbstractSocket::DontShareAddress));
        Node node(idA, 41001);
        testing::run(node.discovery.start());
        // mDNS cannot start: the UDP channel runs alone and says so in the log.
        QVERIFY(node.discovery.isOpen());
        QVERIFY(node.discovery.mdns() == nullptr || !node.discovery.mdns()->running());
        const QStringList log = AppLog::recent();
        QVERIFY(!log.isEmpty());
        QVERIFY2(
            log.last().contains(QStringLiteral("WARN")) &&
                log.last().contains(QStringLiteral("Không bật được dò tìm mDNS, vẫn dùng UDP: ")),
            qPrintable(log.last()));
        // Stopping closes this node's UDP socket, so the exclusive bind below can take 45821.
        testing::run(node.discovery.stop());

        QUdpSocket udpHolder;
        QVERIFY(udpHolder.bind(QHostAddress(QHostAddress::AnyIPv4), 45821,
                               QAbstractSocket::DontShareAddress));
        Node second(idB, 41002);
        // With the UDP port held, start() throws. startsCleanly returns false and the channel
        // stays closed.
        QVERIFY(!testing::run(startsCleanly(second.discovery)));
        QVERIFY(!second.discovery.isOpen());
    }

private:
    // Adds an input-hook table "block" that drops UDP to the listed ports, given as an nft set
    // such as "45821, 5353". Cleanup's ruleset flush removes it.
    void dropIncoming(const QString& ports) {
        QVERIFY(testing::shell(
            QStringLiteral(
                "nft add table ip block && nft add chain ip block in '{ type filter hook input "
                "priority 0; }' && nft add rule ip block in udp dport '{ %1 }' drop")
                .arg(ports)));
    }

    // The name is recorded only after a successful add, so cleanup removes exactly the interfaces
    // that exist.
    void addInterface(const QString& name, const QString& cidr) {
        QVERIFY(testing::addInterface(name, cidr));
        interfaces << name;
    }

    QStringList interfaces;
};

// Runs the tests under a core application with no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDiscoveryLoopback)
#include "test_discovery_loopback.moc"
