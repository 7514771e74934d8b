/*
 * Unit tests for the discovery component. Each test builds a Fixture whose Discovery reads its
 * name and avatar through callbacks on the fixture's own fields, so a test can change them between
 * calls. Incoming datagrams go straight into handle() with a fixed sender address. A QSignalSpy on
 * the announcement signal counts which datagrams were accepted, and last() reads the decoded
 * Announcement. Outgoing payloads are compared byte for byte, so key order and escaping both
 * matter.
 */
#include "discovery.h"

#include "test_support.h"

#include <QSignalSpy>
#include <QTest>

using namespace velorin;

namespace {

// Forty characters, the id length handle() accepts. It is the fixture's own id, so a datagram
// carrying it is the node hearing itself rather than a peer.
const QString ownId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
// A distinct 40-character id used as the remote peer in the incoming datagrams.
const QString otherId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QHostAddress source(QStringLiteral("192.168.1.30"));

// Member order matters: spy is initialised after discovery because it connects to it. The
// callbacks capture this and read name and avatar on every call, not once at construction.
struct Fixture {
    QString name = QStringLiteral("Lan");
    std::optional<QString> avatar;
    // The port 40001 given here is what payload() writes as "port":40001.
    Discovery discovery{ownId, 40001, [this] { return name; }, [this] { return avatar; }};
    QSignalSpy spy{&discovery, &Discovery::announcement};

    // Takes the first argument of the most recent signal, so it needs at least one recorded
    // signal; tests check spy.size() first.
    Announcement last() const { return spy.last().at(0).value<Announcement>(); }
};

// Builds an announcement with version 1 and the given id. rest is spliced in verbatim after the
// id, so it must begin with a comma. Passing an empty rest gives a datagram with no port at all.
QByteArray announcementFrom(const QString& id, const QByteArray& rest = ",\"port\":5000") {
    return "{\"app\":\"velorin\",\"v\":1,\"id\":\"" + id.toUtf8() + "\"" + rest + "}";
}

}  // namespace

class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    // The expected bytes fix the key order app, v, id, name, port, then av only when an avatar is
    // set, then ver, and bye only when it is true.
    void payloadKeysInOrder_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<bool>("bye");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray head = "{\"app\":\"velorin\",\"v\":1,\"id\":\"" + ownId.toUtf8() + "\",";
        QTest::newRow("plain") << "Lan"
                               << "" << false
                               << head + "\"name\":\"Lan\",\"port\":40001,\"ver\":\"0.14.4\"}";
        QTest::newRow("avatar and goodbye")
            << "Lan"
            << "ab12" << true
            << head +
                   "\"name\":\"Lan\",\"port\":40001,\"av\":\"ab12\",\"ver\":\"0.14.4\","
                   "\"bye\":true}";
        // Non-ASCII letters stay as raw UTF-8; only the quotes are backslash-escaped.
        QTest::newRow("utf-8 name, json escapes only")
            << "Lê \"Văn\""
            << "" << false
            << head + "\"name\":\"Lê \\\"Văn\\\"\",\"port\":40001,\"ver\":\"0.14.4\"}";
    }

    void payloadKeysInOrder() {
        QFETCH(QString, name);
        QFETCH(QString, avatar);
        QFETCH(bool, bye);
        QFETCH(QByteArray, expected);
        Fixture f;
        f.name = name;
        // An empty avatar column means no avatar: the optional stays unset, so no av key is
        // written.
        if (!avatar.isEmpty())
            f.avatar = avatar;
        QCOMPARE(f.discovery.payload(bye), expected);
    }

    // Shows that the payload is not cached: changing the fixture's fields after the first call
    // changes the next result.
    void payloadAsksTheCallbacksEachTime() {
        Fixture f;
        const QByteArray before = f.discovery.payload();
        f.name = QStringLiteral("Mai");
        f.avatar = QStringLiteral("ff");
        QVERIFY(f.discovery.payload() != before);
        QVERIFY(f.discovery.payload().contains("\"name\":\"Mai\",\"port\":40001,\"av\":\"ff\""));
    }

    void handleValidation_data() {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("valid") << announcementFrom(otherId) << true;
        // The version must be the number 1: both 2 and the string "1" are refused.
        QTest::newRow("version 2")
            << QByteArray(announcementFrom(otherId)).replace("\"v\":1", "\"v\":2") << false;
        QTest::newRow("version text")
            << QByteArray(announcementFrom(otherId)).replace("\"v\":1", "\"v\":\"1\"") << false;
        QTest::newRow("other app")
            << QByteArray(announcementFrom(otherId)).replace("velorin", "other") << false;
        // Ids must be exactly 40 characters long; 39 and 41 are both refused.
        QTest::newRow("id of 39") << announcementFrom(otherId.left(39)) << false;
        QTest::newRow("id of 41") << announcementFrom(otherId + "0") << false;
        QTest::newRow("id not a string") << QByteArray(
                                                "{\"app\":\"velorin\",\"v\":1,\"id\":1,"
                                                "\"port\":5000}")
                                         << false;
        // Length is counted in characters and the characters themselves are not checked, so forty
        // é characters pass.
        QTest::newRow("id of 40 other characters")
            << announcementFrom(QString(40, QChar(0x00e9))) << true;
        // The port must be present and must be an integer, not text or a fraction.
        QTest::newRow("port missing") << announcementFrom(otherId, "") << false;
        QTest::newRow("port text") << announcementFrom(otherId, ",\"port\":\"5000\"") << false;
        QTest::newRow("port fraction") << announcementFrom(otherId, ",\"port\":5000.5") << false;
        // The test expects no range check on the port: 70000 and -1 are both accepted.
        QTest::newRow("port 70000") << announcementFrom(otherId, ",\"port\":70000") << true;
        QTest::newRow("port negative") << announcementFrom(otherId, ",\"port\":-1") << true;
        QTest::newRow("json array") << QByteArray("[1,2]") << false;
        QTest::newRow("not json") << QByteArray("velorin") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // Invalid UTF-8 anywhere in the datagram refuses it, even inside an optional field.
        QTest::newRow("bad utf-8")
            << QByteArray(announcementFrom(otherId, ",\"port\":5000,\"name\":\"\xff\"")) << false;
    }

    void handleValidation() {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, accepted);
        Fixture f;
        f.discovery.handle(datagram, source);
        QCOMPARE(f.spy.size(), accepted ? 1 : 0);
        // Neither a peer's datagram nor a broken one may set heardSelf.
        QVERIFY(!f.discovery.heardSelf());
    }

    void handleFields() {
        Fixture f;
        f.discovery.handle(announcementFrom(otherId,
                                            ",\"name\":\"Mai\",\"port\":5001,\"av\":"
                                            "\"cafe\",\"ver\":\" 0.15.0\\n\","
                                            "\"bye\":true"),
                           source);
        QCOMPARE(f.spy.size(), 1);
        Announcement a = f.last();
        QCOMPARE(a.id, otherId);
        QCOMPARE(a.name, QStringLiteral("Mai"));
        QCOMPARE(a.avatarHash, std::optional<QString>(QStringLiteral("cafe")));
        // The version arrives as " 0.15.0\n" and is trimmed, unlike the name below.
        QCOMPARE(a.version, std::optional<QString>(QStringLiteral("0.15.0")));
        // The address comes from the argument given to handle(), not from the payload.
        QCOMPARE(a.address, source);
        QCOMPARE(a.port, 5001);
        QVERIFY(a.bye);

        // Wrongly typed optional fields: empty name, no avatar, no version, no goodbye;
        // a name is passed on as received (the node cleans it).
        f.discovery.handle(announcementFrom(otherId,
                                            ",\"name\":12,\"port\":5001,\"av\":1,"
                                            "\"ver\":2,\"bye\":\"true\""),
                           source);
        a = f.last();
        QCOMPARE(a.name, QString());
        QCOMPARE(a.avatarHash, std::nullopt);
        QCOMPARE(a.version, std::nullopt);
        QVERIFY(!a.bye);
        f.discovery.handle(announcementFrom(otherId, ",\"name\":\" A\\tB \",\"port\":5001"),
                           source);
        QCOMPARE(f.last().name, QStringLiteral(" A\tB "));
    }

    // The node's own payload fed back is not signalled as a peer. Instead it sets both heardSelf
    // and heardOwnAnnouncements.
    void ownAnnouncementSetsHeardSelf() {
        Fixture f;
        f.discovery.handle(f.discovery.payload(), source);
        QCOMPARE(f.spy.size(), 0);
        QVERIFY(f.discovery.heardSelf());
        QVERIFY(f.discovery.heardOwnAnnouncements());
    }

    // After stop(), handle() drops even a valid peer datagram.
    void nothingIsSignalledAfterStop() {
        Fixture f;
        testing::run(f.discovery.stop());
        QVERIFY(f.discovery.stopped());
        f.discovery.handle(announcementFrom(otherId), source);
        QCOMPARE(f.spy.size(), 0);
        // A stopped discovery does not start again.
        testing::run(f.discovery.start());
        QVERIFY(!f.discovery.isOpen());
    }
};

// Runs the test object without creating a GUI application.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"
