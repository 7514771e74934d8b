// Writes a stream of chat items through the store until it is killed: new items, changed
// items, snapshot rewrites, contacts and relay queues. After each flush completes, every
// new item it contained is printed to stdout as "<conversation id> <item id>".
//
// Usage: store_writer <data folder>

#include "protocol.h"
#include "store.h"
#include "util/clock.h"
#include "util/detached.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <cstdio>

#include <unistd.h>

using namespace velorin;

namespace {

const QStringList conversations{
    QString(40, QLatin1Char('1')),
    QString(40, QLatin1Char('2')),
    QString(40, QLatin1Char('3')),
    QStringLiteral("g_0f9e8d7c-6b5a-4c3d-8e1f-a2b3c4d5e6f7"),
};

void emitLines(const QByteArray& lines) {
    // One write per batch; a kill can cut at most the last line short.
    const char* p = lines.constData();
    qsizetype left = lines.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size_t(left));
        if (n <= 0)
            return;
        p += n;
        left -= n;
    }
}

QCoro::Task<> writeForever(ChatStore& store) {
    QRandomGenerator& random = *QRandomGenerator::global();
    QCoro::Task<> loading = store.load();
    co_await loading;
    for (;;) {
        const QString id = conversations[int(random.bounded(conversations.size()))];
        QList<ChatItem>& list = store.chat(id);
        QByteArray printed;
        const int fresh = 1 + int(random.bounded(8));
        for (int i = 0; i < fresh; ++i) {
            ChatItem item;
            item.id = newUuid();
            item.peer = id;
            item.out = random.bounded(2) == 0;
            item.ts = Clock::ms();
            item.text = QStringLiteral("Tin nhắn thử %1").arg(random.generate());
            item.status = MessageStatus::pending;
            ChatStore::applyToList(list, item);
            store.markItemDirty(id, item);
            printed += (id + QLatin1Char(' ') + item.id + QLatin1Char('\n')).toUtf8();
        }
        // An earlier item changes (delivery), sometimes by rewriting the whole snapshot.
        if (list.size() > fresh) {
            ChatItem& old = list[qsizetype(random.bounded(int(list.size() - fresh)))];
            old.status = MessageStatus::delivered;
            if (random.bounded(8) == 0)
                store.markChatDirty(id);
            else
                store.markItemDirty(id, old);
        }
        const QString peer = conversations[int(random.bounded(3))];
        if (random.bounded(3) == 0) {
            store.contacts.insert(peer, Contact{peer, QStringLiteral("Người %1").arg(peer.left(4)),
                                                Clock::ms(), std::nullopt, std::nullopt, false});
            store.markContactsDirty();
        }
        if (random.bounded(3) == 0) {
            QList<Json>& queue = store.relayQueues[peer];
            if (queue.size() > 3)
                queue.clear();
            else
                queue.append(Json{{"t", "relay-put"}, {"n", random.generate()}});
            store.markRelayDirty(peer);
        }

        QCoro::Task<> flushing = store.flush();
        co_await flushing;
        emitLines(printed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: store_writer <data folder>\n");
        return 2;
    }
    ChatStore store(QString::fromLocal8Bit(argv[1]));
    QTimer::singleShot(0, [&store] {
        startDetached(writeForever(store), [](const QString& error) {
            std::fprintf(stderr, "store_writer: %s\n", qPrintable(error));
            QCoreApplication::exit(1);
        });
    });
    return app.exec();
}
