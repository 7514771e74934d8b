// A full disk: flushes fail, nothing already on the disk is damaged, the storage error
// appears from the second failed flush, and once space is free again the next flush
// writes everything that was pending. Run on a really full small memory file system
// when mounting is allowed, and always through the file layer's write fault.

#include "file_io.h"
#include "scratch_mount.h"
#include "store.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <functional>
#include <map>


using namespace velorin;
using velorin::testing::run;

namespace {

// Two 40-character conversation keys: peerA's chat is marked dirty as a whole and peerB's item by
// item, so the first flush writes one snapshot and one journal.
const QString peerA = QString(40, QLatin1Char('a'));
const QString peerB = QString(40, QLatin1Char('b'));
// The message storageError() must report once a second flush in a row has failed; after only one
// failure it stays empty.
const QString diskFull =
    QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

// Builds an outgoing, sent item whose text is textLength copies of 'x'. The default of 20 keeps
// the first flush small, while 6000 makes every later write need fresh space.
ChatItem makeItem(const QString& conversation, const QString& id, qint64 ts, int textLength = 20) {
    ChatItem item;
    item.id = id;
    item.peer = conversation;
    item.out = true;
    item.ts = ts;
    item.text = QString(textLength, QLatin1Char('x'));
    item.status = MessageStatus::sent;
    return item;
}

// Every file under `dir` with its content.
std::map<QString, QByteArray> contentsOf(const QString& dir) {
    // Keys are paths relative to `dir`, so comparing two maps checks both the content and the set
    // of files. A stray temporary file would show up as an extra key. Files that cannot be opened
    // are skipped.
    std::map<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            files[QDir(dir).relativeFilePath(path)] = f.readAll();
    }
    return files;
}

QStringList idsOf(const QList<ChatItem>& list) {
    QStringList ids;
    for (const ChatItem& item : list)
        ids.append(item.id);
    return ids;
}

// Turns a FileError into its reason text and success into nullopt, so a flush's outcome can be
// checked with QCOMPARE. Any other exception still propagates.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (const FileError& e) {
        co_return e.reason();
    }
    co_return std::nullopt;
}

}  // namespace

class TestStoreFullDisk : public QObject {
    Q_OBJECT

    // `fill` makes the disk full, `free` gives space back.
    void fullDiskScenario(const QString& dir, const std::function<void()>& fill,
                          const std::function<void()>& free) {
        // Held by unique_ptr so the writing store can be destroyed before the final reader loads
        // the same folder.
        auto store = std::make_unique<ChatStore>(dir);
        run(store->load());
        store->contacts.insert(peerA, Contact{peerA, "An", {}, {}, {}, false});
        store->markContactsDirty();
        for (int i = 0; i < 5; ++i) {
            store->chat(peerA).append(makeItem(peerA, QStringLiteral("a%1").arg(i), i));
            store->chat(peerB).append(makeItem(peerB, QStringLiteral("b%1").arg(i), i));
        }
        store->markChatDirty(peerA);
        for (const ChatItem& item : store->chat(peerB))
            store->markItemDirty(peerB, item);
        store->relayQueues.insert(peerB, {Json{{"t", "relay-put"}}});
        store->markRelayDirty(peerB);
        // This flush runs with space free and sets the baseline that every failed flush must leave
        // byte for byte unchanged.
        run(store->flush());
        const auto before = contentsOf(dir);
        QCOMPARE(before.size(),
                 std::size_t(4));  // contacts, one snapshot, one journal, one relay queue

        fill();

        // Large items: every write needs fresh space.
        const ChatItem newA = makeItem(peerA, "a-new", 100, 6000);
        store->chat(peerA).append(newA);
        store->markItemDirty(peerA, newA);
        ChatItem changedB = store->chat(peerB)[2];
        changedB.status = MessageStatus::delivered;
        changedB.text = QString(6000, QLatin1Char('y'));
        store->chat(peerB)[2] = changedB;
        store->markItemDirty(peerB, changedB);
        // With the first item removed and the whole chat marked dirty, peerB's pending work mixes
        // a chat-level change with the item change above.
        store->chat(peerB).removeFirst();
        store->markChatDirty(peerB);
        store->contacts.insert(peerB,
                               Contact{peerB, QString(6000, QLatin1Char('B')), {}, {}, {}, false});
        store->markContactsDirty();
        store->relayQueues[peerB].append(Json{{"t", std::string(6000, 'r')}});
        store->markRelayDirty(peerB);

        // First failure: the flush throws with the system's no-space reason, yet no storage error
        // is shown.
        QCOMPARE(run(failureOf(store->flush())), std::optional<QString>("No space left on device"));
        QCOMPARE(store->storageError(), std::nullopt);
        QVERIFY(contentsOf(dir) == before);  // nothing damaged, no temporary files left

        QCOMPARE(run(failureOf(store->flush())), std::optional<QString>("No space left on device"));
        QCOMPARE(store->storageError(), std::optional<QString>(diskFull));
        QVERIFY(contentsOf(dir) == before);
        {
            // What is on the disk still loads completely.
            ChatStore reader(dir);
            run(reader.load());
            // Only the baseline loads: five items per chat and only peerA's contact, none of the
            // pending changes.
            QCOMPARE(reader.chat(peerA).size(), 5);
            QCOMPARE(reader.chat(peerB).size(), 5);
            QCOMPARE(reader.contacts.size(), 1);
        }

        free();
        // Once space is back, a single flush succeeds, writes everything still pending and clears
        // the error.
        QCOMPARE(run(failureOf(store->flush())), std::nullopt);
        QCOMPARE(store->storageError(), std::nullopt);

        const QList<ChatItem> expectedA = store->chat(peerA);
        const QList<ChatItem> expectedB = store->chat(peerB);
        store.reset();
        ChatStore reader(dir);
        run(reader.load());
        // Comparing ids first gives a readable message when items are missing or out of order,
        // before the full equality below.
        QCOMPARE(idsOf(reader.chat(peerA)), idsOf(expectedA));
        QCOMPARE(idsOf(reader.chat(peerB)), idsOf(expectedB));
        QVERIFY(reader.chat(peerA) == expectedA);
        QVERIFY(reader.chat(peerB) == expectedB);
        QCOMPARE(reader.contacts.keys(), (QList<QString>{peerA, peerB}));
        // Both the original relay-put entry and the 6000-byte entry appended while the disk was
        // full.
        QCOMPARE(reader.relayQueues.value(peerB).size(), 2);
        QDirIterator leftovers(dir, {"*.tmp", "*.corrupt-*"}, QDir::Files,
                               QDirIterator::Subdirectories);
        QVERIFY(!leftovers.hasNext());
    }

private slots:
    void throughTheWriteFault() {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The fault object exists only between fill and free. Its predicate returns true for every
        // path, so every write fails.
        std::unique_ptr<fileio::ScopedWriteFault> fault;
        fullDiskScenario(
            tmp.path(),
            [&] {
                fault =
                    std::make_unique<fileio::ScopedWriteFault>([](const QString&) { return true; });
            },
            [&] { fault.reset(); });
    }

    void onASmallMemoryFileSystem() {
        testing::ScratchMount disk;
        // Mounting may be refused, for example without the needed privileges; the test is then
        // skipped rather than failed.
        if (!disk.mounted())
            QSKIP(qPrintable(disk.skipReason()));
        // The data folder lies inside the mount, so the filler file and the store share the same
        // small file system.
        const QString dir = disk.path() + "/data";
        fullDiskScenario(
            dir, [&] { QVERIFY(disk.fill()); },
            [&] { QVERIFY(QFile::remove(disk.path() + "/filler")); });
    }
};

QTEST_GUILESS_MAIN(TestStoreFullDisk)
#include "test_store_full_disk.moc"
