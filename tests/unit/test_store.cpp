// The chat store: loading, the snapshot + journal scheme, damaged and unreadable files,
// unsafe ids, relay queues, write failures and the storage error.

#include "app_log.h"
#include "file_io.h"
#include "groups.h"
#include "settings.h"
#include "store.h"
#include "test_files.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

using namespace velorin;
using velorin::testing::readFile;
using velorin::testing::run;

namespace {

// A peer id here is 40 lower-case hex characters; unsafeIdsAreNeverFileNames shows that 39
// characters or upper case are rejected.
const QString peerA = QString(40, QLatin1Char('a'));
const QString peerB = QString(40, QLatin1Char('b'));
// A lower-case dashed UUID; a group conversation's id is "g_" followed by it.
const QString groupId = QStringLiteral("123e4567-e89b-42d3-a456-426614174000");
// The text expected from storageError, and in the log, once writes keep failing.
const QString diskFull =
    QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

// An outgoing item with status sent and text "hi" by default; conversation is stored as the item's
// peer.
ChatItem makeItem(const QString& conversation, const QString& id, qint64 ts,
                  const QString& text = QStringLiteral("hi")) {
    ChatItem item;
    item.id = id;
    item.peer = conversation;
    item.out = true;
    item.ts = ts;
    item.text = text;
    item.status = MessageStatus::sent;
    return item;
}

// One journal record: the item's compact JSON followed by '\n'. Tests compare it with chopped(1),
// because journalLines drops the newline.
QByteArray line(const ChatItem& item) {
    return QByteArray::fromStdString(item.toJson().dump()) + '\n';
}

void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Splits on '\n' and drops empty pieces, so a trailing newline adds no line; a '\r' would stay
// inside its line.
QList<QByteArray> journalLines(const QString& path) {
    QList<QByteArray> out;
    for (const QByteArray& l : readFile(path).split('\n'))
        if (!l.isEmpty())
            out.append(l);
    return out;
}

QStringList idsOf(const QList<ChatItem>& list) {
    QStringList ids;
    for (const ChatItem& item : list)
        ids.append(item.id);
    return ids;
}

// Reads a snapshot as a JSON array and returns its ids in file order; it throws if the file is not
// valid JSON or an element has no text id.
QStringList snapshotIds(const QString& path) {
    QStringList ids;
    for (const Json& j : Json::parse(readFile(path).toStdString()))
        ids.append(qstr(j.at("id").get<std::string>()));
    return ids;
}

// Regular files only, sorted by name, so listings taken before and after a flush can be compared
// directly.
QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

// Searches the recent log lines for one ending in " WARN " followed by the whole message, so the
// message has to match up to the line's end.
bool logHas(const QString& message) {
    const QStringList lines = AppLog::recent();
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) {
        return l.endsWith(QStringLiteral(" WARN ") + message);
    });
}

// Builds a signed-envelope form of a one-member group at version 1; the sig and pub fields are
// fixed texts, and Group::parse accepts the result in everythingSurvivesAReload.
Envelope groupEnvelope(const QString& id, const QString& name) {
    Json body = {{"id", ustr(id)},
                 {"name", ustr(name)},
                 {"creator", ustr(peerA)},
                 {"members", Json::array({Json{{"id", ustr(peerA)}, {"name", "An"}}})},
                 {"version", 1},
                 {"by", ustr(peerA)},
                 {"ts", 1700000000000}};
    return Envelope{qstr(body.dump()), QStringLiteral("c2ln"), QStringLiteral("cHVi")};
}

}  // namespace

// Each test runs against a fresh temporary folder made in init and deleted in cleanup, so files
// from one test or row never reach the next.
class TestStore : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    // The store's root: chats/ holds per-conversation <id>.json snapshots and <id>.log journals,
    // relay/ holds <id>.json queues, and contacts, groups, removed and settings files sit at the
    // top level.
    QString dir;

    // Constructs a store on dir and waits for load; calling it again reopens the same folder,
    // which is how tests check what reached disk.
    std::unique_ptr<ChatStore> openStore() {
        auto store = std::make_unique<ChatStore>(dir);
        run(store->load());
        return store;
    }

private slots:
    void init() {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        dir = tmp->path();
    }

    void cleanup() { tmp.reset(); }

    // Every kind of data is changed and marked dirty, then flushed once. A mark sets
    // flushScheduled and the flush clears it. After reopening, the contacts come back in insertion
    // order, peerB before peerA, not sorted by key.
    void everythingSurvivesAReload() {
        auto store = openStore();
        store->contacts.insert(
            peerB, Contact{peerB, "Bình", 1700000000000, std::nullopt, std::nullopt, true});
        store->contacts.insert(peerA,
                               Contact{peerA, "An", std::nullopt, "bWJveA==", "hash", false});
        store->groups.insert(
            groupId, std::make_shared<const Group>(Group::parse(groupEnvelope(groupId, "Tổ"))));
        store->removed.insert(peerB);
        store->relayQueues.insert(peerB, {Json{{"t", "relay-put"}, {"n", 1}}});
        const ChatItem first = makeItem(peerA, "m1", 100);
        store->chat(peerA).append(first);
        store->markItemDirty(peerA, first);
        const QString groupChat = QStringLiteral("g_") + groupId;
        ChatItem groupItem = makeItem(groupChat, "g1", 50);
        groupItem.author = peerA;
        store->chat(groupChat).append(groupItem);
        store->markChatDirty(groupChat);
        store->markContactsDirty();
        store->markGroupsDirty();
        store->markRemovedDirty();
        store->markRelayDirty(peerB);
        QVERIFY(store->flushScheduled());
        run(store->flush());
        QVERIFY(!store->flushScheduled());
        QVERIFY(!QFile::exists(store->snapshotFile(peerA)));  // one new item: a journal line only
        QCOMPARE(journalLines(store->journalFile(peerA)).size(), 1);

        auto again = openStore();
        QCOMPARE(again->contacts.keys(), (QList<QString>{peerB, peerA}));
        QCOMPARE(again->contacts.value(peerA), store->contacts.value(peerA));
        QCOMPARE(again->contacts.value(peerB), store->contacts.value(peerB));
        QCOMPARE(again->groups.keys(), QList<QString>{groupId});
        QCOMPARE(again->groups.value(groupId)->name, QStringLiteral("Tổ"));
        QCOMPARE(again->removed.values(), QList<QString>{peerB});
        QCOMPARE(again->relayQueues.value(peerB), store->relayQueues.value(peerB));
        QCOMPARE(again->chat(peerA), QList<ChatItem>{first});
        QCOMPARE(again->chat(groupChat), QList<ChatItem>{groupItem});
        QCOMPARE(again->journalCount(peerA), 1);
        // A successful flush leaves no .tmp file in the chats folder.
        QCOMPARE(filesIn(dir + "/chats").filter(".tmp").size(), 0);
    }

    // With 500 journal lines already on disk, 12 more (512 in all) are still appended, while 13
    // (513) make the flush write a full snapshot and remove the journal.
    void journalOrSnapshotByLineCount_data() {
        QTest::addColumn<int>("fresh");
        QTest::addColumn<bool>("snapshot");
        QTest::newRow("500 + 12 are appended") << 12 << false;
        QTest::newRow("500 + 13 rewrite the snapshot") << 13 << true;
    }

    void journalOrSnapshotByLineCount() {
        QFETCH(int, fresh);
        QFETCH(bool, snapshot);
        QByteArray journal;
        // The history exists only as a journal, with no snapshot file.
        for (int i = 0; i < 500; ++i)
            journal += line(makeItem(peerA, QStringLiteral("old%1").arg(i), i));
        writeFile(dir + "/chats/" + peerA + ".log", journal);

        auto store = openStore();
        QCOMPARE(store->journalCount(peerA), 500);
        for (int i = 0; i < fresh; ++i) {
            const ChatItem item = makeItem(peerA, QStringLiteral("new%1").arg(i), 1000 + i);
            store->chat(peerA).append(item);
            store->markItemDirty(peerA, item);
        }
        run(store->flush());

        if (snapshot) {
            QVERIFY(!QFile::exists(store->journalFile(peerA)));
            QCOMPARE(snapshotIds(store->snapshotFile(peerA)), idsOf(store->chat(peerA)));
            QCOMPARE(store->journalCount(peerA), 0);
        } else {
            QVERIFY(!QFile::exists(store->snapshotFile(peerA)));
            QCOMPARE(journalLines(store->journalFile(peerA)).size(), 512);
            QCOMPARE(store->journalCount(peerA), 512);
        }
        // Either way, reopening gives the same items in the same order.
        QCOMPARE(idsOf(openStore()->chat(peerA)), idsOf(store->chat(peerA)));
    }

    // The same item is marked three times before one flush, and only one line is written, holding
    // the item's last state.
    void repeatedChangesCostOneLine() {
        auto store = openStore();
        ChatItem item = makeItem(peerA, "m1", 100);
        store->chat(peerA).append(item);
        store->markItemDirty(peerA, item);
        item.status = MessageStatus::delivered;
        store->markItemDirty(peerA, item);
        item.recalled = true;
        item.text.reset();
        store->markItemDirty(peerA, item);
        run(store->flush());
        QCOMPARE(journalLines(store->journalFile(peerA)), QList<QByteArray>{line(item).chopped(1)});

        // Nothing pending: a flush writes nothing.
        const QByteArray before = readFile(store->journalFile(peerA));
        run(store->flush());
        QCOMPARE(readFile(store->journalFile(peerA)), before);
    }

    void journalReplay() {
        const QList<ChatItem> snapshot{makeItem(peerA, "a", 10), makeItem(peerA, "b", 20),
                                       makeItem(peerA, "c", 30)};
        Json array = Json::array();
        for (const ChatItem& i : snapshot)
            array.push_back(i.toJson());
        writeFile(dir + "/chats/" + peerA + ".json", QByteArray::fromStdString(array.dump()));
        // The journal holds: an edit of b, d at ts 15, a blank CRLF line, e at ts 30 ended by
        // CRLF, a non-JSON line, a JSON array ended by a lone '\r', f at ts 5, a record missing
        // required fields, and a blank line. The expected count of 7 counts the unusable lines but
        // not the blank ones, and f being found shows that a lone '\r' also ends a line.
        const ChatItem changed = makeItem(peerA, "b", 20, "edited");
        const QByteArray journal = line(changed) + line(makeItem(peerA, "d", 15)) + "\r\n" +
                                   line(makeItem(peerA, "e", 30)).chopped(1) + "\r\n" +
                                   "not json\n" + "[1,2]\r" + line(makeItem(peerA, "f", 5)) +
                                   "{\"id\":\"x\"}\n" + "\n";
        writeFile(dir + "/chats/" + peerA + ".log", journal);

        auto store = openStore();
        // Replaced in place, inserted by time, an equal time after the existing item, the
        // oldest first; unusable lines skipped but counted.
        QCOMPARE(idsOf(store->chat(peerA)), (QStringList{"f", "a", "d", "b", "c", "e"}));
        QCOMPARE(store->chat(peerA)[3].text, std::optional<QString>("edited"));
        QCOMPARE(store->journalCount(peerA), 7);
    }

    // Stored items are read without building a document first; the outcome must be exactly
    // that of the record's own reading rules, in a snapshot and in a journal line.
    void storedItemsFollowTheRecordRules_data() {
        QTest::addColumn<QString>("element");
        const QString a = peerA;
        // The required fields with valid values; rows add to this or replace it.
        const QString base =
            QStringLiteral(R"("id":"i1","peer":"%1","out":false,"ts":5,"status":"delivered")")
                .arg(a);
        auto row = [](const char* name, const QString& text) { QTest::newRow(name) << text; };
        row("everything",
            "{" + base +
                R"(,"text":"Xin chào \u00e9\ud83d\ude00","file":{"name":"a.pdf","size":10,"path":"/x/a.pdf","state":"done","sha":"ab"},"author":")" +
                a +
                R"(","env":{"body":"{}","sig":"cw==","pub":"cA=="},"system":true,"recalled":true})");
        row("minimal", "{" + base + "}");
        row("system as text", "{" + base + R"(,"system":"true","recalled":1})");
        row("unknown status",
            QStringLiteral(R"({"id":"i","peer":"p","out":false,"ts":5,"status":"read"})"));
        row("status not text",
            QStringLiteral(R"({"id":"i","peer":"p","out":false,"ts":5,"status":2})"));
        row("missing id", QStringLiteral(R"({"peer":"p","out":false,"ts":5,"status":"sent"})"));
        row("id a number",
            QStringLiteral(R"({"id":1,"peer":"p","out":false,"ts":5,"status":"sent"})"));
        row("out a number",
            QStringLiteral(R"({"id":"i","peer":"p","out":1,"ts":5,"status":"sent"})"));
        row("ts float",
            QStringLiteral(R"({"id":"i","peer":"p","out":true,"ts":5.0,"status":"sent"})"));
        row("ts text",
            QStringLiteral(R"({"id":"i","peer":"p","out":true,"ts":"5","status":"sent"})"));
        row("ts negative",
            QStringLiteral(R"({"id":"i","peer":"p","out":true,"ts":-5,"status":"sent"})"));
        // These rows sit just below and just above the largest timestamp under test and beyond 64
        // bits; the test sets no outcome, only that it must match ChatItem::fromJson.
        row("ts at the limit",
            QStringLiteral(
                R"({"id":"i","peer":"p","out":true,"ts":8640000000000000,"status":"sent"})"));
        row("ts past the limit",
            QStringLiteral(
                R"({"id":"i","peer":"p","out":true,"ts":8640000000000001,"status":"sent"})"));
        row("ts beyond 64 bits",
            QStringLiteral(
                R"({"id":"i","peer":"p","out":true,"ts":18446744073709551615,"status":"sent"})"));
        row("text not text", "{" + base + R"(,"text":5,"author":null})");
        row("file null", "{" + base + R"(,"file":null})");
        row("file text", "{" + base + R"(,"file":"a"})");
        row("file transferring",
            "{" + base + R"(,"file":{"name":"a","size":1000,"path":null,"state":"transferring"}})");
        row("file unknown state", "{" + base + R"(,"file":{"name":"a","size":1,"state":"lost"}})");
        row("file without name", "{" + base + R"(,"file":{"size":1,"state":"done"}})");
        row("file size float", "{" + base + R"(,"file":{"name":"a","size":1.5,"state":"done"}})");
        row("file odd extras",
            "{" + base +
                R"(,"file":{"name":"a","size":1,"path":5,"state":"offered","x":{"y":[1,{"z":2}]},"sha":[1]}})");
        row("env missing sig", "{" + base + R"(,"env":{"body":"b","pub":"p"}})");
        row("env array", "{" + base + R"(,"env":["b"]})");
        // Duplicate keys: whatever the JSON parser and fromJson make of the repeated key, the
        // store's own reader has to reach the same item.
        row("later duplicate wins",
            "{" + base + R"(,"id":"i2","file":{"name":"a","size":1,"state":"done"},"file":null})");
        row("duplicate file objects",
            "{" + base +
                R"(,"file":{"name":"a","size":1,"state":"done","sha":"s"},"file":{"name":"b","size":2,"state":"failed"}})");
        row("unknown nested keys",
            "{" + base + R"(,"extra":[{"id":"x"},[["status"]]],"more":{"text":"no"}})");
        row("not an object", QStringLiteral("[1,2]"));
        row("a text", QStringLiteral(R"("x")"));
    }

    // expected stays empty when fromJson throws. The same element is stored as the only entry of
    // peerA's snapshot and as peerB's only journal line, and both conversations must load to
    // exactly expected.
    void storedItemsFollowTheRecordRules() {
        QFETCH(QString, element);
        const Json parsed = Json::parse(element.toStdString());
        QList<ChatItem> expected;
        try {
            expected.append(ChatItem::fromJson(parsed));
        } catch (const std::exception&) {
        }
        writeFile(dir + "/chats/" + peerA + ".json", "[" + element.toUtf8() + "]");
        writeFile(dir + "/chats/" + peerB + ".log", element.toUtf8() + "\n");
        auto store = openStore();
        QVERIFY(store->chats.value(peerA) == expected);
        QVERIFY(store->chats.value(peerB) == expected);
        // Either the snapshot was moved aside, or it stayed and peerA is listed only when the
        // element gave a usable item.
        QVERIFY(!QFile::exists(dir + "/chats/" + peerA + ".json") ||
                store->chats.contains(peerA) == !expected.isEmpty());
    }

    // The journal ends in a half-written record with no newline; after another item is appended
    // and the store reopened, a and b must both load, so the new record cannot be glued onto the
    // torn one.
    void tornJournalLineDoesNotSwallowTheNext() {
        writeFile(dir + "/chats/" + peerA + ".log",
                  line(makeItem(peerA, "a", 1)) + "{\"id\":\"half");
        auto store = openStore();
        const ChatItem item = makeItem(peerA, "b", 2);
        store->chat(peerA).append(item);
        store->markItemDirty(peerA, item);
        run(store->flush());
        QCOMPARE(idsOf(openStore()->chat(peerA)), (QStringList{"a", "b"}));
    }

    // An empty error means the log shows the JSON parser's own message, so only the text around it
    // is checked.
    void damagedFilesAreMovedAside_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");  // empty: the parser's own text
        QTest::newRow("contacts object")
            << "contacts.json" << QByteArray("{}") << "Expected a JSON array";
        QTest::newRow("groups not json") << "groups.json" << QByteArray("[{") << "";
        QTest::newRow("removed text")
            << "removed.json" << QByteArray("\"x\"") << "Expected a JSON array";
        QTest::newRow("relay queue")
            << "relay/" + peerB + ".json" << QByteArray("{\"a\":1}") << "Expected a JSON array";
        // An invalid UTF-8 byte inside a string counts as damage, just like bad JSON.
        QTest::newRow("bad utf-8") << "contacts.json" << QByteArray("[\"\xff\"]") << "";
    }

    void damagedFilesAreMovedAside() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        // The clock is fixed in milliseconds, and the test expects that value as the .corrupt-
        // suffix of the moved file.
        ManualClock clock(1'750'000'000'123);
        ScopedClock scoped(clock);
        const QString path = dir + "/" + file;
        writeFile(path, content);

        auto store = openStore();
        // Each row damages one file only, and every collection must still load empty.
        QVERIFY(store->contacts.isEmpty() && store->groups.isEmpty() && store->removed.isEmpty());
        QVERIFY(store->relayQueues.isEmpty());
        QVERIFY(!QFile::exists(path));
        // The damaged file is renamed with the suffix and its bytes are kept as they were.
        const QString aside = path + ".corrupt-1750000000123";
        QCOMPARE(readFile(aside), content);
        const QString name = QFileInfo(path).fileName();
        if (!error.isEmpty()) {
            QVERIFY(logHas("Tệp " + name + " bị hỏng (" + error + "); đã giữ lại thành " + name +
                           ".corrupt-1750000000123."));
        } else {
            const QString last = AppLog::recent().constLast();
            QVERIFY2(last.contains(" WARN Tệp " + name + " bị hỏng (") &&
                         last.endsWith("); đã giữ lại thành " + name + ".corrupt-1750000000123."),
                     qPrintable(last));
        }

        // The moved file is never touched again; a new one is written beside it.
        store->markContactsDirty();
        store->markGroupsDirty();
        store->markRemovedDirty();
        store->markRelayDirty(peerB);
        run(store->flush());
        QCOMPARE(readFile(aside), content);
    }

    // The snapshot is truncated JSON, but the journal is intact: its items load in time order (y
    // at 100 before x at 200) and a system notice with id "damaged-" + peer is put first.
    void damagedSnapshotKeepsTheJournal() {
        ManualClock clock(1'750'000'000'000);
        ScopedClock scoped(clock);
        writeFile(dir + "/chats/" + peerA + ".json", "[{\"id\":");
        writeFile(dir + "/chats/" + peerA + ".log",
                  line(makeItem(peerA, "x", 200)) + line(makeItem(peerA, "y", 100)));

        auto store = openStore();
        const QList<ChatItem>& list = store->chat(peerA);
        // The notice comes first even though its ts, the clock's current time, is later than both
        // journal items.
        QCOMPARE(idsOf(list), (QStringList{"damaged-" + peerA, "y", "x"}));
        const ChatItem& notice = list.first();
        QCOMPARE(notice.peer, peerA);
        QVERIFY(notice.system && !notice.out && !notice.recalled);
        QVERIFY(notice.status == MessageStatus::delivered);
        QCOMPARE(notice.ts, 1'750'000'000'000);
        QCOMPARE(notice.text,
                 std::optional<QString>(
                     "Một phần lịch sử trò chuyện trên máy này bị hỏng. Bản hỏng vẫn "
                     "được giữ trong thư mục dữ liệu, nhưng các tin nhắn cũ không hiện "
                     "lại được nữa."));
        QVERIFY(QFile::exists(dir + "/chats/" + peerA + ".json.corrupt-1750000000000"));
        // Load schedules a flush itself, so the repaired list reaches disk without a further mark.
        QVERIFY(store->flushScheduled());

        // The flush writes the whole list, notice included, as a new snapshot and removes the
        // journal; reopening gives the same ids.
        run(store->flush());
        QCOMPARE(snapshotIds(store->snapshotFile(peerA)), idsOf(list));
        QVERIFY(!QFile::exists(store->journalFile(peerA)));
        QCOMPARE(idsOf(openStore()->chat(peerA)), idsOf(list));
    }

    // An empty snapshot, an empty journal, a journal of blank lines, and a snapshot whose entries
    // are all unusable each leave that conversation out of chats.
    void emptyConversationsAreNotListed() {
        writeFile(dir + "/chats/" + peerA + ".json", "[]");
        writeFile(dir + "/chats/" + peerA + ".log", "");
        writeFile(dir + "/chats/" + peerB + ".log", "\n\r\n");
        writeFile(dir + "/chats/g_" + groupId + ".json", "[1, \"x\", {\"id\":\"no peer\"}]");
        auto store = openStore();
        QVERIFY(store->chats.isEmpty());
    }

    // The rows accept exactly 40 lower-case hex characters, or "g_" followed by a lower-case
    // dashed UUID. The no-dash row keeps the same length, 32 hex digits plus four, so length alone
    // does not decide.
    void unsafeIdsAreNeverFileNames_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("safe");
        QTest::newRow("peer id") << peerA << true;
        QTest::newRow("group") << "g_" + groupId << true;
        QTest::newRow("upper-case hex") << QString(40, 'A') << false;
        QTest::newRow("39 digits") << QString(39, 'a') << false;
        QTest::newRow("bare uuid") << groupId << false;
        QTest::newRow("group upper-case") << "g_" + groupId.toUpper() << false;
        QTest::newRow("group without dashes")
            << "g_" + QString(groupId).remove('-') + "abcd" << false;
        QTest::newRow("traversal") << "../" + peerA << false;
        QTest::newRow("empty") << QString() << false;
    }

    // For an unsafe id, a file that bears the name is neither loaded nor moved, and a flush of its
    // chat, item and relay queue creates or changes no file at any level, while the data stays in
    // memory.
    void unsafeIdsAreNeverFileNames() {
        QFETCH(QString, id);
        QFETCH(bool, safe);
        QCOMPARE(ChatStore::isSafeId(id), safe);
        if (safe)
            return;

        // Files with such names are ignored and left as they are.
        const QString odd = QString(id).replace('/', '_');
        // An empty id would only give the file name ".json", so no file is planted for it.
        if (!odd.isEmpty()) {
            writeFile(dir + "/chats/" + odd + ".json", "{broken");
            writeFile(dir + "/relay/" + odd + ".json", "{broken");
        }
        auto store = openStore();
        QVERIFY(store->chats.isEmpty() && store->relayQueues.isEmpty());

        const QStringList chatsBefore = filesIn(dir + "/chats");
        const QStringList relayBefore = filesIn(dir + "/relay");
        const QStringList topBefore = filesIn(dir);
        const ChatItem item = makeItem(id, "m", 1);
        store->chat(id).append(item);
        store->markItemDirty(id, item);
        store->markChatDirty(id);
        store->relayQueues.insert(id, {Json{{"a", 1}}});
        store->markRelayDirty(id);
        run(store->flush());
        QCOMPARE(filesIn(dir + "/chats"), chatsBefore);
        QCOMPARE(filesIn(dir + "/relay"), relayBefore);
        QCOMPARE(filesIn(dir), topBefore);
        QCOMPARE(store->chat(id).size(), 1);  // kept in memory
    }

    // Only the object entries of a relay queue are kept; 5 and "x" are dropped on load. An emptied
    // queue deletes its file on flush, and marking a peer with no queue creates nothing.
    void emptyRelayQueueDeletesItsFile() {
        writeFile(dir + "/relay/" + peerB + ".json", "[{\"t\":1}, 5, \"x\"]");
        auto store = openStore();
        QVERIFY((store->relayQueues.value(peerB) == QList<Json>{Json{{"t", 1}}}));
        store->relayQueues[peerB].clear();
        store->markRelayDirty(peerB);
        store->markRelayDirty(peerA);  // no queue, no file: nothing to do
        run(store->flush());
        QVERIFY(!QFile::exists(store->relayFile(peerB)));
        QVERIFY(!QFile::exists(store->relayFile(peerA)));
    }

    // The first flush that fails only throws and arms a 500 ms retry; the second sets
    // storageError, calls onChanged once, logs the text and counts two failures. The files written
    // before stay byte for byte, and a later successful flush clears the error, calls onChanged
    // again and resets the count.
    void storageErrorFromTheSecondFailedFlush() {
        auto store = openStore();
        int changes = 0;
        store->onChanged = [&] { ++changes; };
        const ChatItem kept = makeItem(peerA, "kept", 1);
        store->chat(peerA).append(kept);
        store->markItemDirty(peerA, kept);
        store->contacts.insert(peerA, Contact{peerA, "An", {}, {}, {}, false});
        store->markContactsDirty();
        run(store->flush());
        const QByteArray journalBefore = readFile(store->journalFile(peerA));
        const QByteArray contactsBefore = readFile(store->contactsFile());

        ChatItem item = makeItem(peerA, "m1", 2);
        store->chat(peerA).append(item);
        store->markItemDirty(peerA, item);
        store->contacts.insert(peerB, Contact{peerB, "Bình", {}, {}, {}, false});
        store->markContactsDirty();
        {
            // The fault predicate returns true for every path, so every write fails while this
            // scope lasts, with the reason checked below.
            fileio::ScopedWriteFault full([](const QString&) { return true; });
            QVERIFY_THROWS_EXCEPTION(FileError, run(store->flush()));
            QCOMPARE(store->storageError(), std::nullopt);
            QCOMPARE(changes, 0);
            QCOMPARE(store->retryDelayMs(), std::optional<int>(500));

            // A newer change of the same item made meanwhile wins over the one given back.
            item.status = MessageStatus::delivered;
            store->markItemDirty(peerA, item);
            try {
                run(store->flush());
                QFAIL("the flush should fail");
            } catch (const FileError& e) {
                QCOMPARE(e.reason(), QStringLiteral("No space left on device"));
            }
            QCOMPARE(store->storageError(), std::optional<QString>(diskFull));
            QCOMPARE(changes, 1);
            QVERIFY(logHas(diskFull));
            QCOMPARE(store->failedFlushCount(), 2);

            // Nothing on disk was damaged by the failed writes.
            QCOMPARE(readFile(store->journalFile(peerA)), journalBefore);
            QCOMPARE(readFile(store->contactsFile()), contactsBefore);
            QCOMPARE(filesIn(dir).filter(".tmp"), QStringList());
        }
        run(store->flush());
        QCOMPARE(store->storageError(), std::nullopt);
        QCOMPARE(changes, 2);
        QCOMPARE(store->failedFlushCount(), 0);
        QCOMPARE(journalLines(store->journalFile(peerA)).size(), 2);
        QCOMPARE(journalLines(store->journalFile(peerA)).last(), line(item).chopped(1));
        auto again = openStore();
        QCOMPARE(again->chat(peerA), (QList<ChatItem>{kept, item}));
        QCOMPARE(again->contacts.keys(), (QList<QString>{peerA, peerB}));
    }

    // The delay doubles from 500 ms for each failure and is capped at 30000: 6 failures give 500 ×
    // 2^5 = 16000, and 7 would give 32000, capped to 30000.
    void retriesBackOff_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("delay");
        QTest::newRow("first") << 1 << 500;
        QTest::newRow("second") << 2 << 1000;
        QTest::newRow("sixth") << 6 << 16000;
        QTest::newRow("seventh is capped") << 7 << 30000;
        QTest::newRow("later") << 40 << 30000;
    }

    void retriesBackOff() {
        QFETCH(int, failures);
        QFETCH(int, delay);
        QCOMPARE(ChatStore::retryDelayFor(failures), delay);
    }

    // After one failed flush, no further call to flush is made here: a timer flushes again,
    // raising the failure count to 2 and the delay to 1000 ms, and once the fault is gone a later
    // retry succeeds and resets the count to 0.
    void retryTimerFlushesAgain() {
        auto store = openStore();
        const ChatItem item = makeItem(peerA, "m1", 1);
        store->chat(peerA).append(item);
        store->markItemDirty(peerA, item);
        {
            fileio::ScopedWriteFault full([](const QString&) { return true; });
            QVERIFY_THROWS_EXCEPTION(FileError, run(store->flush()));
            QCOMPARE(store->retryDelayMs(), std::optional<int>(500));
            QVERIFY(testing::spinUntil([&] { return store->failedFlushCount() == 2; }, 3000));
            QCOMPARE(store->retryDelayMs(), std::optional<int>(1000));
        }
        QVERIFY(testing::spinUntil([&] { return store->failedFlushCount() == 0; }, 3000));
        QCOMPARE(store->storageError(), std::nullopt);
        QCOMPARE(journalLines(store->journalFile(peerA)).size(), 1);
    }

    // A read error on the snapshot, unlike damage, leaves the file in place and waiting to be
    // read: the notice and the journal item show, no flush is scheduled, and no flush rewrites
    // that file until it reads.
    void unreadableSnapshotIsNotReplaced() {
        const ChatItem old = makeItem(peerA, "old", 10);
        const QByteArray snapshot = QByteArray::fromStdString(Json::array({old.toJson()}).dump());
        writeFile(dir + "/chats/" + peerA + ".json", snapshot);
        writeFile(dir + "/chats/" + peerA + ".log", line(makeItem(peerA, "j", 20)));
        const QString snapshotPath = dir + "/chats/" + peerA + ".json";
        std::unique_ptr<ChatStore> store;
        {
            fileio::ScopedReadFault failing([&](const QString& p) { return p == snapshotPath; });
            store = openStore();
            QVERIFY(logHas("Không đọc được " + peerA + ".json: Input/output error"));
            QCOMPARE(idsOf(store->chat(peerA)), (QStringList{"damaged-" + peerA, "j"}));
            QVERIFY(store->awaitingRead(snapshotPath));
            QVERIFY(!store->flushScheduled());

            // Neither a requested rewrite nor a long journal replaces the unread history.
            store->markChatDirty(peerA);
            for (int i = 0; i < 600; ++i) {
                const ChatItem item = makeItem(peerA, QStringLiteral("n%1").arg(i), 100 + i);
                store->chat(peerA).append(item);
                store->markItemDirty(peerA, item);
            }
            run(store->flush());
            QCOMPARE(readFile(snapshotPath), snapshot);
            // 601 is j plus the 600 new items, all still appended to the journal.
            QCOMPARE(store->journalCount(peerA), 601);
            QCOMPARE(store->storageError(), std::nullopt);
        }
        // Readable again: the stored history joins what this run holds and the rewrite runs.
        run(store->flush());
        QVERIFY(!store->awaitingRead(snapshotPath));
        const QStringList ids = idsOf(store->chat(peerA));
        // 602 is old, j and the 600 new items: the stored item joins at the front by time, and the
        // damage notice is gone once the snapshot could be read.
        QCOMPARE(ids.size(), 602);
        QCOMPARE(ids.mid(0, 3), (QStringList{"old", "j", "n0"}));
        QCOMPARE(snapshotIds(snapshotPath), ids);
        QVERIFY(!QFile::exists(store->journalFile(peerA)));
    }

    // A read error on the journal keeps the snapshot as it was and only appends: the two old lines
    // stay first, then the lines for d and for the edit of a, four in all.
    void unreadableJournalIsNotDeleted() {
        const QString snapshotPath = dir + "/chats/" + peerA + ".json";
        const QString journalPath = dir + "/chats/" + peerA + ".log";
        writeFile(snapshotPath,
                  QByteArray::fromStdString(Json::array({makeItem(peerA, "a", 10).toJson(),
                                                         makeItem(peerA, "b", 20).toJson()})
                                                .dump()));
        const QByteArray oldLines =
            line(makeItem(peerA, "b", 20, "from the journal")) + line(makeItem(peerA, "c", 30));
        writeFile(journalPath, oldLines);
        const QByteArray snapshotBefore = readFile(snapshotPath);
        std::unique_ptr<ChatStore> store;
        {
            fileio::ScopedReadFault failing([&](const QString& p) { return p == journalPath; });
            store = openStore();
            QVERIFY(logHas("Không đọc được nhật ký " + peerA + ".log: Input/output error"));
            QCOMPARE(idsOf(store->chat(peerA)), (QStringList{"a", "b"}));
            const ChatItem d = makeItem(peerA, "d", 40);
            store->chat(peerA).append(d);
            store->markItemDirty(peerA, d);
            store->chat(peerA)[0].text = "this run";
            store->markItemDirty(peerA, store->chat(peerA)[0]);
            store->markChatDirty(peerA);
            run(store->flush());
            QCOMPARE(readFile(snapshotPath), snapshotBefore);
            QVERIFY(readFile(journalPath).startsWith(oldLines));
            QCOMPARE(journalLines(journalPath).size(), 4);
        }
        // Once the journal is readable, its items merge in: b takes the journal's text and c is
        // added, while a keeps this run's edit; the pending rewrite then replaces the journal with
        // a snapshot.
        run(store->flush());  // the rewrite was still pending
        const QList<ChatItem>& list = store->chat(peerA);
        QCOMPARE(idsOf(list), (QStringList{"a", "b", "c", "d"}));
        QCOMPARE(list[0].text, std::optional<QString>("this run"));
        QCOMPARE(list[1].text, std::optional<QString>("from the journal"));
        QVERIFY(!QFile::exists(journalPath));
        QVERIFY(openStore()->chat(peerA) == list);
    }

    // Unreadable contacts load as empty, and a flush must not overwrite the stored file; once it
    // reads, both are kept, with the contact added this run listed first.
    void unreadableContactsAreNotReplaced() {
        const Contact stored{peerA, "An", {}, {}, {}, false};
        writeFile(dir + "/contacts.json",
                  QByteArray::fromStdString(Json::array({stored.toJson()}).dump()));
        const QString path = dir + "/contacts.json";
        std::unique_ptr<ChatStore> store;
        {
            fileio::ScopedReadFault failing([&](const QString& p) { return p == path; });
            store = openStore();
            QVERIFY(store->contacts.isEmpty());
            store->contacts.insert(peerB, Contact{peerB, "Bình", {}, {}, {}, false});
            store->markContactsDirty();
            run(store->flush());
            QCOMPARE(readFile(path),
                     QByteArray::fromStdString(Json::array({stored.toJson()}).dump()));
        }
        run(store->flush());  // still pending, written once readable
        QCOMPARE(openStore()->contacts.keys(), (QList<QString>{peerB, peerA}));
    }

    // deleteChat removes the conversation's snapshot and journal and drops its pending item, so
    // the flush that follows does not create a new journal; peerB's files stay.
    void deleteChatRemovesItsFiles() {
        auto store = openStore();
        for (const QString& id : {peerA, peerB}) {
            const ChatItem item = makeItem(id, "m", 1);
            store->chat(id).append(item);
            store->markChatDirty(id);
            store->markItemDirty(id, makeItem(id, "n", 2));
        }
        run(store->flush());
        store->markItemDirty(peerA, makeItem(peerA, "late", 3));
        run(store->deleteChat(peerA));
        QVERIFY(!store->chats.contains(peerA));
        QVERIFY(!QFile::exists(store->snapshotFile(peerA)) &&
                !QFile::exists(store->journalFile(peerA)));
        run(store->flush());  // the pending item went with the conversation
        QVERIFY(!QFile::exists(store->journalFile(peerA)));
        QVERIFY(QFile::exists(store->snapshotFile(peerB)));
        auto again = openStore();
        QCOMPARE(again->chats.keys(), QList<QString>{peerB});
    }

    // Each saveSettings call keeps the settings as they were at that call, so the change made
    // afterwards is never saved; the two saves finish in call order and the second host wins.
    void settingsAreSavedAsTheyWereAtTheCall() {
        auto store = openStore();
        AppSettings settings;
        settings.bridgeHost = "first.example";
        QCoro::Task<> one = store->saveSettings(settings);
        settings.bridgeHost = "second.example";
        QCoro::Task<> two = store->saveSettings(settings);
        settings.bridgeHost = "changed later";
        run(std::move(one));
        run(std::move(two));
        QCOMPARE(store->settingsFile(), dir + "/settings.json");
        QCOMPARE(run(store->loadSettings()).bridgeHost, QStringLiteral("second.example"));
    }

    // close writes what is pending and leaves the store closed: later marks schedule no flush, and
    // a failing flush still throws but arms no retry.
    void closeWritesPendingAndStopsScheduling() {
        auto store = openStore();
        const ChatItem item = makeItem(peerA, "m", 1);
        store->chat(peerA).append(item);
        store->markItemDirty(peerA, item);
        run(store->close());
        QVERIFY(store->isClosed());
        QCOMPARE(journalLines(store->journalFile(peerA)).size(), 1);
        store->markItemDirty(peerA, makeItem(peerA, "after", 2));
        QVERIFY(!store->flushScheduled());
        {
            fileio::ScopedWriteFault full([](const QString&) { return true; });
            QVERIFY_THROWS_EXCEPTION(FileError, run(store->flush()));
            QCOMPARE(store->retryDelayMs(), std::nullopt);  // no retries once closed
        }
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
