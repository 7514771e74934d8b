// The desktop program's view-models over real nodes on loopback: the conversation list's
// order, filter and message hits; the message list's rows, day labels and paging; and the
// file cards of a real transfer.

#include "contacts_model.h"
#include "conversation_list_model.h"
#include "message_list_model.h"
#include "node_fixture.h"
#include "search_hits_model.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;
using namespace velorin::ui;

namespace {

// Collects one role's value for every row, in model order, so a test can compare a whole ordering
// at once.
QStringList ids(const QAbstractItemModel& model, int role) {
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
        out << model.index(i, 0).data(role).toString();
    return out;
}

// Looks a role up by its QML name through roleNames(), so tests need no numeric role values. For
// an unknown name, key() returns 0, which is Qt::DisplayRole.
QVariant roleOf(const QAbstractItemModel& model, int row, const QByteArray& name) {
    const QHash<int, QByteArray> roles = model.roleNames();
    return model.index(row, 0).data(roles.key(name));
}

}  // namespace

class AppModelsTest : public QObject {
    Q_OBJECT

private slots:
    void conversationListOrderFilterAndHits() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& an = f.add(QStringLiteral("an"));
        ChatNode& binh = f.add(QStringLiteral("binh"));
        run(an.rename(QStringLiteral("Nguyễn Văn An")));
        run(binh.rename(QStringLiteral("Trần Bình")));
        NodeFixture::connect(me, an);
        NodeFixture::connect(me, binh);
        ConversationListModel list(&me);
        // The tester checks each insert, removal and reset that the model signals against Qt's
        // model rules and fails the test on any violation.
        QAbstractItemModelTester tester(&list,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        SearchHitsModel hits(&me);

        run(binh.sendText(me.id(), QStringLiteral("Chào anh, họp lúc mấy giờ?")));
        QVERIFY(spinUntil([&] { return me.messages(binh.id()).size() == 1; }));
        // The test clock moves on one second, so the second message is strictly newer and the
        // order checked below does not hinge on equal timestamps.
        f.clock.advanceMs(1000);
        run(an.sendText(me.id(), QStringLiteral("Báo cáo đã xong")));
        QVERIFY(spinUntil([&] { return me.messages(an.id()).size() == 1; }));
        // refresh() is called after the messages have arrived, so the rows reflect them before
        // they are read.
        list.refresh();
        // Latest activity first.
        QCOMPARE(ids(list, ConversationListModel::IdRole), (QStringList{an.id(), binh.id()}));
        QCOMPARE(roleOf(list, 0, "subtitle").toString(), QStringLiteral("Báo cáo đã xong"));
        // The newest conversation's one message has not been opened, which gives an unread count
        // of 1.
        QCOMPARE(roleOf(list, 0, "unread").toInt(), 1);
        // Pinned first.
        run(me.setPinned(binh.id(), true));
        list.refresh();
        QCOMPARE(ids(list, ConversationListModel::IdRole), (QStringList{binh.id(), an.id()}));
        QVERIFY(roleOf(list, 0, "pinned").toBool());

        // Folded filter: "an" without marks finds "Nguyễn Văn An" and "Trần Bình" (trần).
        list.setQuery(QStringLiteral("van"));
        QCOMPARE(ids(list, ConversationListModel::IdRole), QStringList{an.id()});
        list.setQuery(QStringLiteral("BÌNH"));
        QCOMPARE(ids(list, ConversationListModel::IdRole), QStringList{binh.id()});

        // One letter filters the list but finds no messages; two find them.
        hits.setQuery(QStringLiteral("h"));
        QCOMPARE(hits.count(), 0);
        hits.setQuery(QStringLiteral("hop"));
        QCOMPARE(hits.count(), 1);
        // A message hit's body is the sender's display name, a colon and the message text.
        QCOMPARE(roleOf(hits, 0, "body").toString(),
                 QStringLiteral("Trần Bình: Chào anh, họp lúc mấy giờ?"));
        // searchesRun counts the searches actually executed, which lets the test tell a reused
        // answer from a fresh one.
        const int runs = hits.searchesRun();
        // The same query without new messages reuses the hits.
        hits.refresh();
        QCOMPARE(hits.searchesRun(), runs);
        // A new message changes the stored count: the search runs again.
        run(an.sendText(me.id(), QStringLiteral("Họp xong chưa?")));
        QVERIFY(spinUntil([&] { return me.messages(an.id()).size() == 2; }));
        hits.refresh();
        QCOMPARE(hits.searchesRun(), runs + 1);
        // The query without marks now matches both messages that contain the marked word: the
        // earlier one and the new one.
        QCOMPARE(hits.count(), 2);
    }

    void contactsOnlineFirst() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& zed = f.add(QStringLiteral("zed"));
        run(zed.rename(QStringLiteral("Zed")));
        // This contact is added by id only and never connected. The id is 40 characters, made by
        // repeating one pair.
        me.addContact(QStringLiteral("ab").repeated(20), QStringLiteral("Anh Ba"));
        NodeFixture::connect(me, zed);
        ContactsModel people(&me);
        QAbstractItemModelTester tester(&people,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Online contacts sort first: the connected node is row 0, the never-met contact is row 1,
        // and onlineCount counts only the connected one.
        QCOMPARE(people.count(), 2);
        QCOMPARE(roleOf(people, 0, "name").toString(), QStringLiteral("Zed"));
        QCOMPARE(roleOf(people, 0, "status").toString(), QStringLiteral("Đang kết nối trực tiếp"));
        QCOMPARE(roleOf(people, 1, "status").toString(), QStringLiteral("Chưa gặp lần nào"));
        QCOMPARE(people.onlineCount(), 1);
        // Only the never-met contact's name contains the query, so one row remains.
        people.setQuery(QStringLiteral("anh"));
        QCOMPARE(people.count(), 1);
    }

    void messageRunsDaysAndPaging() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        const QString peer = QStringLiteral("cd").repeated(20);
        me.addContact(peer, QStringLiteral("Chi"));
        // Yesterday 23:59, today 00:01 and 00:03 (one run), and a notice.
        const QDateTime midnight(QDate::currentDate(), QTime(0, 0));
        // Puts an incoming, delivered item straight into the node's store without any network
        // traffic. Passing system as true makes the item a notice.
        const auto add = [&](qint64 ts, const QString& text, bool system = false) {
            ChatItem item = textItem(peer, ts, text);
            item.out = false;
            item.system = system;
            item.status = MessageStatus::delivered;
            me.addItem(item);
        };
        // One minute before midnight, so this item falls on the previous day.
        add(midnight.toMSecsSinceEpoch() - 60'000, QStringLiteral("khuya rồi"));
        add(midnight.toMSecsSinceEpoch() + 60'000, QStringLiteral("một"));
        add(midnight.toMSecsSinceEpoch() + 180'000, QStringLiteral("hai"));
        add(midnight.toMSecsSinceEpoch() + 240'000, QStringLiteral("Cuộc gọi thoại · 2 phút"),
            true);
        MessageListModel model(&me);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setConversationId(peer);
        // Newest first: notice, "hai", "một", day (today), "khuya rồi", day (yesterday).
        QCOMPARE(model.rowCount(), 6);
        QCOMPARE(roleOf(model, 0, "kind").toString(), QStringLiteral("notice"));
        QCOMPARE(roleOf(model, 1, "text").toString(), QStringLiteral("hai"));
        // The messages at 00:01 and 00:03 form one run. In newest-first order the later one is row
        // 1 and carries lastOfRun, while row 2 carries firstOfRun.
        QVERIFY(!roleOf(model, 1, "firstOfRun").toBool() && roleOf(model, 1, "lastOfRun").toBool());
        QVERIFY(roleOf(model, 2, "firstOfRun").toBool() && !roleOf(model, 2, "lastOfRun").toBool());
        QCOMPARE(roleOf(model, 3, "kind").toString(), QStringLiteral("day"));
        QCOMPARE(roleOf(model, 3, "dayLabel").toString(), QStringLiteral("Hôm nay"));
        QCOMPARE(roleOf(model, 5, "dayLabel").toString(), QStringLiteral("Hôm qua"));

        // 1000 items: the newest 300 first, then 600 with 400 hidden.
        const QString many = QStringLiteral("ef").repeated(20);
        me.addContact(many, QStringLiteral("Em"));
        const qint64 start = midnight.toMSecsSinceEpoch() + 3600'000;
        for (int i = 0; i < 1000; ++i) {
            ChatItem item = textItem(many, start + i * 1000, QString::number(i));
            item.status = MessageStatus::delivered;
            me.addItem(item);
        }
        model.setConversationId(many);
        // 300 of the 1000 items are laid out first, which leaves 700 hidden.
        QCOMPARE(model.hidden(), 700);
        QCOMPARE(model.rowCount(), 301);  // one day row
        QCOMPARE(roleOf(model, 0, "text").toString(), QStringLiteral("999"));
        // showMore() lays out another 300: 600 are shown, 400 stay hidden, and the rows grow to
        // 601 with the single day row.
        model.showMore();
        QCOMPARE(model.shown(), 600);
        QCOMPARE(model.hidden(), 400);
        QCOMPARE(model.rowCount(), 601);
        // A new message while older ones are hidden keeps the laid-out rows.
        ChatItem late = textItem(many, start + 1000 * 1000, QStringLiteral("mới"));
        me.addItem(late);
        model.refresh();
        QCOMPARE(model.hidden(), 400);
        // The new item is the newest, so it becomes row 0. Hidden stays at 400 out of 1001 items,
        // so the shown count grew by one instead of pushing an older item out.
        QCOMPARE(roleOf(model, 0, "text").toString(), QStringLiteral("mới"));
    }

    void fileCardsOfARealTransfer() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& sender = f.add(QStringLiteral("sender"));
        NodeFixture::connect(me, sender);
        const QString path = f.dir.filePath(QStringLiteral("report.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 70,000 bytes of filler give the transfer real content to move.
        file.write(QByteArray(70'000, 'x'));
        file.close();
        const ChatItem offer = run(sender.sendFile(me.id(), path));
        // Waits until the offer is in the receiving node's store before the model is built on it.
        QVERIFY(spinUntil([&] { return me.find(sender.id(), offer.id) != nullptr; }));
        MessageListModel model(&me);
        model.setConversationId(sender.id());
        // The offer is the conversation's only item. Newest first, it is row 0 and its day row
        // follows it.
        const int row = 0;
        QCOMPARE(roleOf(model, row, "extension").toString(), QStringLiteral("PDF"));
        QCOMPARE(roleOf(model, row, "fileStatus").toString(), QStringLiteral("Đang chờ bạn nhận"));
        QCOMPARE(roleOf(model, row, "fileButtons").toStringList(),
                 (QStringList{"decline", "accept"}));
        QVERIFY(run(me.acceptFile(sender.id(), offer.id)));
        QVERIFY(spinUntil([&] {
            const ChatItem* item = me.find(sender.id(), offer.id);
            // The file's state has to reach done on the receiving side before the card is read
            // again.
            return item && item->file->state == FileState::done;
        }));
        model.refresh();
        QCOMPARE(roleOf(model, row, "fileStatus").toString(), QStringLiteral("Đã lưu vào máy"));
        QCOMPARE(roleOf(model, row, "fileButtons").toStringList(), (QStringList{"reveal", "open"}));
        // The sender's side.
        MessageListModel theirs(&sender);
        theirs.setConversationId(me.id());
        // The sender's status can lag behind the receiver's, so the model is refreshed on each
        // poll until the sent status shows.
        QVERIFY(spinUntil([&] {
            theirs.refresh();
            return roleOf(theirs, 0, "fileStatus").toString() == QStringLiteral("Đã gửi");
        }));
        // A finished outgoing file in a person chat offers no buttons.
        QVERIFY(roleOf(theirs, 0, "fileButtons").toStringList().isEmpty());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppModelsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_models.moc"
