// A call between two hosts on separate subnets that cannot route to each other. A third
// host that both reach runs velorin-relay and a TURN server (coturn) sharing a secret;
// the two velorin-node processes reach each other through the relay, and their call's
// media goes through TURN with the credentials the relay hands out (the layout is
// TurnLab's; this test's own network namespace is the server host).

#include "turn_lab.h"

#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

bool truthy(const Json& e, const char* key) {
    const auto it = e.find(key);
    return it != e.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

class TestCallsTurn : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    TurnLab lab;

private slots:
    void initTestCase() {
        if (const QString why = TurnLab::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QCOMPARE(lab.build(), QString());
    }

    void videoCallThroughTurn() {
        NodeProcess a(prepareProfileRoot(dir.filePath("a")));
        NodeProcess b(prepareProfileRoot(dir.filePath("b")));
        QCOMPARE(lab.joinThroughRelay(a, b), QString());

        const int allocationsBefore = lab.turn->allocations();
        QVERIFY(truthy(a.command("call " + b.id + " video"), "ok"));
        QVERIFY(b.event("call", [](const Json& e) { return text(e, "step") == "incoming"; }));
        QVERIFY(truthy(b.command("answer"), "ok"));
        QVERIFY(a.event("call-connected", [](const Json&) { return true; }));
        QVERIFY(b.event("call-connected", [](const Json&) { return true; }));
        const auto flowing = [](const Json& e) {
            return number(e, "remoteFrames") >= 5 && number(e, "remoteAudio") >= 10;
        };
        QVERIFY(a.event("call-media", flowing));
        QVERIFY(b.event("call-media", flowing));
        // The only way between the hosts is the TURN server's relay.
        QVERIFY(lab.turn->allocations() > allocationsBefore);

        QVERIFY(truthy(a.command("hangup"), "ok"));
        QVERIFY(b.event("call-ended", [](const Json& e) { return text(e, "reason") == "hangUp"; }));
        QVERIFY(truthy(a.command("quit"), "ok"));
        QVERIFY(truthy(b.command("quit"), "ok"));
        QCOMPARE(a.finish(), 0);
        QCOMPARE(b.finish(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCallsTurn)
#include "test_calls_turn.moc"
