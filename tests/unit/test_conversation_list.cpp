/*
 * Checks how conversation rows are ordered and filtered, which chat item counts as the latest
 * visible one, and how people are sorted. The Fixture owns PeerState records, and the rows it
 * builds point at them or at a shared Group. The ordering tests install a ManualClock fixed at now
 * through ScopedClock, and online peers are given a lastAnnounced just before that time.
 */
#include "conversation_list.h"

#include "groups.h"
#include "util/clock.h"

#include <QTest>

#include <deque>
#include <memory>

using namespace velorin;

namespace {

// A fixed time in milliseconds; order and people install it on a ManualClock, and online peers are
// marked relative to it.
constexpr qint64 now = 1'800'000'000'000;

// With hiddenMarker the item is a system item whose text begins with recall:, the kind
// lastVisibleItem passes over; the id is the timestamp as text.
ChatItem item(qint64 ts, bool hiddenMarker = false) {
    ChatItem i;
    i.id = QString::number(ts);
    i.ts = ts;
    i.text = hiddenMarker ? QStringLiteral("recall:x") : QStringLiteral("hi");
    i.system = hiddenMarker;
    return i;
}

class Fixture {
public:
    const PeerState* peer(const QString& id, const QString& name, bool online) {
        // A deque keeps earlier elements at their addresses when one is added, so the pointers
        // handed out stay valid for the rows built from them.
        peers.emplace_back(Contact{id, name, {}, {}, {}, false});
        if (online)
            peers.back().lastAnnounced = now - 1000;
        return &peers.back();
    }

    Conversation row(const PeerState* p, std::optional<qint64> last = {}, int unread = 0) {
        Conversation c;
        c.id = p->contact.id;
        c.peer = p;
        if (last)
            c.last = item(*last);
        c.unread = unread;
        return c;
    }

    Conversation groupRow(const QString& name, std::optional<qint64> last = {}) {
        auto g = std::make_shared<Group>();
        g->id = name;
        g->name = name;
        Conversation c;
        // Group rows take their id from conversationId, which the expected order shows as g_
        // followed by the group id.
        c.id = g->conversationId();
        c.group = g;
        if (last)
            c.last = item(*last);
        return c;
    }

    std::deque<PeerState> peers;
};

QStringList ids(const QList<Conversation>& rows) {
    QStringList out;
    for (const Conversation& r : rows)
        out.append(r.id);
    return out;
}

}  // namespace

class TestConversationList : public QObject {
    Q_OBJECT

private slots:
    void lastVisible() {
        // An empty or all-hidden list gives no item; a hidden last item is skipped for the newest
        // visible one before it.
        QCOMPARE(lastVisibleItem({}), std::nullopt);
        QCOMPARE(lastVisibleItem({item(1, true)}), std::nullopt);
        QCOMPARE(lastVisibleItem({item(1), item(2), item(3, true)})->ts, qint64(2));
    }

    void order() {
        ManualClock clock(now);
        ScopedClock scoped(clock);
        Fixture f;
        const QList<Conversation> rows{
            f.row(f.peer("quiet-offline-b", "Bình", false)),
            f.row(f.peer("quiet-online-z", "zed", true)),
            f.row(f.peer("recent", "X", false), now - 60'000),
            f.row(f.peer("older-online", "Y", true), now - 120'000),
            f.row(f.peer("older-offline", "A", false), now - 120'000),
            f.groupRow("team", now - 30'000),
            f.row(f.peer("pinned-empty", "P", false)),
            f.row(f.peer("quiet-offline-a", "an", false)),
            f.row(f.peer("quiet-online-a", "Anh", true)),
        };
        // Pinned rows come first even without messages, then rows with a last message, newest
        // first (the group at 30 s ago before 60 s ago), and at equal times online before offline.
        // Rows without messages follow, online before offline, each by name regardless of case:
        // "an" comes before "Bình" although a plain code-unit comparison puts 'B' before 'a'.
        QCOMPARE(ids(arrangeConversations(rows, {"pinned-empty"}, {})),
                 (QStringList{"pinned-empty", "g_team", "recent", "older-online", "older-offline",
                              "quiet-online-a", "quiet-online-z", "quiet-offline-a",
                              "quiet-offline-b"}));
    }

    void hiddenRows() {
        Fixture f;
        const QList<Conversation> rows{
            f.row(f.peer("empty", "E", false)),
            f.row(f.peer("with-message", "M", false), now),
            f.row(f.peer("with-unread", "U", false), std::nullopt, 2),
            f.row(f.peer("shown", "S", false)),
        };
        // The third argument lists hidden ids: a hidden row stays when it has a last message or
        // unread items, so only "empty" disappears, and the kept rows are ordered as usual, with
        // with-unread after shown by name.
        QCOMPARE(ids(arrangeConversations(rows, {}, {"empty", "with-message", "with-unread"})),
                 (QStringList{"with-message", "shown", "with-unread"}));
    }

    void people() {
        ManualClock clock(now);
        ScopedClock scoped(clock);
        Fixture f;
        QList<const PeerState*> peers{f.peer("a", "Zoe", false), f.peer("b", "bảo", true),
                                      f.peer("c", "An", false), f.peer("d", "Cúc", true),
                                      f.peer("e", "Dũng", false)};
        const QHash<QString, qint64> last{{"a", 50}, {"d", 10}, {"e", 50}};
        // Peers without an entry count as 0. Online peers come first (Cúc at 10 before bảo at 0),
        // then offline ones by latest activity, with equal times (Dũng and Zoe at 50) ordered by
        // name.
        sortPeers(peers, [&](const QString& id) { return last.value(id, 0); });
        QStringList names;
        for (const PeerState* p : peers)
            names.append(p->contact.name);
        QCOMPARE(names, (QStringList{"Cúc", "bảo", "Dũng", "Zoe", "An"}));
    }
};

QTEST_GUILESS_MAIN(TestConversationList)
#include "test_conversation_list.moc"
