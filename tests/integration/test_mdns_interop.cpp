// The mDNS channel against an independent implementation (python3-zeroconf), both in a
// network namespace of the test's own and sharing port 5353 there, as they would with
// a system responder: zeroconf resolves our instance with its port and TXT entries, and
// our side turns zeroconf's registration and its goodbye into announcements.

#include "discovery_mdns.h"

#include "private_network.h"
#include "test_support.h"
#include "util/json.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace velorin;

namespace {

const QString ownId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString peerId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString lanAddress = QStringLiteral("10.72.0.1");
const QString python = QStringLiteral("/usr/bin/python3");

QString peerScript() {
    return QStringLiteral(VELORIN_SOURCE_DIR "/tests/support/mdns_peer.py");
}

// Builds a discovery channel for ownId on port 41001 with version 0.14.4. The lambdas copy the
// name and avatar, so each call gives the same values.
std::unique_ptr<MdnsDiscovery> channel(const QString& name, std::optional<QString> avatar) {
    return std::make_unique<MdnsDiscovery>(
        ownId, 41001, [name] { return name; }, [avatar] { return avatar; },
        QStringLiteral("0.14.4"));
}

}  // namespace

class TestMdnsInterop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!testing::shell(python + QStringLiteral(" -c 'import zeroconf'")))
            QSKIP("python3-zeroconf is not installed");
        if (const QString why = testing::enterPrivateNetwork(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(testing::addInterface(QStringLiteral("lan0"), lanAddress + "/24"));
    }

    // Our instance advertises a name with diacritics and an avatar hash; zeroconf then resolves it
    // from another process.
    void zeroconfResolvesOurInstance() {
        auto mdns = channel(QStringLiteral("Lê Văn An"), QStringLiteral("c0ffee"));
        mdns->start();
        QVERIFY(mdns->running());

        QProcess resolver;
        // The script resolves ownId on lanAddress and prints one JSON object describing the
        // service.
        resolver.start(python, {peerScript(), QStringLiteral("resolve"), lanAddress, ownId});
        QVERIFY(resolver.waitForStarted());
        // Our event loop must run meanwhile: the browser's questions are answered.
        QVERIFY(
            testing::spinUntil([&] { return resolver.state() == QProcess::NotRunning; }, 30000));
        const QByteArray output = resolver.readAllStandardOutput();
        // On failure, the script's standard output and error become the message.
        QVERIFY2(resolver.exitCode() == 0, (output + resolver.readAllStandardError()).constData());
        const Json info = Json::parse(output.toStdString());
        // The instance name and host name are both built from ownId, under the _velorin._tcp
        // service and the .local domain.
        QCOMPARE(qstr(info["name"]), ownId + "._velorin._tcp.local.");
        QCOMPARE(qstr(info["server"]), ownId + ".local.");
        QCOMPARE(info["port"].get<int>(), 41001);
        QVERIFY(info["addresses"] == Json::array({ustr(lanAddress)}));
        // The TXT keys n, av and ver carry the display name, avatar hash and version given to
        // channel().
        QCOMPARE(qstr(info["properties"]["n"]), QStringLiteral("Lê Văn An"));
        QCOMPARE(qstr(info["properties"]["av"]), QStringLiteral("c0ffee"));
        QCOMPARE(qstr(info["properties"]["ver"]), QStringLiteral("0.14.4"));
        // At least one answer must have come from our side, not from some cache.
        QVERIFY(mdns->answersTriggered() >= 1);
        mdns->stop();
    }

    void ourSideHearsZeroconf() {
        // This channel has no avatar; the test only listens to what it announces.
        auto mdns = channel(QStringLiteral("Lan"), std::nullopt);
        QSignalSpy spy(mdns.get(), &MdnsDiscovery::announcement);
        mdns->start();
        QVERIFY(mdns->running());

        QProcess peer;
        // Registers peerId on port 42002 with a name, avatar hash and version that the
        // announcement must reproduce.
        peer.start(python, {peerScript(), QStringLiteral("register"), lanAddress, peerId,
                            QStringLiteral("42002"), QStringLiteral("Trần Thị Bình"),
                            QStringLiteral("ab12cd34"), QStringLiteral("0.15.0")});
        QVERIFY(peer.waitForStarted());
        // A line on the peer's stdout is the readiness check. On a time-out, its stderr becomes
        // the message.
        QVERIFY2(testing::spinUntil([&] { return peer.canReadLine(); }, 30000),
                 peer.readAllStandardError().constData());
        // Scans every announcement captured so far for peerId with the given goodbye flag. A match
        // can come before or after others.
        auto heard = [&](bool bye) -> std::optional<Announcement> {
            for (const auto& args : spy) {
                const auto a = args.at(0).value<Announcement>();
                if (a.id == peerId && a.bye == bye)
                    return a;
            }
            return std::nullopt;
        };
        // zeroconf announces itself after registering; our question is answered too.
        mdns->query();
        QVERIFY(testing::spinUntil([&] { return heard(false).has_value(); }, 15000));
        const Announcement a = *heard(false);
        QCOMPARE(a.port, 42002);
        QCOMPARE(a.name, QStringLiteral("Trần Thị Bình"));
        QCOMPARE(a.avatarHash, std::optional<QString>(QStringLiteral("ab12cd34")));
        QCOMPARE(a.version, std::optional<QString>(QStringLiteral("0.15.0")));
        // The sender address is taken from the packet, so it must equal the peer's lan0 address.
        QCOMPARE(a.address, QHostAddress(lanAddress));

        // Unregistering sends the records with TTL 0: seen as leaving.
        peer.closeWriteChannel();
        QVERIFY(testing::spinUntil([&] { return heard(true).has_value(); }, 15000));
        QVERIFY(peer.waitForFinished(10000));
        QCOMPARE(peer.exitCode(), 0);
        mdns->stop();
    }
};

QTEST_GUILESS_MAIN(TestMdnsInterop)
#include "test_mdns_interop.moc"
