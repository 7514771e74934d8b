// Group files between real nodes on loopback: the announcement, the order in which holders
// are asked, a holder that cannot serve, one that sends the wrong bytes, resuming from the
// part file when the next holder takes over, and the serving side's offsets and restarts.
// A `Wire` plays a member whose answers the test chooses.

#include "group_fixture.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

#include <vector>

using namespace velorin;
using namespace velorin::testing;

#define QCOMPARE_FILE_STATE(actual, expected) \
    QCOMPARE(velorin::toString(actual), velorin::toString(expected))

namespace {

std::optional<FileState> stateOf(ChatNode& node, const QString& groupId, const QString& fileId) {
    const ChatItem* item = node.find(QStringLiteral("g_") + groupId, fileId);
    if (!item || !item->file)
        return std::nullopt;
    return item->file->state;
}

bool reaches(ChatNode& node, const QString& groupId, const QString& fileId, FileState state,
             int ms = 20000) {
    return spinUntil([&] { return stateOf(node, groupId, fileId) == state; }, ms);
}

QByteArray savedBytes(ChatNode& node, const QString& groupId, const QString& fileId) {
    const ChatItem* item = node.find(QStringLiteral("g_") + groupId, fileId);
    return item && item->file && item->file->path ? readFile(*item->file->path) : QByteArray();
}

// Makes `to` reachable from `from` again by its announced address, without connecting.
void announce(ChatNode& from, ChatNode& to) {
    const std::shared_ptr<PeerState> p = from.peer(to.id());
    p->address = QStringLiteral("127.0.0.1");
    p->port = to.port();
    p->lastAnnounced = Clock::ms();
}

Json fileMessage(const char* type, const QString& fileId) {
    return Json{{"t", type}, {"fid", ustr(fileId)}};
}

// The wire streams `data` from `from` as a holder would.
void streamFrom(Wire& w, const QString& fileId, const QByteArray& data, qint64 from) {
    Json start = fileMessage("file-start", fileId);
    start["from"] = from;
    w.send(start);
    for (qint64 at = from; at < data.size(); at += fileChunkSize) {
        const QByteArray piece = data.mid(at, fileChunkSize);
        run(w.channel->sendChunk(fileId, piece));
    }
    Json end = fileMessage("file-end", fileId);
    end["sha256"] = std::string(64, '0');  // not what the downloader checks
    w.send(end);
}

struct Setup {
    NodeFixture f;
    ChatNode& a = f.add(QStringLiteral("a"));
    ChatNode& b = f.add(QStringLiteral("b"));
    ChatNode& c = f.add(QStringLiteral("c"));
    Wire w{QStringLiteral("w")};
    std::shared_ptr<const Group> g;
    QByteArray data;
    ChatItem item;

    // A posts a file of `size` bytes to a group of a, b, c and the wire; b and c have the
    // announcement, and the wire is connected to c.
    explicit Setup(qint64 size) {
        mesh({&a, &b, &c});
        g = run(a.createGroup(QStringLiteral("Tài liệu"), {b.id(), c.id(), w.id()}));
        QVERIFY(spinUntil([&] { return b.group(g->id) && c.group(g->id); }));
        w.open(c);
        data = noise(size, 7);
        const QString path = writeFile(f.dir.filePath(QStringLiteral("src/báo cáo.bin")), data);
        item = *run(a.sendGroupFile(g->id, path));
        QVERIFY(
            spinUntil([&] { return stateOf(b, g->id, item.id) && stateOf(c, g->id, item.id); }));
    }
};

}  // namespace

class TestNodeGroupFiles : public QObject {
    Q_OBJECT

private slots:
    void announcementAndTheAuthorAskedFirst() {
        Setup s(300'000);
        const FileInfo& mine = *s.item.file;
        QCOMPARE(mine.name, QStringLiteral("báo cáo.bin"));
        QCOMPARE(mine.size, qint64(300'000));
        QCOMPARE(*mine.sha, QString::fromLatin1(crypto::sha256(s.data).toHex()));
        QCOMPARE_FILE_STATE(mine.state, FileState::done);
        QCOMPARE(mine.transferred, mine.size);
        const ChatItem* offered = s.c.find(s.g->conversationId(), s.item.id);
        QCOMPARE(offered->file->name, mine.name);
        QCOMPARE(offered->file->sha, mine.sha);
        QCOMPARE_FILE_STATE(offered->file->state, FileState::offered);
        QVERIFY(!offered->file->path);
        QCOMPARE(s.c.unread(s.g->conversationId()), 1);

        // B and the wire are connected too; C still asks the author.
        run(s.b.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(reaches(s.b, s.g->id, s.item.id, FileState::done));
        run(s.c.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(reaches(s.c, s.g->id, s.item.id, FileState::done));
        QCOMPARE(savedBytes(s.c, s.g->id, s.item.id), s.data);
        QVERIFY(s.w.received("gfile-get").isEmpty());
        QVERIFY(!s.c.transfers.groupHolders.contains(s.item.id));
        // A completed copy can be served on.
        QVERIFY(s.c.canServe(s.c.find(s.g->conversationId(), s.item.id)));
        // Done files are not fetched again.
        run(s.c.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(!s.c.transfers.groupHolders.contains(s.item.id));
    }

    void authorAwayTheConnectedHolderFirstThenTheNext() {
        Setup s(200'000);
        run(s.b.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(reaches(s.b, s.g->id, s.item.id, FileState::done));
        cut(s.a, s.c);
        cut(s.b, s.c);
        announce(s.c, s.b);

        run(s.c.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(spinUntil([&] { return !s.w.received("gfile-get").isEmpty(); }));
        QCOMPARE_JSON(s.w.received("gfile-get").first(), (Json{{"t", "gfile-get"},
                                                               {"gid", ustr(s.g->id)},
                                                               {"fid", ustr(s.item.id)},
                                                               {"from", 0}}));
        QVERIFY(!NodeFixture::connected(s.c, s.b));
        s.w.send(fileMessage("gfile-miss", s.item.id));
        QVERIFY(reaches(s.c, s.g->id, s.item.id, FileState::done));
        QCOMPARE(savedBytes(s.c, s.g->id, s.item.id), s.data);
    }

    void aTruncatedHolderMissesAndTheNextResumesAtThePartFile() {
        Setup s(250'000);
        // The author's copy is cut short; an earlier attempt left 100,000 good bytes here.
        QFile::resize(*s.item.file->path, 1000);
        const qint64 kept = 100'000;
        writeFile(s.c.partFilePath(s.item.id), s.data.left(kept));
        std::vector<std::pair<FileState, qint64>> seen;
        QObject::connect(
            &s.c, &ChatNode::itemChanged, &s.c, [&](const QString&, const QString& id) {
                if (const ChatItem* now = s.c.find(s.g->conversationId(), id); now && now->file)
                    seen.push_back({now->file->state, now->file->transferred});
            });
        cut(s.b, s.c);

        run(s.c.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(spinUntil([&] { return !s.w.received("gfile-get").isEmpty(); }));
        QCOMPARE_JSON(s.w.received("gfile-get").first()["from"], Json(kept));
        streamFrom(s.w, s.item.id, s.data, kept);
        QVERIFY(reaches(s.c, s.g->id, s.item.id, FileState::done));
        QCOMPARE(savedBytes(s.c, s.g->id, s.item.id), s.data);
        QVERIFY(!QFileInfo::exists(s.c.partFilePath(s.item.id)));
        // Every attempt continued from the part file; nothing started over from 0.
        QVERIFY(std::find(seen.begin(), seen.end(), std::pair{FileState::transferring, kept}) !=
                seen.end());
        for (const auto& [state, bytes] : seen)
            QVERIFY(state != FileState::transferring || bytes >= kept);
    }

    void wrongBytesMoveOnAndNoHolderLeftFails() {
        Setup s(150'000);
        run(s.b.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(reaches(s.b, s.g->id, s.item.id, FileState::done));
        cut(s.a, s.c);
        cut(s.b, s.c);
        announce(s.c, s.b);

        run(s.c.downloadGroupFile(s.g->id, s.item.id));
        QVERIFY(spinUntil([&] { return !s.w.received("gfile-get").isEmpty(); }));
        QByteArray wrong = s.data;
        wrong[77] = char(wrong[77] ^ 1);
        streamFrom(s.w, s.item.id, wrong, 0);
        QVERIFY(reaches(s.c, s.g->id, s.item.id, FileState::done));
        QCOMPARE(savedBytes(s.c, s.g->id, s.item.id), s.data);

        // A member with nobody left to ask ends in failed, and may try again later.
        Setup t(1000);
        cut(t.a, t.c);
        cut(t.b, t.c);
        run(t.c.downloadGroupFile(t.g->id, t.item.id));
        QVERIFY(spinUntil([&] { return !t.w.received("gfile-get").isEmpty(); }));
        t.w.send(fileMessage("gfile-miss", t.item.id));
        QVERIFY(reaches(t.c, t.g->id, t.item.id, FileState::failed));
        QVERIFY(!t.c.transfers.groupHolders.contains(t.item.id));
        NodeFixture::connect(t.c, t.a);
        run(t.c.downloadGroupFile(t.g->id, t.item.id));
        QVERIFY(reaches(t.c, t.g->id, t.item.id, FileState::done));
    }

    void theHolderSideOffsetsRefusalsAndRestarts() {
        Setup s(4'000'000);
        Wire x(QStringLiteral("x"));  // not a member
        Wire& w = s.w;
        w.channel->close();
        w.inbox->clear();
        w.open(s.a);
        x.open(s.a);
        auto get = [&](Wire& who, qint64 from) {
            who.send(Json{{"t", "gfile-get"},
                          {"gid", ustr(s.g->id)},
                          {"fid", ustr(s.item.id)},
                          {"from", from}});
        };
        auto starts = [&] {
            QList<qint64> out;
            for (const Json& m : w.received("file-start"))
                out.append(m["from"].get<qint64>());
            return out;
        };

        x.send(Json{
            {"t", "gfile-get"}, {"gid", ustr(s.g->id)}, {"fid", ustr(s.item.id)}, {"from", 0}});
        QVERIFY(spinUntil([&] { return !x.received("gfile-miss").isEmpty(); }));
        QCOMPARE_JSON(x.received("gfile-miss").first(), fileMessage("gfile-miss", s.item.id));

        const qint64 size = s.data.size();
        for (qint64 from : {size, size + 10, qint64(5)}) {
            w.inbox->clear();
            get(w, from);
            QVERIFY(spinUntil([&] { return !w.received("file-end").isEmpty(); }));
            QCOMPARE(starts(), QList<qint64>{from == 5 ? 5 : 0});
            QCOMPARE_JSON(w.received("file-end").first()["sha256"], Json(ustr(*s.item.file->sha)));
        }

        // A repeated request stops the running stream, which ends without "file-end".
        w.inbox->clear();
        get(w, 0);
        get(w, 300'000);
        QVERIFY(spinUntil([&] { return !w.received("file-end").isEmpty(); }));
        QVERIFY(w.quietFor(100));
        QCOMPARE(starts(), (QList<qint64>{0, 300'000}));
        QCOMPARE(w.received("file-end").size(), qsizetype(1));
        QVERIFY(s.a.transfers.groupServes.isEmpty());

        // A source that changed is answered with "gfile-miss".
        QFile::resize(*s.item.file->path, 10);
        w.inbox->clear();
        get(w, 0);
        QVERIFY(spinUntil([&] { return !w.received("gfile-miss").isEmpty(); }));
        QVERIFY(w.received("file-start").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNodeGroupFiles)
#include "test_node_group_files.moc"
