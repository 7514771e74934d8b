// The node's lifecycle: profile layout, startNode, stop, the group-sync schedule, settings
// changes and the relay client's online list.

#include "groups.h"
#include "node_fixture.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

class TestNodeLifecycle : public QObject {
    Q_OBJECT

private slots:
    // Layouts are computed from the app root "/app". The unnamed profile lives in "default" and a
    // named one in "profile-<name>". Received files go to "Velorin" in the downloads folder, with
    // the profile name in parentheses for named profiles. With no downloads folder they fall back
    // to "downloads/Velorin" inside the profile folder.
    void profileLayout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("downloads");
        QTest::addColumn<QString>("profileDir");
        QTest::addColumn<QString>("receivedDir");

        QTest::newRow("default") << ""
                                 << "/home/u/Downloads"
                                 << "/app/default"
                                 << "/home/u/Downloads/Velorin";
        QTest::newRow("named") << "work"
                               << "/home/u/Downloads"
                               << "/app/profile-work"
                               << "/home/u/Downloads/Velorin (work)";
        QTest::newRow("no downloads folder") << ""
                                             << ""
                                             << "/app/default"
                                             << "/app/default/downloads/Velorin";
    }

    // The identity file and the data folder always sit directly in the profile folder, whatever
    // the downloads folder is.
    void profileLayout() {
        QFETCH(QString, name);
        QFETCH(QString, downloads);
        QFETCH(QString, profileDir);
        QFETCH(QString, receivedDir);

        const ProfileLayout layout =
            velorin::profileLayout(name, QStringLiteral("/app"), downloads);
        QCOMPARE(layout.profileDir, profileDir);
        QCOMPARE(layout.identityFile, profileDir + QStringLiteral("/identity.json"));
        QCOMPARE(layout.dataDir, profileDir + QStringLiteral("/data"));
        QCOMPARE(layout.receivedDir, receivedDir);
    }

    // The host name is cut at its first dot, so "pc-12.office.local" becomes "pc-12". A named
    // profile is appended in parentheses.
    void defaultDisplayName_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("name");
        QTest::newRow("dotted") << "pc-12.office.local"
                                << ""
                                << "pc-12";
        QTest::newRow("plain") << "ketoan"
                               << ""
                               << "ketoan";
        QTest::newRow("profile") << "pc-12.office.local"
                                 << "work"
                                 << "pc-12 (work)";
    }

    void defaultDisplayName() {
        QFETCH(QString, host);
        QFETCH(QString, profile);
        QFETCH(QString, name);
        QCOMPARE(velorin::defaultDisplayName(host, profile), name);
    }

    // The fixture's host is "testhost", so the "work" profile is named "testhost (work)". Starting
    // the node writes the identity file but does not create the received folder yet. A port above
    // zero shows that it listens.
    void startNodeUsesTheProfileAndStopsOnce() {
        NodeFixture f;
        ChatNode& node = f.add(QStringLiteral("work"));
        QCOMPARE(node.name(), QStringLiteral("testhost (work)"));
        const QString profileDir = f.dir.filePath(QStringLiteral("app/profile-work"));
        QCOMPARE(node.identityFile, profileDir + QStringLiteral("/identity.json"));
        QVERIFY(QFileInfo::exists(node.identityFile));
        QCOMPARE(node.store->dataDir(), profileDir + QStringLiteral("/data"));
        QCOMPARE(node.receivedDir, f.dir.filePath(QStringLiteral("downloads/Velorin (work)")));
        QVERIFY(!QFileInfo::exists(node.receivedDir));
        QVERIFY(node.port() > 0);

        // A second start of the same profile keeps the identity.
        const QString id = node.id();
        ChatNode& other = f.add(QStringLiteral("other"));
        NodeFixture::connect(node, other);
        // After the stop, the other node must notice the closed connection on its own.
        run(node.stop());
        QVERIFY(node.stopped);
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(other, node); }));
        run(node.stop());  // a second stop returns at once

        // Adding "work" again reuses the same profile folder, so the node reads back the same
        // identity and the stored contact with its name.
        ChatNode& again = f.add(QStringLiteral("work"));
        QCOMPARE(again.id(), id);
        QVERIFY(again.peer(other.id()));  // stored contact comes back
        QCOMPARE(again.peer(other.id())->contact.name, other.name());
    }

    // The base delay is (open / 20 + 1) x 30000, capped at 300000. For example, 45 channels gives
    // (2.25 + 1) x 30000 = 97500, and 180 channels gives exactly 300000, the same value 1000
    // channels is held to.
    void groupSyncDelayGrowsWithConnections_data() {
        QTest::addColumn<int>("open");
        QTest::addColumn<qint64>("base");
        QTest::newRow("none") << 0 << qint64(30000);
        QTest::newRow("45") << 45 << qint64(97500);
        QTest::newRow("180") << 180 << qint64(300000);
        QTest::newRow("1000") << 1000 << qint64(300000);
    }

    // 2000 samples must all fall within 40 % of the base. For 45 channels the spread is 39000, so
    // every sample must lie in 58500..136500, and at least one must fall below 78000 and another
    // above 117000, which shows the delay really varies.
    void groupSyncDelayGrowsWithConnections() {
        QFETCH(int, open);
        QFETCH(qint64, base);
        NodeFixture f;
        ChatNode& node = f.add(QStringLiteral("a"));
        qint64 low = base, high = base;
        for (int i = 0; i < 2000; ++i) {
            const qint64 d = node.groupSyncDelay(open);
            low = std::min(low, d);
            high = std::max(high, d);
        }
        const qint64 spread = std::llround(base * 0.4);
        QVERIFY(low >= base - spread && high <= base + spread);
        QVERIFY(low < base - spread / 2 && high > base + spread / 2);  // it does jitter
    }

    // A node with no groups schedules no group sync for a connected peer.
    void groupSyncIsScheduledOnlyWithGroups() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        std::shared_ptr<PeerState> p = a.peer(b.id());

        a.syncGroupsDue();
        QVERIFY(!p->nextGroupSync);

        // Inserting one group into the store is enough to make the next call schedule a sync.
        a.store->groups.insert(QStringLiteral("g"), std::make_shared<Group>());
        a.syncGroupsDue();
        QVERIFY(p->nextGroupSync);
        const qint64 due = *p->nextGroupSync;
        // One open channel: a base of (1 / 20 + 1) x 30 s, jittered by up to 40 % either way.
        const qint64 base = std::llround((1 / 20.0 + 1) * 30000);
        const qint64 spread = std::llround(base * 0.4);
        QVERIFY(due >= f.clock.nowMs() + base - spread && due <= f.clock.nowMs() + base + spread);
        // A second call before the due time keeps the schedule. Once the fixture clock reaches the
        // due time, a new, later one is chosen.
        a.syncGroupsDue();
        QCOMPARE(*p->nextGroupSync, due);
        f.clock.setMs(due);
        a.syncGroupsDue();
        QVERIFY(*p->nextGroupSync > due);
    }

    // The node is added with the relay bridge on, and the fixture counts how many relay clients
    // were made. Only changes that touch the bridge may make another.
    void applySettingsRestartsTheRelayOnlyWhenItChanged() {
        NodeFixture f;
        ChatNode& node = f.add(QStringLiteral("a"), true);
        QCOMPARE(f.relay->made, 1);
        const AppSettings& live = node.settings;

        // Toggling notifications changes the settings object the node already holds, in place, and
        // saves it to the store without a new relay client.
        AppSettings next = node.settings;
        next.notifications = !next.notifications;
        run(node.applySettings(next));
        QCOMPARE(f.relay->made, 1);
        QCOMPARE(live.notifications, next.notifications);  // the same object, updated
        QCOMPARE(run(node.store->loadSettings()).notifications, next.notifications);

        // A new bridge token makes a second relay client.
        next.bridgeToken = QStringLiteral("org-code");
        run(node.applySettings(next));
        QCOMPARE(f.relay->made, 2);

        // Turning the bridge off makes no new client, clears the bridge and leaves no bridge
        // location.
        next.bridgeEnabled = false;
        run(node.applySettings(next));
        QCOMPARE(f.relay->made, 2);
        QVERIFY(!node.bridge);
        QCOMPARE(node.bridgeWhere(), QString());
    }

    // All three nodes are on the relay. a forgets c and records it as removed before refreshing
    // from the relay's online list.
    void relayOnlineListFeedsPresence() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"), true);
        ChatNode& b = f.add(QStringLiteral("b"), true);
        ChatNode& c = f.add(QStringLiteral("c"), true);
        // C is deleted by the user: its relay presence does not bring it back.
        a.peerTable.remove(c.id());
        a.store->removed.insert(c.id());
        a.onBridgeChanged();

        // b is known to a only through the relay: it is on the bridge, has no direct link, and can
        // still be contacted.
        QVERIFY(a.peer(b.id()));
        QVERIFY(a.peer(b.id())->onBridge);
        QVERIFY(a.peer(b.id())->remoteOnly());
        QVERIFY(a.canContact(b.id()));
        QVERIFY(!a.peer(c.id()));  // removed people are not brought back

        // When b leaves the relay, a drops b's relay presence and can no longer contact it.
        run(b.stopBridge());
        QVERIFY(!a.peer(b.id())->onBridge);
        QVERIFY(!a.canContact(b.id()));
    }
};

QTEST_GUILESS_MAIN(TestNodeLifecycle)
#include "test_node_lifecycle.moc"
