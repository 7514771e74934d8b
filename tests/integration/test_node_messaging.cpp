// Texts between real nodes on loopback: acknowledgements, repeated deliveries, the
// checks on incoming texts, recall, the outbox, the control-message budget, and that a
// text is acknowledged only once it is on disk.

#include "app_log.h"
#include "node_fixture.h"
#include "protocol.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

// Milliseconds in an hour: 3,600,000. The recall rows and the timestamps built from them use it.
constexpr qint64 hour = 3600 * 1000;
// Milliseconds in a day: 24 × 3,600,000 = 86,400,000. A future timestamp is one day ahead, and the
// outbox test jumps eight days to pass the seven-day limit.
constexpr qint64 day = 24 * hour;

// Builds a raw "msg" message by hand. The timestamp is taken as a Json rather than a number, so a
// test can send a string where an integer is expected and watch how the receiver handles it.
Json textMessage(const QString& id, const Json& ts, const QString& text) {
    Json m;
    m["t"] = "msg";
    m["id"] = ustr(id);
    m["ts"] = ts;
    m["text"] = ustr(text);
    return m;
}

// Sends straight over the secure channel and skips the node's own send path. The receiver's checks
// on incoming texts, acks and the control budget then see exactly what the test built.
void sendRaw(const std::shared_ptr<SecureChannel>& channel, const Json& message) {
    run(channel->sendJson(message));
}

// If the file cannot be opened, the result is an empty array. A file that was never written
// therefore counts as not holding the item.
QByteArray fileContent(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Whether the item is in the conversation's files on disk (snapshot or journal).
bool onDisk(ChatNode& node, const QString& conversationId, const QString& itemId) {
    // The item id is searched as raw UTF-8 bytes in both the journal and the snapshot. This finds
    // it whichever file currently holds it, without parsing either format.
    const QByteArray needle = itemId.toUtf8();
    return fileContent(node.store->journalFile(conversationId)).contains(needle) ||
           fileContent(node.store->snapshotFile(conversationId)).contains(needle);
}

}  // namespace

// Each slot builds its own NodeFixture, so nodes, clock and profile folders are fresh for every
// test and every data row.
class TestNodeMessaging : public QObject {
    Q_OBJECT

private slots:
    // Checks the order on the receiving side: the item must be written before the "ack" goes out.
    // By the time the sender sees "delivered", the text must already be in B's files.
    void textIsAcknowledgedOnlyOnceOnDisk() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        QSignalSpy incoming(&b, &ChatNode::incoming);
        bool deliveredSeen = false;
        bool storedWhenAcked = false;
        QString itemId;
        // The handler runs on every change of A's items. On the first change that makes an item
        // delivered, it takes one snapshot of B's disk at that exact moment.
        QObject::connect(&a, &ChatNode::itemChanged,
                         [&](const QString& conversationId, const QString& changedId) {
                             const ChatItem* item = a.find(conversationId, changedId);
                             // After the first delivered change, later item changes return early,
                             // so they cannot overwrite the recorded result.
                             if (deliveredSeen || !item || item->status != MessageStatus::delivered)
                                 return;
                             deliveredSeen = true;
                             storedWhenAcked = onDisk(b, a.id(), changedId);
                         });

        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("Chào bạn")));
        itemId = sent.id;
        // The two nodes are connected directly, so the send finishes as "sent" at once rather than
        // "pending".
        QCOMPARE_STATUS(sent.status, MessageStatus::sent);
        QVERIFY(spinUntil([&] { return deliveredSeen; }));
        QVERIFY2(storedWhenAcked, "the ack arrived before the receiver wrote the item");

        const QList<ChatItem> received = b.messages(a.id());
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].id, itemId);
        QCOMPARE(received[0].text, QStringLiteral("Chào bạn"));
        QVERIFY(!received[0].out);
        QCOMPARE_STATUS(received[0].status, MessageStatus::delivered);
        QCOMPARE(b.unread(a.id()), 1);
        QCOMPARE(incoming.size(), 1);

        // Read and unread marks.
        b.markUnread(a.id());
        // Marking a conversation unread that already has one unread text leaves the count at 1.
        QCOMPARE(b.unread(a.id()), 1);
        // With the count forced to 3, markUnread keeps 3. Marking unread never lowers a larger
        // count.
        b.unreadCounts[a.id()] = 3;
        b.markUnread(a.id());
        QCOMPARE(b.unread(a.id()), 3);
        b.markRead(a.id());
        QCOMPARE(b.unread(a.id()), 0);
        QCOMPARE(b.totalUnread(), 0);
    }

    void noAckWhileTheReceiverCannotWrite() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        // The receiver's conversation folder becomes a plain file: every write fails.
        const QString chats = QFileInfo(b.store->journalFile(a.id())).absolutePath();
        // Deleting the conversation folder and creating a plain file at its path makes every later
        // write under it fail.
        QVERIFY(QDir(chats).removeRecursively());
        QFile blocker(chats);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        // Counts the matching warning lines before sending. Any growth afterwards comes from this
        // text's failed write.
        const int warnings = logLinesWith(QStringLiteral("Chưa xác nhận tin đã nhận"));
        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("một")));
        QVERIFY(spinUntil(
            [&] { return logLinesWith(QStringLiteral("Chưa xác nhận tin đã nhận")) > warnings; }));
        // A short wait so that any "ack" sent despite the failure would already have reached A.
        QTest::qWait(50);
        QCOMPARE_STATUS(a.find(b.id(), sent.id)->status, MessageStatus::sent);
        // B holds the text in memory even though it could not be stored. The retry must still be
        // acknowledged without filing a second copy.
        QVERIFY(b.find(a.id(), sent.id));

        // Once the disk works again the sender's repetition is stored and acknowledged.
        QVERIFY(QFile::remove(chats));
        // The folder is restored. flushOutbox then resends the item that is still "sent", and this
        // time B writes it and acknowledges it.
        QVERIFY(QDir().mkpath(chats));
        run(a.flushOutbox(b.id(), NodeFixture::channel(a, b)));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), sent.id)->status == MessageStatus::delivered; }));
        QVERIFY(onDisk(b, a.id(), sent.id));
        QCOMPARE(b.messages(a.id()).size(), 1);
    }

    void repeatedDeliveryIsStoredOnceAndAcknowledgedAgain() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("hai lần")));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), sent.id)->status == MessageStatus::delivered; }));

        // As if the first "ack" had been lost: the outbox sends the text again.
        ChatItem* mine = a.find(b.id(), sent.id);
        // Setting the status back to "sent" mimics a lost "ack". An item in that state counts as
        // needing to be sent, so the outbox flush delivers the same id a second time.
        mine->status = MessageStatus::sent;
        QVERIFY(a.needsSending(*mine));
        run(a.flushOutbox(b.id(), NodeFixture::channel(a, b)));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), sent.id)->status == MessageStatus::delivered; }));
        QCOMPARE(b.messages(a.id()).size(), 1);
        // The second delivery adds neither a copy nor an unread count, but it is acknowledged
        // again.
        QCOMPARE(b.unread(a.id()), 1);
    }

    void ackOvertakingTheLocalStatusStillDelivers() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        const ChatItem item = textItem(b.id(), f.clock.nowMs(), QStringLiteral("nhanh"), true,
                                       MessageStatus::pending);
        a.addItem(item);
        Json ack;
        ack["t"] = "ack";
        ack["id"] = ustr(item.id);
        // B sends the "ack" over its own channel before A has sent the text at all. This models an
        // acknowledgement that arrives ahead of the local status update.
        sendRaw(NodeFixture::channel(b, a), ack);
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), item.id)->status == MessageStatus::delivered; }));

        // The send that finishes afterwards leaves it delivered.
        QVERIFY(run(a.sendTextItem(NodeFixture::channel(a, b), item)));
        // The send that finishes later must not pull the status back from "delivered" to "sent".
        QCOMPARE_STATUS(a.find(b.id(), item.id)->status, MessageStatus::delivered);
        QVERIFY(!a.needsSending(*a.find(b.id(), item.id)));
    }

    void incomingTextChecks_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("tsKind");  // 0 past, 1 future, 2 not an integer
        QTest::addColumn<bool>("stored");

        // A lower-case UUID. The upper-case row below shows the receiver accepts only this form.
        const QString id = QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
        QTest::newRow("plain") << id << "xin chào" << 0 << true;
        QTest::newRow("upper-case id") << id.toUpper() << "x" << 0 << false;
        QTest::newRow("not a uuid") << QStringLiteral("abc") << "x" << 0 << false;
        // The text limit is counted in UTF-16 units: 8,192 'a' characters are stored, and 8,193
        // are dropped.
        QTest::newRow("8192 units") << id << QString(8192, QLatin1Char('a')) << 0 << true;
        QTest::newRow("8193 units") << id << QString(8193, QLatin1Char('a')) << 0 << false;
        // A future or non-integer time does not reject the text. The receiver stores it with its
        // own current time instead.
        QTest::newRow("time in the future") << id << "x" << 1 << true;
        QTest::newRow("time not an integer") << id << "x" << 2 << true;
    }

    void incomingTextChecks() {
        QFETCH(QString, id);
        QFETCH(QString, text);
        QFETCH(int, tsKind);
        QFETCH(bool, stored);

        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const qint64 now = f.clock.nowMs();
        // tsKind 0 gives now minus one hour, 1 gives now plus one day, and 2 gives the string
        // "yesterday".
        const Json ts = tsKind == 0   ? Json(now - hour)
                        : tsKind == 1 ? Json(now + day)
                                      : Json("yesterday");

        const std::shared_ptr<SecureChannel> channel = NodeFixture::channel(a, b);
        sendRaw(channel, textMessage(id, ts, text));
        // Messages of one channel are handled in order: once this one is stored, the one
        // before it has been handled.
        const QString follow = newUuid();
        // A valid follow-up text on the same channel. Once it is found, B has handled the row's
        // text, whether it stored it or dropped it.
        sendRaw(channel, textMessage(follow, now, QStringLiteral("sau")));
        QVERIFY(spinUntil([&] { return b.find(a.id(), follow) != nullptr; }));

        const ChatItem* item = b.find(a.id(), id);
        QCOMPARE(item != nullptr, stored);
        if (item) {
            QCOMPARE(item->text, text);
            // The fixture's clock does not move during the test. A replaced time is therefore
            // exactly `now`: for example, now + 86,400,000 is stored as now.
            QCOMPARE(item->ts, tsKind == 0 ? now - hour : now);
        }
    }

    void recallWithinADay_data() {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("recalled");
        // The fake clock is advanced by these ages after delivery. 23 hours falls inside the
        // one-day recall window; 25 hours falls outside it.
        QTest::newRow("23 hours") << 23 * hour << true;
        QTest::newRow("25 hours") << 25 * hour << false;
    }

    void recallWithinADay() {
        QFETCH(qint64, age);
        QFETCH(bool, recalled);

        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("nhầm rồi")));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), sent.id)->status == MessageStatus::delivered; }));

        f.clock.advanceMs(age);
        run(a.recall(b.id(), sent.id));

        if (recalled) {
            QVERIFY(spinUntil([&] { return b.find(a.id(), sent.id)->recalled; }));
            const ChatItem* theirs = b.find(a.id(), sent.id);
            QVERIFY(!theirs->text);
            QVERIFY(a.find(b.id(), sent.id)->recalled);
            QVERIFY(a.wasRecalled(b.id(), sent.id));
            // The hidden marker is confirmed by the peer and never shown.
            const QList<ChatItem>& all = a.store->chat(b.id());
            // A recall adds a hidden system marker after the original. The raw chat therefore
            // holds two items while the visible list holds one.
            QCOMPARE(all.size(), 2);
            const ChatItem marker = all.last();
            QVERIFY(marker.isHiddenMarker());
            QVERIFY(spinUntil(
                [&] { return a.find(b.id(), marker.id)->status == MessageStatus::delivered; }));
            QCOMPARE(a.messages(b.id()).size(), 1);
            // lastItem skips the hidden marker and still reports the recalled text.
            QCOMPARE(a.lastItem(b.id())->id, sent.id);
            // Once the peer confirms the marker, nothing remains in the outbox for B.
            QVERIFY(!a.hasOutbox(b.id()));
        } else {
            QVERIFY(!a.find(b.id(), sent.id)->recalled);
            // A refused recall adds no marker, so the raw chat keeps only the original item.
            QCOMPARE(a.store->chat(b.id()).size(), 1);
            QVERIFY(!a.wasRecalled(b.id(), sent.id));
            QCOMPARE(b.find(a.id(), sent.id)->text, QStringLiteral("nhầm rồi"));
        }
    }

    void recallOfAnUnknownItemIsAnsweredAndLeavesNoTrace() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        // A marker on the sender's side, for an item the receiver never got.
        ChatItem marker;
        marker.id = newUuid();
        marker.peer = b.id();
        marker.out = true;
        marker.ts = f.clock.nowMs();
        // The marker names an id that B never received. B still answers with an "ack" but records
        // nothing.
        marker.text = QStringLiteral("recall:") + newUuid();
        marker.status = MessageStatus::pending;
        marker.system = true;
        a.addItem(marker);
        run(a.flushOutbox(b.id(), NodeFixture::channel(a, b)));
        QVERIFY(spinUntil(
            [&] { return a.find(b.id(), marker.id)->status == MessageStatus::delivered; }));
        // B may never have opened a conversation with A, so both "no chat" and "empty chat" pass.
        QVERIFY(!b.store->chats.contains(a.id()) || b.store->chat(a.id()).isEmpty());
    }

    void outboxWaitsForAConnectionAndAWeek() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        a.addContact(b.id(), QStringLiteral("Bình"));

        // No address known and no relay: the texts wait in the outbox.
        const ChatItem old = run(a.sendText(b.id(), QStringLiteral("cũ")));
        QCOMPARE_STATUS(old.status, MessageStatus::pending);
        // Jumping eight days puts the first text past the seven-day outbox limit before the second
        // one is written.
        f.clock.advanceMs(8 * day);
        const ChatItem fresh = run(a.sendText(b.id(), QStringLiteral("mới")));
        QCOMPARE_STATUS(fresh.status, MessageStatus::pending);
        // The old text stays "pending", but the outbox will not send it. Only the fresh text keeps
        // the outbox non-empty.
        QVERIFY(!a.needsSending(*a.find(b.id(), old.id)));
        QVERIFY(a.hasOutbox(b.id()));

        // The connection flushes the outbox: only the text younger than 7 days goes.
        NodeFixture::connect(a, b);
        QVERIFY(spinUntil(
            [&] { return a.find(b.id(), fresh.id)->status == MessageStatus::delivered; }));
        QVERIFY(b.find(a.id(), fresh.id));
        QVERIFY(!b.find(a.id(), old.id));
        // The expired text is not marked failed; it just stays "pending" and unsent.
        QCOMPARE_STATUS(a.find(b.id(), old.id)->status, MessageStatus::pending);
        QVERIFY(!a.hasOutbox(b.id()));
    }

    void retryBringsBackAFailedText() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        const ChatItem item = textItem(b.id(), f.clock.nowMs(), QStringLiteral("thử lại"), true,
                                       MessageStatus::failed);
        a.addItem(item);
        // A failed item is left out of automatic sending. Only an explicit retry puts it back on
        // the wire.
        QVERIFY(!a.needsSending(*a.find(b.id(), item.id)));

        run(a.retry(b.id(), item.id));
        QVERIFY(
            spinUntil([&] { return a.find(b.id(), item.id)->status == MessageStatus::delivered; }));
        QVERIFY(b.find(a.id(), item.id));
    }

    void controlBudgetDropsThe601stButNotChunks() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const std::shared_ptr<SecureChannel> channel = NodeFixture::channel(a, b);
        const QString warning = QStringLiteral("Bỏ bớt tin điều khiển từ ") + a.fingerprint() +
                                QStringLiteral(": quá nhiều");
        const int before = logLinesWith(warning);

        Json ping;
        ping["t"] = "ping";
        // 599 pings plus the text sent below make 600 control messages in the same second. This is
        // the largest count accepted without a warning.
        for (int i = 0; i < 599; ++i)
            startDetached(channel->sendJson(ping), {});
        const QString fileId = newUuid();
        const QByteArray data(100, 'x');
        // Fifty file chunks are sent as well. The test expects no warning after them, which shows
        // chunks are not counted against the control budget.
        for (int i = 0; i < 50; ++i)
            startDetached(channel->sendChunk(fileId, data), {});
        const QString last = newUuid();
        sendRaw(channel, textMessage(last, f.clock.nowMs(), QStringLiteral("600")));
        QVERIFY(spinUntil([&] { return b.find(a.id(), last) != nullptr; }));
        QCOMPARE(logLinesWith(warning), before);

        const QString over = newUuid();
        // The 601st control message is dropped and logged, yet the connection stays up. A bursting
        // peer loses messages but is not cut off.
        sendRaw(channel, textMessage(over, f.clock.nowMs(), QStringLiteral("601")));
        QVERIFY(spinUntil([&] { return logLinesWith(warning) > before; }));
        QVERIFY(!b.find(a.id(), over));
        QVERIFY(NodeFixture::connected(b, a));

        // One second later ten more are allowed.
        f.clock.advanceMs(1000);
        // The same id is resent after the clock moves on. If it arrives, the dropped copy had not
        // been stored.
        sendRaw(channel, textMessage(over, f.clock.nowMs(), QStringLiteral("601")));
        QVERIFY(spinUntil([&] { return b.find(a.id(), over) != nullptr; }));
    }

    void deleteLocallyTouchesOnlyThisSide() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const ChatItem sent = run(a.sendText(b.id(), QStringLiteral("xoá")));
        QVERIFY(spinUntil([&] { return b.find(a.id(), sent.id) != nullptr; }));

        QSignalSpy removed(&a, &ChatNode::itemRemoved);
        // Deleting removes the item from A's memory and emits one itemRemoved, while B's copy
        // stays.
        run(a.deleteLocally(b.id(), sent.id));
        QVERIFY(!a.find(b.id(), sent.id));
        QCOMPARE(removed.size(), 1);
        QVERIFY(b.find(a.id(), sent.id));
        // Flushing first makes the rewritten files reflect the deletion, so the disk check covers
        // both the journal and the snapshot.
        run(a.store->flush());
        QVERIFY(!onDisk(a, b.id(), sent.id));
    }
};

// Runs every private slot under a QCoreApplication, without a GUI. The nodes' sockets and timers
// rely on its event loop.
QTEST_GUILESS_MAIN(TestNodeMessaging)
#include "test_node_messaging.moc"
