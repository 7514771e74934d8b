// The shared records: JSON forms, reading rules, presence and the control budget.

#include "models.h"
#include "test_support.h"

#include <QTest>

using namespace velorin;

// Each slot either builds a record and checks its exact JSON text, parses JSON and checks what was
// read or that FormatError is thrown, or drives presence and budget through a manual clock.
class TestModels : public QObject {
    Q_OBJECT

private slots:
    // Every optional field is set, so the expected string fixes the full key order; because the
    // comparison is on text, reordering fields in toJson breaks it. The file object writes path as
    // an explicit null but has no key for the transferred count.
    void chatItemRoundTripKeepsKeyOrder()
    {
        ChatItem item;
        item.id = "6f1c7a4e-2b1d-4c3e-9a8f-0123456789ab";
        item.peer = QString(40, 'a');
        item.out = true;
        item.ts = 1700000000123;
        item.text = "Xin chào";
        item.file = FileInfo{"báo cáo.pdf", 1000, std::nullopt, std::nullopt, FileState::offered, 0};
        item.status = MessageStatus::sent;
        item.author = QString(40, 'b');
        item.env = Envelope{"{}", "c2ln", "cHVi"};
        item.system = true;
        item.recalled = true;

        const std::string text = item.toJson().dump();
        QCOMPARE(QString::fromStdString(text),
                 QString::fromUtf8(
                     R"({"id":"6f1c7a4e-2b1d-4c3e-9a8f-0123456789ab","peer":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","out":true,"ts":1700000000123,"text":"Xin chào","file":{"name":"báo cáo.pdf","size":1000,"path":null,"state":"offered"},"status":"sent","author":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","env":{"body":"{}","sig":"c2ln","pub":"cHVi"},"system":true,"recalled":true})"));
        // Reading the dump back must give an equal item, so every key that is written needs a
        // matching read.
        QCOMPARE(ChatItem::fromJson(Json::parse(text)), item);
    }

    // Unset optionals are left out rather than written as null, while out and ts still appear with
    // their defaults false and 0.
    void optionalKeysAreOmitted()
    {
        ChatItem item;
        item.id = "x";
        item.peer = "p";
        item.status = MessageStatus::delivered;
        QCOMPARE(QString::fromStdString(item.toJson().dump()),
                 QString(R"({"id":"x","peer":"p","out":false,"ts":0,"status":"delivered"})"));
        Contact c{"id", "Lan", std::nullopt, std::nullopt, std::nullopt, false};
        QCOMPARE(QString::fromStdString(c.toJson().dump()), QString(R"({"id":"id","name":"Lan"})"));
    }

    // base takes the status as %1 and any extra keys as %2. Rows expect a strict reader: a string
    // ts, a numeric out, an oversized ts, the status "read" or the file state "paused" each make
    // the record unreadable. A string "true" for system is still readable but is not taken as
    // system.
    void readingRules_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("system");
        const QString base = R"({"id":"i","peer":"p","out":false,"ts":5,"status":"%1"%2})";
        QTest::newRow("system as text is not system") << base.arg("delivered", R"(,"system":"true")") << true << false;
        QTest::newRow("system true") << base.arg("delivered", R"(,"system":true)") << true << true;
        QTest::newRow("unknown status") << base.arg("read", "") << false << false;
        QTest::newRow("missing id") << QString(R"({"peer":"p","out":false,"ts":5,"status":"sent"})") << false << false;
        QTest::newRow("ts not integer") << QString(R"({"id":"i","peer":"p","out":false,"ts":"5","status":"sent"})") << false << false;
        QTest::newRow("ts out of range") << QString(R"({"id":"i","peer":"p","out":false,"ts":9000000000000000,"status":"sent"})") << false << false;
        QTest::newRow("out not boolean") << QString(R"({"id":"i","peer":"p","out":1,"ts":5,"status":"sent"})") << false << false;
        QTest::newRow("bad file state") << base.arg("sent", R"(,"file":{"name":"a","size":1,"path":null,"state":"paused"})") << false << false;
    }

    // Unreadable rows must throw FormatError; readable rows are checked only for how system was
    // read.
    void readingRules()
    {
        QFETCH(QString, json);
        QFETCH(bool, readable);
        QFETCH(bool, system);
        const Json j = Json::parse(json.toStdString());
        if (!readable) {
            QVERIFY_THROWS_EXCEPTION(FormatError, ChatItem::fromJson(j));
            return;
        }
        QCOMPARE(ChatItem::fromJson(j).system, system);
    }

    // A stored transfer that was under way reads back as failed with 0 transferred. A done file
    // reads as fully transferred, so transferred equals its size of 1000, and an offered file
    // stays at 0.
    void fileStateAfterRestart_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("readState");
        QTest::addColumn<qint64>("transferred");
        QTest::newRow("transferring fails") << "transferring" << "failed" << qint64(0);
        QTest::newRow("done is complete") << "done" << "done" << qint64(1000);
        QTest::newRow("offered stays") << "offered" << "offered" << qint64(0);
    }

    void fileStateAfterRestart()
    {
        QFETCH(QString, state);
        QFETCH(QString, readState);
        QFETCH(qint64, transferred);
        Json j = {{"name", "a.bin"}, {"size", 1000}, {"path", "/tmp/a.bin"}, {"state", state.toStdString()}};
        FileInfo f = FileInfo::fromJson(j);
        QCOMPARE(toString(f.state), readState);
        QCOMPARE(f.transferred, transferred);
    }

    // A marker is hidden only when system is set and the text is present, as with "recall:abc"; a
    // system item without text is a visible notice. "g_123" counts as a group conversation, while
    // a 40-character peer id does not.
    void hiddenMarkers()
    {
        ChatItem marker;
        marker.system = true;
        marker.text = "recall:abc";
        QVERIFY(marker.isHiddenMarker());
        marker.system = false;
        QVERIFY(!marker.isHiddenMarker());
        ChatItem notice;
        notice.system = true;
        QVERIFY(!notice.isHiddenMarker());
        QVERIFY(isGroupConversation("g_123"));
        QVERIFY(!isGroupConversation(QString(40, 'a')));
    }

    // ScopedClock installs the manual clock for this scope, so time moves only through advanceMs.
    // A LAN announcement keeps a peer online at 7900 ms but not at 8000 ms. Being on the bridge
    // alone makes it online, and remoteOnly holds only once no LAN announcement is recorded.
    void presence()
    {
        ManualClock clock;
        ScopedClock use(clock);
        PeerState p(Contact{QString(40, 'a'), "A", {}, {}, {}, false});
        QVERIFY(!p.online());
        p.lastAnnounced = clock.nowMs();
        clock.advanceMs(7900);
        QVERIFY(p.online());
        clock.advanceMs(100);
        QVERIFY(!p.online());
        p.onBridge = true;
        QVERIFY(p.online());
        QVERIFY(!p.remoteOnly());  // also announced on the LAN
        p.lastAnnounced.reset();
        QVERIFY(p.remoteOnly());
    }

    // The budget behaves as a bucket of 600 spends refilled at 10 per whole second. After it is
    // emptied, 999 ms give nothing, but that time is kept: one more ms yields exactly 10. An
    // hour's wait refills only to 600.
    void controlBudget()
    {
        ManualClock clock;
        ScopedClock use(clock);
        PeerState p(Contact{QString(40, 'a'), "A", {}, {}, {}, false});
        for (int i = 0; i < 600; ++i)
            QVERIFY(p.spend());
        QVERIFY(!p.spend());
        clock.advanceMs(999);  // less than a whole second adds nothing
        QVERIFY(!p.spend());
        clock.advanceMs(1);
        for (int i = 0; i < 10; ++i)
            QVERIFY(p.spend());
        QVERIFY(!p.spend());
        clock.advanceMs(3600 * 1000);  // never more than the full bucket
        for (int i = 0; i < 600; ++i)
            QVERIFY(p.spend());
        QVERIFY(!p.spend());
    }
};

// Runs the slots without a GUI application; the moc include supplies the Q_OBJECT code for this
// .cpp-declared class.
QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
