// Store figures: loading 100 conversations of 1,000 items, the cost of flushing one new
// item (a journal line) and of rewriting a 1,000-item snapshot, and what syncing to the
// disk adds to each.
//
// Usage: bench_store [folder]   (default: a temporary folder under the build folder, so
// that the figures come from a real disk rather than a memory file system)

#include "file_io.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace velorin;

namespace {

// 100 conversations of 1,000 items give 100,000 items in all.
constexpr int conversations = 100;
constexpr int itemsPerConversation = 1000;

// The number is written in hexadecimal and padded to 40 characters; for example 100 becomes 37
// zeros followed by "064".
QString peerId(int n) {
    return QStringLiteral("%1").arg(n, 40, 16, QLatin1Char('0'));
}

// Builds a deterministic item. Even numbers are outgoing. Every 25th number carries a file and no
// text; the others take one of the four texts by number modulo 4.
ChatItem makeItem(const QString& conversation, int n, qint64 ts) {
    static const QString texts[] = {
        QStringLiteral("Chào anh, chiều nay họp lúc mấy giờ ạ?"),
        QStringLiteral("Em gửi lại bản báo cáo quý ba, anh xem giúp em phần số liệu nhé."),
        QStringLiteral("Ok"),
        QStringLiteral(
            "Mình đã cập nhật danh sách khách hàng trên ổ chung, mọi người kiểm tra lại giúp."),
    };
    ChatItem item;
    // For example, n = 26 and ts = 1,700,000,060,000 give "0000001a-0000-4000-8000-700000060000":
    // the number in 8 hexadecimal digits and the timestamp modulo 10^12 in 12 decimal digits.
    item.id = QStringLiteral("%1-0000-4000-8000-%2")
                  .arg(n, 8, 16, QLatin1Char('0'))
                  .arg(ts % 1000000000000, 12, 10, QLatin1Char('0'));
    item.peer = conversation;
    item.out = n % 2 == 0;
    item.ts = ts;
    item.status = MessageStatus::delivered;
    if (n % 25 == 0) {
        // The file size is 1 MiB plus the item number, so each file item has its own size.
        item.file = FileInfo{QStringLiteral("bao-cao-%1.pdf").arg(n),
                             1048576 + n,
                             std::nullopt,
                             QStringLiteral("/home/lan/Downloads/Velorin/bao-cao-%1.pdf").arg(n),
                             FileState::done,
                             0};
    } else {
        item.text = texts[n % 4];
    }
    return item;
}

// Blocks until the task has finished, so the benchmark code can run store coroutines one after
// another.
void run(QCoro::Task<> task) {
    QCoro::waitFor(std::move(task));
}

// CPU time of this process in milliseconds: the cost of the work itself, whatever else the
// machine is busy with.
double cpuMs() {
    timespec ts{};
    // CLOCK_PROCESS_CPUTIME_ID counts the processor time of all threads of this process.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. The result is
// the upper middle element.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

qint64 sizeOf(const QString& path) {
    return QFileInfo(path).size();
}

// The same bytes written without syncing: what the store's writes cost without the sync.
double appendWithoutSync(const QString& path, const QByteArray& data) {
    QElapsedTimer t;
    t.start();
    QFile f(path);
    // A failed open gives -1, and that value goes into the median like any other sample.
    if (!f.open(QIODevice::Append))
        return -1;
    f.write(data);
    f.close();
    return t.nsecsElapsed() / 1e6;
}

// Writes a temporary file and renames it over the target, the same steps as a replacing write but
// with no sync; the result of the rename is not checked.
double replaceWithoutSync(const QString& target, const QByteArray& data) {
    QElapsedTimer t;
    t.start();
    const QString temp = target + QStringLiteral(".nosync.tmp");
    QFile f(temp);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    f.write(data);
    f.close();
    ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData());
    return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Kept alive until `main` returns; QTemporaryDir removes its folder when destroyed.
    std::unique_ptr<QTemporaryDir> tmp;
    QString dir;
    if (argc > 1) {
        dir = QString::fromLocal8Bit(argv[1]);
        QDir().mkpath(dir);
    } else {
        tmp = std::make_unique<QTemporaryDir>(
            QStringLiteral(VELORIN_BUILD_DIR "/bench-store-XXXXXX"));
        dir = tmp->path();
    }
    std::printf("data folder: %s\n", qPrintable(dir));

    // Build the history through the store itself: one snapshot per conversation.
    {
        ChatStore store(dir);
        run(store.load());
        const qint64 base = 1'700'000'000'000;
        for (int c = 0; c < conversations; ++c) {
            const QString id = peerId(c + 1);
            QList<ChatItem>& list = store.chat(id);
            for (int i = 0; i < itemsPerConversation; ++i)
                list.append(makeItem(id, c * itemsPerConversation + i, base + i * 60'000));
            // Marking the whole chat dirty makes the flush write one snapshot for this
            // conversation.
            store.markChatDirty(id);
        }
        QElapsedTimer t;
        t.start();
        run(store.flush());
        std::printf("writing %d snapshots of %d items: %.1f ms\n", conversations,
                    itemsPerConversation, t.nsecsElapsed() / 1e6);
        run(store.close());
    }
    qint64 total = 0;
    // Sums the snapshot sizes; a missing file counts as 0 bytes in the total.
    for (int c = 0; c < conversations; ++c)
        total += sizeOf(dir + QStringLiteral("/chats/") + peerId(c + 1) + QStringLiteral(".json"));
    std::printf("snapshot bytes on disk: %lld (%.1f per item)\n", (long long)total,
                double(total) / (conversations * itemsPerConversation));

    // Loading.
    std::vector<double> loads, loadCpu;
    // Five loads, each into a fresh store; a wrong item count ends the program with status 1.
    for (int round = 0; round < 5; ++round) {
        ChatStore store(dir);
        QElapsedTimer t;
        t.start();
        const double cpu = cpuMs();
        run(store.load());
        loads.push_back(t.nsecsElapsed() / 1e6);
        loadCpu.push_back(cpuMs() - cpu);
        qint64 items = 0;
        for (const auto& entry : store.chats)
            items += entry.second.size();
        if (items != qint64(conversations) * itemsPerConversation) {
            std::printf("loaded %lld items, expected %d\n", (long long)items,
                        conversations * itemsPerConversation);
            return 1;
        }
    }
    // What reading and merely validating the same bytes costs: the floor under any loader.
    {
        std::vector<double> floors, floorCpu;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer t;
            t.start();
            const double cpu = cpuMs();
            for (int c = 0; c < conversations; ++c) {
                // Reads each snapshot and only checks that it is valid JSON. Any failure exits
                // with status 1.
                const auto bytes = fileio::readFile(dir + QStringLiteral("/chats/") +
                                                    peerId(c + 1) + QStringLiteral(".json"));
                if (!bytes || !Json::accept(bytes->cbegin(), bytes->cend()))
                    return 1;
            }
            floors.push_back(t.nsecsElapsed() / 1e6);
            floorCpu.push_back(cpuMs() - cpu);
        }
        std::printf(
            "reading and validating the snapshot files alone: median %.1f ms, CPU time %.1f ms\n",
            median(floors), median(floorCpu));
    }
    std::printf(
        "load of %d items: median %.1f ms, best %.1f ms; CPU time median %.1f ms (target <= 500 "
        "ms)\n",
        conversations * itemsPerConversation, median(loads),
        *std::min_element(loads.begin(), loads.end()), median(loadCpu));

    // A separate store is used for the write measurements, all on the first conversation.
    ChatStore store(dir);
    run(store.load());
    const QString id = peerId(1);
    const QString journal = store.journalFile(id);
    const QString snapshot = store.snapshotFile(id);

    // A flush with nothing to write.
    {
        std::vector<double> idle;
        for (int i = 0; i < 1000; ++i) {
            QElapsedTimer t;
            t.start();
            run(store.flush());
            // Measured in microseconds (nanoseconds divided by 1e3), since a flush with nothing
            // pending is short.
            idle.push_back(t.nsecsElapsed() / 1e3);
        }
        std::printf("flush with nothing pending: median %.1f us\n", median(idle));
    }

    // One new item: one journal line.
    std::vector<double> appendTimes, appendNoSync;
    qint64 lineBytes = 0;
    qint64 ts = 1'800'000'000'000;
    for (int i = 0; i < 50; ++i) {
        // Numbers from 500,000 up cannot collide with the 0 to 99,999 used by the built history.
        // Timestamps start above every built one and rise by one each round.
        const ChatItem item = makeItem(id, 500'000 + i, ++ts);
        store.chat(id).append(item);
        store.markItemDirty(id, item);
        const qint64 before = sizeOf(journal);
        QElapsedTimer t;
        t.start();
        run(store.flush());
        appendTimes.push_back(t.nsecsElapsed() / 1e6);
        // The journal growth during one flush; only the last round's value is printed.
        lineBytes = sizeOf(journal) - before;
        // The comparison appends the item's JSON text and a newline to a separate file, with no
        // sync.
        appendNoSync.push_back(
            appendWithoutSync(dir + QStringLiteral("/nosync.log"),
                              QByteArray::fromStdString(item.toJson().dump()) + '\n'));
    }
    std::printf(
        "flush of one new item: %lld bytes (one journal line; snapshot untouched), median %.2f ms; "
        "same append without sync %.3f ms\n",
        (long long)lineBytes, median(appendTimes), median(appendNoSync));

    // Rewriting the whole 1,000-item snapshot.
    std::vector<double> rewriteTimes, rewriteNoSync;
    for (int i = 0; i < 20; ++i) {
        // Marking the chat dirty forces each of the 20 flushes to rewrite the whole snapshot.
        store.markChatDirty(id);
        QElapsedTimer t;
        t.start();
        run(store.flush());
        rewriteTimes.push_back(t.nsecsElapsed() / 1e6);
        // The snapshot just written is read back as the payload for the replace without sync.
        QFile f(snapshot);
        f.open(QIODevice::ReadOnly);
        rewriteNoSync.push_back(
            replaceWithoutSync(dir + QStringLiteral("/nosync.json"), f.readAll()));
    }
    std::printf(
        "flush rewriting a %lld-item snapshot: %lld bytes, median %.2f ms; the same replace "
        "without "
        "sync %.3f ms\n",
        (long long)store.chat(id).size(), (long long)sizeOf(snapshot), median(rewriteTimes),
        median(rewriteNoSync));
    // Closing lets the store finish its pending work before the temporary folder is removed.
    run(store.close());
    return 0;
}
