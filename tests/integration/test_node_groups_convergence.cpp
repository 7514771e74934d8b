// The property group conversations exist for: members that are cut off from each other at
// random, while they write, rename, leave and add, end with the same group document and the
// same signed items once the network heals and a few reconciliation rounds have run.
// Each seed is one data row, so a failure names its seed.

#include "group_fixture.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <set>

using namespace velorin;
using namespace velorin::testing;

namespace {

using Link = std::pair<int, int>;

class World {
public:
    World(NodeFixture& fixture, quint32 seed) : f(fixture), rng(seed) {
        const int count = 6 + int(seed % 3);
        for (int i = 0; i < count; ++i)
            nodes.push_back(&f.add(QStringLiteral("n%1").arg(i)));
        mesh(nodes);
    }

    NodeFixture& f;
    QRandomGenerator rng;
    std::vector<ChatNode*> nodes;
    QString groupId;
    int changes = 0;
    int texts = 0;
    int cuts = 0;
    int leaves = 0;
    int adds = 0;

    int size() const { return int(nodes.size()); }

    std::vector<Link> links(bool up) const {
        std::vector<Link> out;
        for (int i = 0; i < size(); ++i) {
            for (int j = i + 1; j < size(); ++j) {
                if (NodeFixture::connected(*nodes[i], *nodes[j]) == up)
                    out.push_back({i, j});
            }
        }
        return out;
    }

    void restore(const Link& link) {
        ChatNode& x = *nodes[link.first];
        ChatNode& y = *nodes[link.second];
        run(x.connectTo(QStringLiteral("127.0.0.1"), y.port()));
        spinUntil([&] { return NodeFixture::connected(x, y) && NodeFixture::connected(y, x); });
    }

    // Lets the loopback traffic of the last steps arrive.
    static void settle(int ms = 30) {
        spinUntil([] { return false; }, ms);
    }

    // Moves the clock and runs every node's group schedule.
    void tick(qint64 ms) {
        f.clock.advanceMs(ms);
        for (ChatNode* n : nodes)
            n->syncGroupsDue();
    }

    // One random step of the network or of a member.
    void step() {
        const int what = int(rng.bounded(100));
        if (what < 15) {
            const auto up = links(true);
            if (!up.empty()) {
                const Link l = up[rng.bounded(quint32(up.size()))];
                cut(*nodes[l.first], *nodes[l.second]);
                ++cuts;
            }
        } else if (what < 27) {
            const auto down = links(false);
            if (!down.empty())
                restore(down[rng.bounded(quint32(down.size()))]);
        } else {
            act();
        }
        settle();
        tick(qint64(rng.bounded(1000, 20000)));
    }

    void act() {
        ChatNode& n = *nodes[rng.bounded(quint32(size()))];
        const std::shared_ptr<const Group> g = n.group(groupId);
        if (!g || !n.isActiveGroup(*g))
            return;
        const int what = int(rng.bounded(100));
        if (what < 60 || changes >= 12) {
            run(n.sendGroupText(groupId, QStringLiteral("tin %1").arg(++texts)));
        } else if (what < 75) {
            ++changes;
            run(n.renameGroup(groupId, QStringLiteral("Tên %1").arg(changes)));
        } else if (what < 87) {
            // A member leaves while linked to everyone. One that leaves in the same version
            // as another change elsewhere forks the document: whoever takes the other
            // branch can never accept a later version without the leaver, since only the
            // creator removes others.
            if (n.id() == g->creator || g->members.size() <= 3)
                return;
            const int self = int(std::find(nodes.begin(), nodes.end(), &n) - nodes.begin());
            for (const Link& l : links(false)) {
                if (l.first == self || l.second == self)
                    restore(l);
            }
            settle(100);
            ++changes;
            ++leaves;
            run(n.leaveGroup(groupId));
        } else {
            for (ChatNode* other : nodes) {
                if (!g->hasMember(other->id())) {
                    ++changes;
                    ++adds;
                    run(n.addGroupMembers(groupId, {other->id()}));
                    return;
                }
            }
        }
    }

    // The newest document any node holds.
    std::shared_ptr<const Group> newest() const {
        std::shared_ptr<const Group> best;
        for (ChatNode* n : nodes) {
            const auto g = n->group(groupId);
            if (g && (!best || g->version > best->version ||
                      (g->version == best->version && g->by > best->by)))
                best = g;
        }
        return best;
    }

    // The ids of the signed items whose authors are members of `g` (a removed member's
    // texts are refused by members that already know of the removal).
    static QStringList windowIds(ChatNode& n, const Group& g) {
        QStringList ids;
        for (const ChatItem& item : n.recentGroupMessages(g)) {
            if (item.author && g.hasMember(*item.author))
                ids.append(item.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Empty when converged; otherwise what differs.
    QString difference() const {
        const std::shared_ptr<const Group> g = newest();
        if (!g)
            return QStringLiteral("no group");
        std::optional<QStringList> reference;
        for (ChatNode* n : nodes) {
            if (!g->hasMember(n->id()))
                continue;
            const auto held = n->group(groupId);
            if (!held || held->envelope != g->envelope)
                return QStringLiteral("%1 holds version %2, newest is %3")
                    .arg(n->name())
                    .arg(held ? held->version : 0)
                    .arg(g->version);
            const QStringList ids = windowIds(*n, *g);
            if (!reference)
                reference = ids;
            else if (ids != *reference)
                return QStringLiteral("%1 holds %2 items, another member %3")
                    .arg(n->name())
                    .arg(ids.size())
                    .arg(reference->size());
        }
        return QString();
    }

    // Each node's view, for a failure report.
    QString describe() const {
        QStringList lines;
        for (ChatNode* n : nodes) {
            const auto held = n->group(groupId);
            QStringList members;
            if (held) {
                for (const auto& m : held->members)
                    members.append(m.first.left(4));
            }
            lines.append(QStringLiteral("%1 [%2]: v%3 by %4 members %5 items %6")
                             .arg(n->name(), n->id().left(4))
                             .arg(held ? held->version : 0)
                             .arg(held ? held->by.left(4) : QString())
                             .arg(members.join(','))
                             .arg(held ? n->recentGroupMessages(*held).size() : 0));
        }
        return lines.join(QStringLiteral("\n"));
    }

    // No conversation holds an item twice.
    QString duplicates() const {
        for (ChatNode* n : nodes) {
            QSet<QString> seen;
            for (const ChatItem& item : n->messages(QStringLiteral("g_") + groupId)) {
                if (seen.contains(item.id))
                    return n->name() + QStringLiteral(" holds ") + item.id +
                           QStringLiteral(" twice");
                seen.insert(item.id);
            }
        }
        return QString();
    }
};

}  // namespace

class TestNodeGroupsConvergence : public QObject {
    Q_OBJECT

private slots:
    void convergesAfterPartitionsHeal_data() {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : {11u, 23u, 37u, 4242u})
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }

    void convergesAfterPartitionsHeal() {
        QFETCH(quint32, seed);
        NodeFixture f;
        World world(f, seed);
        QStringList others;
        for (ChatNode* n : world.nodes)
            others.append(n->id());
        world.groupId = run(world.nodes[0]->createGroup(QStringLiteral("Tổ"), others))->id;
        QVERIFY(spinUntil([&] {
            for (ChatNode* n : world.nodes) {
                if (!n->group(world.groupId))
                    return false;
            }
            return true;
        }));

        for (int i = 0; i < 60; ++i)
            world.step();

        // The network heals; a few reconciliation rounds follow.
        for (const Link& l : world.links(false))
            world.restore(l);
        QString difference;
        for (int round = 0; round < 8; ++round) {
            World::settle(200);
            world.tick(61'000);
            if (spinUntil([&] { return world.difference().isEmpty(); }, 1500))
                break;
        }
        difference = world.difference();
        const QByteArray report = QStringLiteral("seed %1: %2 (%3 texts, %4 changes)\n%5")
                                      .arg(seed)
                                      .arg(difference)
                                      .arg(world.texts)
                                      .arg(world.changes)
                                      .arg(difference.isEmpty() ? QString() : world.describe())
                                      .toUtf8();
        QVERIFY2(difference.isEmpty(), report.constData());
        const QString twice = world.duplicates();
        QVERIFY2(twice.isEmpty(), qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(twice)));
        qInfo("seed %u: %d texts, %d changes (%d leaves, %d adds), %d cuts", seed, world.texts,
              world.changes, world.leaves, world.adds, world.cuts);
        // Something happened: texts went around, links were cut, the document moved on.
        QVERIFY(world.texts > 0 && world.cuts > 0 && world.changes > 0);
        QVERIFY(!World::windowIds(*world.nodes[0], *world.newest()).isEmpty() ||
                !world.newest()->hasMember(world.nodes[0]->id()));
    }
};

QTEST_GUILESS_MAIN(TestNodeGroupsConvergence)
#include "test_node_groups_convergence.moc"
