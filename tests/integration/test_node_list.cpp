// The node's sidebar operations: the order and filtering of the conversation list and the
// people list, the pinned/muted/hidden flags and their saving, deleting a person, search
// over every conversation, the versions around, transcripts and the media index.

#include "announcement.h"
#include "node_fixture.h"
#include "protocol.h"
#include "settings.h"
#include "util/crypto.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

// One minute in milliseconds, the unit of the timestamps given to textItem.
constexpr qint64 minute = 60'000;

// 20 random bytes as hex give a 40-character id, so each call yields a fresh peer.
QString randomPeerId() {
    return QString::fromLatin1(crypto::randomBytes(20).toHex());
}

// Collects each row's title in list order, so a list comparison also checks the order.
QStringList titles(const QList<Conversation>& rows) {
    QStringList out;
    for (const Conversation& row : rows)
        out << row.title();
    return out;
}

QStringList names(const QList<std::shared_ptr<PeerState>>& peers) {
    QStringList out;
    for (const auto& p : peers)
        out << p->contact.name;
    return out;
}

}  // namespace

class TestNodeList : public QObject {
    Q_OBJECT

private slots:
    // Five contacts. Gone is marked removed and never listed. Bình has the newest message, Chi an
    // older one, Dũng is online without messages, and An has neither.
    void ordersAndFiltersTheLists() {
        NodeFixture f;
        ChatNode& n = f.add(QStringLiteral("n"));
        const QString an = randomPeerId(), binh = randomPeerId(), chi = randomPeerId(),
                      dung = randomPeerId(), gone = randomPeerId();
        n.addContact(an, QStringLiteral("An"));
        n.addContact(binh, QStringLiteral("Bình"));
        n.addContact(chi, QStringLiteral("Chi"));
        n.addContact(dung, QStringLiteral("Dũng"));
        n.addContact(gone, QStringLiteral("Gone"));
        n.store->removed.insert(gone);
        const qint64 now = Clock::ms();
        n.addItem(textItem(binh, now, QStringLiteral("mới")));
        n.addItem(textItem(chi, now - minute, QStringLiteral("cũ")));
        n.peer(dung)->lastAnnounced = now;  // online, no messages

        // Activity first, then presence, then the name; people without messages last.
        QCOMPARE(titles(n.conversations()), (QStringList{"Bình", "Chi", "Dũng", "An"}));
        // The people list puts presence first.
        QCOMPARE(names(n.peers()), (QStringList{"Dũng", "Bình", "Chi", "An"}));

        // Pinned without messages sorts above a message from a minute ago.
        run(n.setPinned(an, true));
        // A pinned row with no messages sorts above Bình's message, which is only seconds old.
        QVERIFY(n.isPinned(an));
        QCOMPARE(titles(n.conversations()), (QStringList{"An", "Bình", "Chi", "Dũng"}));

        // Hidden rows stay while they hold messages; empty ones come back with an unread mark.
        run(n.setHidden(chi, true));
        // Chi holds a message and stays listed; Dũng has none and disappears.
        run(n.setHidden(dung, true));
        QVERIFY(n.isHidden(dung));
        QCOMPARE(titles(n.conversations()), (QStringList{"An", "Bình", "Chi"}));
        // Marking the empty hidden row unread brings it back, last in the list, with an unread
        // count of 1.
        n.markUnread(dung);
        QCOMPARE(titles(n.conversations()), (QStringList{"An", "Bình", "Chi", "Dũng"}));
        QCOMPARE(n.conversations().last().unread, 1);

        // Unpinned, An drops back below the conversations that have activity.
        run(n.setPinned(an, false));
        QVERIFY(!n.isPinned(an));
        QCOMPARE(titles(n.conversations()).first(), QStringLiteral("Bình"));
    }

    // The spies count b's notification signal and its change signal while a's conversation is
    // muted and unmuted.
    void flagsAreSavedAndMutingSilences() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        QSignalSpy incoming(&b, &ChatNode::incoming);
        QSignalSpy changes(&b, &ChatNode::changes);

        run(b.setMuted(a.id(), true));
        run(b.setMuted(a.id(), true));  // switching on twice keeps one entry
        QVERIFY(b.isMuted(a.id()));
        QVERIFY(changes.size() > 0);
        // The muted list is persisted in b's settings file, holding a's id once.
        const AppSettings saved = run(AppSettings::load(b.store->settingsFile()));
        QCOMPARE(saved.muted, QStringList{a.id()});

        // A message in a muted conversation is stored and counted as unread but emits no incoming
        // signal.
        const ChatItem quiet = run(a.sendText(b.id(), QStringLiteral("im lặng")));
        QVERIFY(spinUntil([&] { return b.find(a.id(), quiet.id) != nullptr; }));
        QCOMPARE(b.unread(a.id()), 1);  // still counted
        QCOMPARE(incoming.size(), 0);   // but no notification

        // Unmuting removes the entry from the saved file, and the next message notifies again.
        run(b.setMuted(a.id(), false));
        QCOMPARE(run(AppSettings::load(b.store->settingsFile())).muted, QStringList{});
        run(a.sendText(b.id(), QStringLiteral("chào")));
        QVERIFY(spinUntil([&] { return incoming.size() == 1; }));
    }

    // Search ignores case, diacritics and surrounding spaces. A one-letter query finds nothing.
    // "lo" matches only "lớn", and "bao cao" matches the file name. Both lists are sorted before
    // comparing, because the newest-first order is checked separately.
    void searchesEveryConversation_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");  // texts or file names, newest first
        const QStringList roads{"đường", "ĐƯỜNG lớn", "duong"};
        QTest::newRow("with diacritics") << "Đường" << roads;
        QTest::newRow("without diacritics") << "  duong " << roads;
        QTest::newRow("upper case") << "ĐƯỜNG" << roads;
        QTest::newRow("file name") << "bao cao" << QStringList{"Báo cáo.pdf"};
        QTest::newRow("one letter") << "đ" << QStringList{};
        QTest::newRow("two letters") << "lo" << QStringList{"ĐƯỜNG lớn"};
    }

    // Items span two conversations. The newest one is a system notice reading "duong", and no row
    // expects it, so system items are never found.
    void searchesEveryConversation() {
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        NodeFixture f;
        ChatNode& n = f.add(QStringLiteral("n"));
        const QString p = randomPeerId(), q = randomPeerId();
        n.addContact(p, QStringLiteral("P"));
        n.addContact(q, QStringLiteral("Q"));
        const qint64 now = Clock::ms();
        n.addItem(textItem(p, now - 4 * minute, QStringLiteral("duong")));
        n.addItem(textItem(q, now - 3 * minute, QStringLiteral("ĐƯỜNG lớn"), true));
        n.addItem(textItem(p, now - 2 * minute, QStringLiteral("đường")));
        ChatItem file = textItem(q, now - minute, QString());
        file.text.reset();
        file.file = FileInfo{QStringLiteral("Báo cáo.pdf"), 10, {}, {}, FileState::offered, 0};
        n.addItem(file);
        ChatItem notice = textItem(p, now, QStringLiteral("duong"));
        notice.system = true;
        n.addItem(notice);

        QStringList got;
        // A file hit is represented by its file name, any other hit by its text.
        for (const SearchHit& hit : n.search(query))
            got << (hit.item.file ? hit.item.file->name : *hit.item.text);
        got.sort();
        found.sort();
        QCOMPARE(got, found);
        // Hits must come back newest first; equal timestamps are allowed.
        const QList<SearchHit> hits = n.search(query);
        for (qsizetype i = 1; i < hits.size(); ++i)
            QVERIFY(hits[i - 1].item.ts >= hits[i].item.ts);
    }

    // 75 matching items, with i = 0 the newest. Only the 60 newest come back, from "họp 0" down to
    // "họp 59", and each hit names the conversation it came from.
    void searchGivesTheSixtyNewest() {
        NodeFixture f;
        ChatNode& n = f.add(QStringLiteral("n"));
        const QString p = randomPeerId();
        n.addContact(p, QStringLiteral("P"));
        const qint64 now = Clock::ms();
        for (int i = 0; i < 75; ++i)
            n.addItem(textItem(p, now - i * minute, QStringLiteral("họp %1").arg(i)));
        const QList<SearchHit> hits = n.search(QStringLiteral("hop"));
        QCOMPARE(hits.size(), 60);
        QCOMPARE(*hits.first().item.text, QStringLiteral("họp 0"));
        QCOMPARE(*hits.last().item.text, QStringLiteral("họp 59"));
        QCOMPARE(hits.first().conversationId, p);
    }

    void searchFollowsChangesBetweenSearches() {
        // The node keeps folded texts between searches; a recalled, deleted or forgotten
        // message must not be found by the next search, a new one must.
        NodeFixture f;
        ChatNode& n = f.add(QStringLiteral("n"));
        const QString p = randomPeerId(), q = randomPeerId();
        n.addContact(p, QStringLiteral("P"));
        n.addContact(q, QStringLiteral("Q"));
        const qint64 now = Clock::ms();
        const ChatItem recalled = textItem(p, now - 3 * minute, QStringLiteral("báo giá một"));
        const ChatItem deleted = textItem(p, now - 2 * minute, QStringLiteral("báo giá hai"));
        n.addItem(recalled);
        n.addItem(deleted);
        n.addItem(textItem(q, now - minute, QStringLiteral("báo giá ba")));
        // Runs a fresh search on each call, so it reflects the node's state at that moment.
        const auto texts = [&] {
            QStringList got;
            for (const SearchHit& hit : n.search(QStringLiteral("bao gia")))
                got << *hit.item.text;
            return got;
        };
        QCOMPARE(texts(), (QStringList{"báo giá ba", "báo giá hai", "báo giá một"}));

        // After the recall, the local delete and a new upper-case message, the next search must
        // show the new message and no longer show the two removed ones.
        n.markRecalled(*n.find(p, recalled.id));
        run(n.deleteLocally(p, deleted.id));
        n.addItem(textItem(p, now, QStringLiteral("BÁO GIÁ bốn")));
        QCOMPARE(texts(), (QStringList{"BÁO GIÁ bốn", "báo giá ba"}));

        // Deleting Q's conversation removes its message from later searches.
        run(n.deleteConversation(q));
        QCOMPARE(texts(), QStringList{"BÁO GIÁ bốn"});
    }

    // b deletes a's conversation after receiving one message. That clears the lists, the messages
    // and the unread count, drops the stored contact, records a as removed and ends the
    // connection.
    void deletedPersonStaysGoneUntilTheyWrite() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const ChatItem hello = run(a.sendText(b.id(), QStringLiteral("chào")));
        QVERIFY(spinUntil([&] { return b.find(a.id(), hello.id) != nullptr; }));
        QCOMPARE(b.unread(a.id()), 1);

        run(b.deleteConversation(a.id()));
        QVERIFY(b.conversations().isEmpty());
        QVERIFY(b.peers().isEmpty());
        QVERIFY(b.messages(a.id()).isEmpty());
        QCOMPARE(b.unread(a.id()), 0);
        QVERIFY(!b.isStoredContact(a.id()));
        QVERIFY(b.store->removed.contains(a.id()));
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(a, b); }));

        // Their announcements are ignored.
        Announcement heard;
        // The announcement is built by hand from a's id, name and port on loopback, as if heard on
        // the network.
        heard.id = a.id();
        heard.name = a.name();
        heard.address = QHostAddress(QHostAddress::LocalHost);
        heard.port = a.port();
        b.onAnnouncement(heard);
        QVERIFY(b.conversations().isEmpty());

        // A message from them brings them back.
        const ChatItem again = run(a.sendText(b.id(), QStringLiteral("lại là tôi")));
        QVERIFY(spinUntil([&] { return b.find(a.id(), again.id) != nullptr; }));
        QCOMPARE(titles(b.conversations()), QStringList{a.name()});
        QVERIFY(!b.store->removed.contains(a.id()));
    }

    // Discovery is off in the fixture, so the node hears no announcements of its own and reports
    // no newer version.
    void versionsAround() {
        NodeFixture f;
        ChatNode& n = f.add(QStringLiteral("n"));
        QVERIFY(!n.heardOwnAnnouncements());  // discovery is off
        QVERIFY(!n.newerVersionAround());
        const QStringList versions{"0.14.4", "0.15.0", "0.14.4", "0.14.4"};
        // Four peers count as present because each has a lastAnnounced time. The fifth peer has
        // none, so its 0.16.0 is ignored in the counts and in newerVersionAround.
        for (const QString& version : versions) {
            const QString id = randomPeerId();
            n.addContact(id, id.left(6));
            n.peer(id)->version = version;
            n.peer(id)->lastAnnounced = Clock::ms();
        }
        const QString offline = randomPeerId();
        n.addContact(offline, QStringLiteral("offline"));
        n.peer(offline)->version = QStringLiteral("0.16.0");

        // Each version appears once with its number of present peers: three at 0.14.4, one at
        // 0.15.0.
        const QList<QPair<QString, int>> counts = n.versionsAround();
        QCOMPARE(counts.size(), 2);
        QCOMPARE(counts[0], qMakePair(QStringLiteral("0.14.4"), 3));
        QCOMPARE(counts[1], qMakePair(QStringLiteral("0.15.0"), 1));
        QCOMPARE(n.newerVersionAround(), std::optional<QString>(QStringLiteral("0.15.0")));
    }

    // The conversation holds a text from Lan, an outgoing text with a link, and a finished
    // 2048-byte image file.
    void exportsAndIndexes() {
        NodeFixture f;
        ChatNode& n = f.add(QStringLiteral("n"));
        const QString p = randomPeerId();
        n.addContact(p, QStringLiteral("Lan"));
        n.addItem(textItem(p, Clock::ms() - minute, QStringLiteral("xin chào")));
        n.addItem(textItem(p, Clock::ms(), QStringLiteral("xem https://example.org"), true));
        ChatItem photo = textItem(p, Clock::ms(), QString());
        photo.text.reset();
        photo.file = FileInfo{QStringLiteral("ảnh.JPG"), 2048, {}, {}, FileState::done, 2048};
        n.addItem(photo);

        // The target lies in folders that do not exist yet; the test reads back the path the call
        // returns.
        const QString target = f.dir.filePath(QStringLiteral("out/sub/lan.txt"));
        const QString written = run(n.exportConversation(p, target));
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.startsWith(QStringLiteral("Trò chuyện với Lan\n")));
        QVERIFY(text.contains(QStringLiteral("  Lan: xin chào\n")));
        QVERIFY(text.contains(QStringLiteral("  ") + n.name() + QStringLiteral(": xem")));
        // The file line gives the size with a decimal comma: 2048 bytes become "2,0 KB".
        QVERIFY(text.contains(QStringLiteral("Lan gửi file: ảnh.JPG (2,0 KB)")));

        // The upper-case .JPG counts as an image and the URL in the text as a link. A conversation
        // that does not exist has no media.
        QCOMPARE(n.media(p, MediaKind::image).size(), 1);
        QCOMPARE(n.media(p, MediaKind::link).size(), 1);
        QVERIFY(n.media(randomPeerId(), MediaKind::file).isEmpty());
    }
};

// The test has no GUI. The .moc include is needed because the Q_OBJECT class is declared in this
// .cpp file.
QTEST_GUILESS_MAIN(TestNodeList)
#include "test_node_list.moc"
