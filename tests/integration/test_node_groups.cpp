// Group conversations between real nodes on loopback: creating and changing groups with
// their notices, texts with acknowledgements, members who were away, concurrent changes,
// removal, reconciliation by digest and by full lists, the 500-item window, recall order,
// the group limit, and input from the network that must be dropped without an answer.

#include "group_fixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

// Builds the conversation key of a group by prefixing "g_", so an id "abc" gives "g_abc"; every
// lookup of group items in these tests goes through it.
QString conv(const QString& groupId) {
    return QStringLiteral("g_") + groupId;
}

// Returns false when the node holds no document for the group, so waiting on it also covers a
// document that has not arrived yet.
bool holdsVersion(ChatNode& node, const QString& groupId, qint64 version) {
    const std::shared_ptr<const Group> g = node.group(groupId);
    return g && g->version == version;
}

// A signed text of `author` for the group, added to `node`'s conversation as if received.
ChatItem storeSigned(ChatNode& node, const Identity& author, const QString& groupId,
                     const QString& text) {
    // Signs a real group message with the author's identity, so the stored envelope can travel
    // through reconciliation like any received one.
    const GroupMessage m = GroupMessage::create(author, groupId, newUuid(), text);
    ChatItem item;
    item.id = m.id;
    item.peer = conv(groupId);
    // Marked outgoing only when the author is the node itself; the item is added locally and no
    // network traffic is sent.
    item.out = author.id() == node.id();
    item.ts = m.time;
    item.text = text;
    item.status = MessageStatus::delivered;
    item.author = author.id();
    item.env = m.envelope;
    node.addItem(item);
    return item;
}

// Each call takes a fresh id and the fixture clock's current time, so two bodies with the same
// text still differ in id and can carry different signatures.
Json plainBody(const QString& groupId, const QString& author, const Json& text) {
    return Json{{"gid", ustr(groupId)},
                {"id", ustr(newUuid())},
                {"author", ustr(author)},
                {"ts", Clock::ms()},
                {"text", text}};
}

}  // namespace

// Each slot builds its own NodeFixture, so no nodes, links or clock state carry over from one slot
// to the next.
class TestNodeGroups : public QObject {
    Q_OBJECT

private slots:
    void createTalkAndAcknowledge() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        ChatNode& c = f.add(QStringLiteral("c"));
        mesh({&a, &b, &c});
        QSignalSpy incomingA(&a, &ChatNode::incoming);

        // The name is padded with spaces and the creator appears in its own member list, yet the
        // result is trimmed, at version 1, with three members, so the creator is not counted
        // twice.
        const auto g = run(a.createGroup(QStringLiteral("  Dự án  "), {b.id(), c.id(), a.id()}));
        QCOMPARE(g->name, QStringLiteral("Dự án"));
        QCOMPARE(g->version, qint64(1));
        QCOMPARE(g->members.size(), 3);
        QCOMPARE(g->memberName(b.id()), b.name());
        QVERIFY(spinUntil([&] { return b.group(g->id) && c.group(g->id); }));
        // Notices depend on the viewpoint: the creator reads that it created the group, and an
        // added member reads who added it.
        QCOMPARE(noticesOf(a, g->id), QStringList{"Bạn đã tạo nhóm \"Dự án\""});
        QCOMPARE(noticesOf(b, g->id), QStringList{a.name() + " đã thêm bạn vào nhóm \"Dự án\""});
        QVERIFY(b.isActiveGroup(*b.group(g->id)));
        QCOMPARE(b.groups().size(), 1);

        const std::optional<ChatItem> sent = run(b.sendGroupText(g->id, QStringLiteral("Chào")));
        QVERIFY(sent);
        QCOMPARE(sent->author, b.id());
        QVERIFY(spinUntil(
            [&] { return a.find(conv(g->id), sent->id) && c.find(conv(g->id), sent->id); }));
        // Only b's own copy is checked here, waiting for its status to become delivered after the
        // post went out.
        QVERIFY(spinUntil(
            [&] { return b.find(conv(g->id), sent->id)->status == MessageStatus::delivered; }));
        const ChatItem* got = a.find(conv(g->id), sent->id);
        QVERIFY(!got->out);
        QCOMPARE(got->text, QStringLiteral("Chào"));
        QCOMPARE(got->author, b.id());
        // The receiver keeps the sender's signed envelope as it came, not a copy signed again.
        QCOMPARE(got->env, sent->env);
        // One received text gives exactly one unread item and one incoming signal at a.
        QCOMPARE(a.unread(conv(g->id)), 1);
        QCOMPARE(incomingA.size(), 1);

        // Texts over the limit are refused before anything is stored.
        const qsizetype before = a.messages(conv(g->id)).size();
        // 8193 characters throws FormatError, and the message count taken before is unchanged
        // afterwards.
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 run(a.sendGroupText(g->id, QString(8193, QLatin1Char('x')))));
        QCOMPARE(a.messages(conv(g->id)).size(), before);
        // Unknown groups give none; an empty name gives the default.
        QVERIFY(!run(a.sendGroupText(newUuid(), QStringLiteral("x"))));
        QCOMPARE(run(a.createGroup(QStringLiteral("   "), {b.id()}))->name,
                 QStringLiteral("Nhóm mới"));
        QCOMPARE(a.memberName(a.id()), a.name());
        // An id held by no node falls back to its fingerprint as the display name.
        QCOMPARE(a.memberName(QString(40, 'e')), fingerprint(QString(40, 'e')));
    }

    void memberAwayDuringTwoRenamesGetsTheLatestOnce() {
        GroupOfThree three;
        QVERIFY(three.start(QStringLiteral("Một")));
        auto& [f, a, b, c, g] = three;

        // Only c is isolated; a and b stay linked, so b sees a's rename (version 2) before signing
        // its own (version 3).
        cut(a, c);
        cut(b, c);
        run(a.renameGroup(g->id, QStringLiteral("Hai")));
        QVERIFY(spinUntil([&] { return holdsVersion(b, g->id, 2); }));
        run(b.renameGroup(g->id, QStringLiteral("Ba")));
        QVERIFY(spinUntil([&] { return holdsVersion(a, g->id, 3); }));
        QVERIFY(holdsVersion(c, g->id, 1));

        // c is linked back to a only, so b's rename reaches c through a, jumping from version 1 to
        // 3.
        NodeFixture::connect(c, a);
        QVERIFY(spinUntil([&] { return holdsVersion(c, g->id, 3); }));
        QCOMPARE(c.group(g->id)->name, QStringLiteral("Ba"));
        // Only the latest rename leaves a notice at c; the intermediate name "Hai" produces none.
        QCOMPARE(noticesOf(c, g->id).filter(QStringLiteral("đổi tên")),
                 QStringList{b.name() + " đã đổi tên nhóm thành \"Ba\""});
        // Renaming to the same name or to nothing signs nothing.
        run(c.renameGroup(g->id, QStringLiteral("  Ba ")));
        run(c.renameGroup(g->id, QStringLiteral("  ")));
        // The padded "  Ba " trims to the current name and the blank name is ignored, so neither
        // call moves c past version 3.
        QVERIFY(holdsVersion(c, g->id, 3));
    }

    void sameVersionChangesEndOnTheGreatestSigner() {
        GroupOfThree three;
        QVERIFY(three.start(QStringLiteral("G")));
        auto& [f, a, b, c, g] = three;

        // With every link cut, a's rename and b's member addition are both signed as version 2
        // from the same version 1.
        cut(a, b);
        cut(a, c);
        cut(b, c);
        run(a.renameGroup(g->id, QStringLiteral("Tên của a")));
        run(b.addGroupMembers(g->id, {QString(40, 'd')}));
        mesh({&a, &b, &c});
        // std::max on QString compares lexicographically; the test expects the signer with the
        // greater id to win the tie on every node.
        const QString greatest = std::max(a.id(), b.id());
        QVERIFY(spinUntil([&] {
            for (ChatNode* n : {&a, &b, &c}) {
                const auto held = n->group(g->id);
                if (!held || held->version != 2 || held->by != greatest)
                    return false;
            }
            return true;
        }));
        // Equal envelopes, not just equal versions, show that all three nodes kept the same
        // branch.
        QCOMPARE(a.group(g->id)->envelope, b.group(g->id)->envelope);
        QCOMPARE(c.group(g->id)->envelope, b.group(g->id)->envelope);
    }

    void removedMemberSeesYouAndCanNoLongerSend() {
        GroupOfThree three;
        QVERIFY(three.start(QStringLiteral("G")));
        auto& [f, a, b, c, g] = three;

        // Only the creator removes others.
        run(b.removeGroupMember(g->id, c.id()));
        // Checked at once without waiting: had b signed anything, its own copy would already be at
        // version 2.
        QVERIFY(holdsVersion(b, g->id, 1));

        run(a.removeGroupMember(g->id, c.id()));
        QVERIFY(spinUntil([&] { return holdsVersion(c, g->id, 2) && holdsVersion(b, g->id, 2); }));
        // The removed member reads itself as "Bạn" in the notice, while b reads c's name.
        QVERIFY(noticesOf(c, g->id).contains(a.name() + " đã mời Bạn ra khỏi nhóm"));
        QVERIFY(noticesOf(b, g->id).contains(a.name() + " đã mời " + c.name() + " ra khỏi nhóm"));
        QVERIFY(!c.isActiveGroup(*c.group(g->id)));
        QVERIFY(!run(c.sendGroupText(g->id, QStringLiteral("còn đây không?"))));
        run(c.renameGroup(g->id, QStringLiteral("Của tôi")));
        // After removal, c's rename signs nothing and c stays at version 2.
        QVERIFY(holdsVersion(c, g->id, 2));

        run(b.leaveGroup(g->id));
        // Leaving is itself a version step, taking a from 2 to 3 and leaving a as the only member.
        QVERIFY(spinUntil([&] { return holdsVersion(a, g->id, 3); }));
        QVERIFY(noticesOf(a, g->id).contains(b.name() + " đã rời nhóm"));
        QCOMPARE(a.group(g->id)->memberIds(), QStringList{a.id()});

        // Deleting the conversation of a group one has left forgets the group.
        run(c.deleteConversation(conv(g->id)));
        // c is no longer active, so deleting the conversation also drops the document; a is still
        // active and keeps it.
        QVERIFY(!c.group(g->id));
        run(a.deleteConversation(conv(g->id)));
        QVERIFY(a.group(g->id));
    }

    void addedMembersAreNamedInOneNotice() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        ChatNode& c = f.add(QStringLiteral("c"));
        ChatNode& d = f.add(QStringLiteral("d"));
        mesh({&a, &b, &c, &d});
        const auto g = run(a.createGroup(QStringLiteral("G"), {b.id()}));
        QVERIFY(spinUntil([&] { return b.group(g->id) != nullptr; }));
        // b is not the creator, and adding two members at once still gives a single version step.
        run(b.addGroupMembers(g->id, {c.id(), d.id()}));
        QVERIFY(spinUntil([&] { return a.group(g->id)->version == 2 && d.group(g->id); }));
        // The added members in document order (sorted by id).
        QStringList added;
        // Collects the names of c and d in the order of the document's member list, which the
        // expected notice joins with ", ".
        for (const auto& member : a.group(g->id)->members) {
            if (member.first == c.id() || member.first == d.id())
                added.append(member.second);
        }
        QCOMPARE(added.size(), 2);
        QVERIFY(noticesOf(a, g->id).contains(b.name() + " đã thêm " + added.join(", ")));
        QCOMPARE(noticesOf(d, g->id), QStringList{b.name() + " đã thêm bạn vào nhóm \"G\""});
    }

    void postBeforeTheGroupIsKnownAsksForItUnacknowledged() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        // Wire is a raw protocol endpoint whose id is made a member, so the test can send
        // hand-built messages and read every reply.
        Wire w(QStringLiteral("w"));
        // A creates the group while B is out of reach.
        const auto g = run(a.createGroup(QStringLiteral("G"), {b.id(), w.id()}));
        const auto text = run(a.sendGroupText(g->id, QStringLiteral("sớm")));
        // No link between a and b exists yet, so b has never seen the group.
        QVERIFY(!b.group(g->id));

        w.open(b);
        w.send(postOf(*text->env));
        // Without the document, b answers the post with a request that carries only the group id.
        QVERIFY(spinUntil([&] { return !w.received("ginfo-req").isEmpty(); }));
        QCOMPARE_JSON(w.received("ginfo-req").first(),
                      (Json{{"t", "ginfo-req"}, {"gid", ustr(g->id)}}));
        // quietFor checks that no further message arrives in 150 ms, which is how the absence of
        // an acknowledgement is asserted.
        QVERIFY(w.quietFor(150));
        QVERIFY(w.received("gack").isEmpty());
        // The early post is dropped rather than kept for later, so it has to be sent a second
        // time.
        QVERIFY(!b.find(conv(g->id), text->id));

        // The document arrives (from any member), then the message again.
        w.send(infoOf(g->envelope));
        // Learning the document makes b start a gsync towards the sender.
        QVERIFY(spinUntil([&] { return b.group(g->id) && !w.received("gsync").isEmpty(); }));
        w.send(postOf(*text->env));
        QVERIFY(spinUntil([&] { return !w.received("gack").isEmpty(); }));
        // The acknowledgement names both the group and the message id.
        QCOMPARE_JSON(w.received("gack").first(),
                      (Json{{"t", "gack"}, {"gid", ustr(g->id)}, {"id", ustr(text->id)}}));
        QCOMPARE(b.find(conv(g->id), text->id)->text, QStringLiteral("sớm"));
    }

    void recallBeforeItsMessageLeavesAPlaceholder() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        Wire w(QStringLiteral("w"));
        const auto g = run(a.createGroup(QStringLiteral("G"), {b.id(), w.id()}));
        const auto text = run(a.sendGroupText(g->id, QStringLiteral("lỡ lời")));
        run(a.recall(conv(g->id), text->id));
        std::optional<ChatItem> marker;
        // Scans the stored list directly to find the system item whose text is "recall:" followed
        // by the recalled id.
        for (const ChatItem& item : *a.store->chats.get(conv(g->id))) {
            if (item.system && item.text == "recall:" + text->id)
                marker = item;
        }
        // The recall marker carries its own signed envelope and counts as outgoing, so it can be
        // posted like a text.
        QVERIFY(marker && marker->env && marker->out);
        QVERIFY(a.find(conv(g->id), text->id)->recalled);

        w.open(b);
        w.send(infoOf(g->envelope));
        QVERIFY(spinUntil([&] { return b.group(g->id) != nullptr; }));
        // The recall is sent before the message it refers to, so b must remember it without having
        // the target.
        w.send(postOf(*marker->env));
        QVERIFY(spinUntil([&] { return b.wasRecalled(conv(g->id), text->id); }));
        w.send(postOf(*text->env));
        // Both the marker and the late message are acknowledged, two gacks in total.
        QVERIFY(spinUntil([&] { return w.received("gack").size() == 2; }));
        const ChatItem* placeholder = b.find(conv(g->id), text->id);
        QVERIFY(placeholder);
        QVERIFY(placeholder->recalled);
        // The late message becomes a placeholder without text or envelope, and it does not count
        // as unread.
        QVERIFY(!placeholder->text);
        QVERIFY(!placeholder->env);
        QCOMPARE(b.unread(conv(g->id)), 0);
    }

    void reconciliationByDigestAndByFullLists() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        mesh({&a, &b});
        const auto g = run(a.createGroup(QStringLiteral("G"), {b.id()}));
        QVERIFY(spinUntil([&] { return b.group(g->id) != nullptr; }));
        const std::shared_ptr<PeerState> bAtA = a.peer(b.id());
        const std::shared_ptr<PeerState> aAtB = b.peer(a.id());

        // Digest: each side lacks one item of the other.
        const ChatItem onlyA = storeSigned(a, *a.identity, g->id, QStringLiteral("từ a"));
        const ChatItem onlyB = storeSigned(b, *b.identity, g->id, QStringLiteral("từ b"));
        // With the flag cleared and the counter at zero, one sync still sends exactly one digest,
        // seen as digestsSent becoming 1.
        bAtA->digestAware = false;
        bAtA->digestsSent = 0;
        run(a.syncGroupsWith(bAtA, bAtA->channel, false));
        QCOMPARE(bAtA->digestsSent, 1);
        QVERIFY(spinUntil(
            [&] { return a.find(conv(g->id), onlyB.id) && b.find(conv(g->id), onlyA.id); }));
        // After the exchange both sides mark each other as digest aware, and their digests over
        // the recent window match.
        QVERIFY(spinUntil([&] { return aAtB->digestAware && bAtA->digestAware; }));
        QCOMPARE(ChatNode::groupDigest(a.recentGroupMessages(*g)),
                 ChatNode::groupDigest(b.recentGroupMessages(*g)));

        // Full lists towards a peer that never showed digest support.
        const ChatItem lateB = storeSigned(b, *b.identity, g->id, QStringLiteral("muộn"));
        bAtA->digestAware = false;
        // The counter already at 1 with the peer not aware: no second digest is sent, yet lateB
        // still reaches a through the full list.
        bAtA->digestsSent = 1;
        run(a.syncGroupsWith(bAtA, bAtA->channel, false));
        QCOMPARE(bAtA->digestsSent, 1);
        QVERIFY(spinUntil([&] { return a.find(conv(g->id), lateB.id); }));

        // The periodic schedule: the first due tick only schedules, later ones sync.
        const ChatItem lateA = storeSigned(a, *a.identity, g->id, QStringLiteral("nữa"));
        bAtA->digestAware = true;
        // Clearing the schedule makes the next due call only set nextGroupSync; lateA is still
        // missing at b right after it.
        bAtA->nextGroupSync.reset();
        a.syncGroupsDue();
        QVERIFY(bAtA->nextGroupSync);
        QVERIFY(!b.find(conv(g->id), lateA.id));
        // Moving the clock to the scheduled time makes the second call run the sync.
        f.clock.setMs(*bAtA->nextGroupSync);
        a.syncGroupsDue();
        QVERIFY(spinUntil([&] { return b.find(conv(g->id), lateA.id); }));
    }

    void theWindowIsTheLast500SignedItems() {
        NodeFixture f;
        ChatNode& b = f.add(QStringLiteral("b"));
        Wire w(QStringLiteral("w"));
        const auto g = std::make_shared<const Group>(
            Group::create(*b.identity, b.id(), newUuid(), {{b.id(), "b"}, {w.id(), "w"}}, "G", 1));
        // b takes the group directly from a document it signed itself, with no sending peer.
        b.applyGroup(g, nullptr);
        QStringList ids;
        for (int i = 0; i < 600; ++i) {
            // Advancing the clock by 1 ms per item gives each one a distinct time, fixing the
            // order used by the window.
            f.clock.advanceMs(1);
            ids.append(
                storeSigned(b, i % 2 ? *w.identity : *b.identity, g->id, QString::number(i)).id);
        }
        const QList<ChatItem> window = b.recentGroupMessages(*g);
        QCOMPARE(window.size(), 500);
        // 600 items keep only the newest 500, so the window runs from ids[100] to ids[599].
        QCOMPARE(window.first().id, ids[100]);
        QCOMPARE(window.last().id, ids[599]);

        w.open(b);
        QVERIFY(spinUntil([&] { return !w.received("gsync").isEmpty(); }));  // the full sync
        // Clears what the initial full sync produced, so later checks see only the answers to the
        // messages below.
        w.inbox->clear();
        // Holding everything: nothing comes back; asking for the reverse list: only it.
        Json have = Json::array();
        for (const QString& id : ids.mid(100))
            have.push_back(ustr(id));
        // Listing exactly the window's ids leaves b nothing to send.
        w.send(Json{{"t", "gsync"}, {"gid", ustr(g->id)}, {"have", have}});
        QVERIFY(w.quietFor(150));
        w.send(Json{{"t", "gsync"}, {"gid", ustr(g->id)}, {"have", have}, {"req", true}});
        QVERIFY(spinUntil([&] { return !w.received("gsync").isEmpty(); }));
        QVERIFY(w.quietFor(100));
        // With "req" set, b answers with a single gsync listing its own ids, which equal ours, and
        // sends no posts.
        QCOMPARE(w.received("gsync").size(), qsizetype(1));
        QVERIFY(w.received("gmsg").isEmpty());
        QCOMPARE_JSON(w.received("gsync").first()["have"], have);

        // A matching digest yields nothing, another one the list with "req".
        const QString h = ChatNode::groupDigest(window);
        w.inbox->clear();
        // Version, count and hash all match, so b stays quiet.
        w.send(Json{{"t", "gsyncd"}, {"gid", ustr(g->id)}, {"v", 1}, {"n", 500}, {"h", ustr(h)}});
        QVERIFY(w.quietFor(150));
        // The same hash with a count of 499 no longer matches, and b answers with its list and
        // "req" set.
        w.send(Json{{"t", "gsyncd"}, {"gid", ustr(g->id)}, {"v", 1}, {"n", 499}, {"h", ustr(h)}});
        QVERIFY(spinUntil([&] { return !w.received("gsync").isEmpty(); }));
        QVERIFY(json::isTrue(w.received("gsync").first(), "req"));

        // Holding nothing: exactly the window, in conversation order.
        w.inbox->clear();
        w.send(Json{{"t", "gsync"}, {"gid", ustr(g->id)}, {"have", Json::array()}});
        // An empty list makes b send all 500 posts; the long timeout allows for that many messages
        // on loopback.
        QVERIFY(spinUntil([&] { return w.received("gmsg").size() == 500; }, 20000));
        QVERIFY(w.quietFor(100));
        const QList<Json> posts = w.received("gmsg");
        QCOMPARE(posts.size(), 500);
        // Posts go out in conversation order, from ids[100] to ids[599].
        QCOMPARE(GroupMessage::parse(Envelope::fromJson(posts.first()["env"])).id, ids[100]);
        QCOMPARE(GroupMessage::parse(Envelope::fromJson(posts.last()["env"])).id, ids[599]);
    }

    void badInputIsDroppedWithoutAnAnswer() {
        NodeFixture f;
        ChatNode& b = f.add(QStringLiteral("b"));
        Wire w(QStringLiteral("w"));
        const auto mallory = Identity::generate(QStringLiteral("m"));
        const auto g = std::make_shared<const Group>(
            Group::create(*b.identity, b.id(), newUuid(), {{b.id(), "b"}, {w.id(), "w"}}, "G", 1));
        b.applyGroup(g, nullptr);
        w.open(b);
        QVERIFY(spinUntil([&] { return !w.received("gsync").isEmpty(); }));
        const qsizetype items = b.messages(conv(g->id)).size();

        const Json fine = plainBody(g->id, w.id(), "x");
        // The envelope keeps the body with text "x" but takes the signature made over a body with
        // text "y".
        Envelope forged = signedEnvelope(*w.identity, groupMessageLabel, fine);
        forged.sig =
            signedEnvelope(*w.identity, groupMessageLabel, plainBody(g->id, w.id(), "y")).sig;
        Json members = Json::array();
        // 513 padded 40-digit ids plus w give a member list of 514 entries.
        for (int i = 0; i < 513; ++i)
            members.push_back(
                Json{{"id", QStringLiteral("%1").arg(i, 40, 10, QLatin1Char('0')).toStdString()}});
        members.push_back(Json{{"id", ustr(w.id())}});
        auto fileBody = [&](const Json& file) {
            Json body = plainBody(g->id, w.id(), "");
            body["file"] = file;
            return signedEnvelope(*w.identity, groupMessageLabel, body);
        };
        // A 64-character hash, so each file entry using it is wrong only in its size field.
        const std::string hash(64, 'a');
        const QList<Json> bad{
            postOf(forged),
            // Signed by another key than the author's.
            postOf(signedEnvelope(*mallory, groupMessageLabel, fine)),
            postOf(signedEnvelope(*w.identity, groupMessageLabel,
                                  plainBody(g->id, w.id(), std::string(8193, 'x')))),
            postOf(fileBody(Json{{"name", "a"}, {"size", 3}, {"sha256", "ABC"}})),
            postOf(fileBody(Json{{"name", "a"}, {"size", -1}, {"sha256", hash}})),
            postOf(fileBody(Json{{"name", "a"}, {"size", "3"}, {"sha256", hash}})),
            postOf(fileBody(Json{{"name", "a"}, {"sha256", hash}})),
            // A version jump of 17.
            infoOf(Group::create(*w.identity, b.id(), g->id, g->members, "G", 18).envelope),
            infoOf(signedEnvelope(*w.identity, groupLabel,
                                  Json{{"id", ustr(g->id)},
                                       {"name", "G"},
                                       {"creator", ustr(b.id())},
                                       {"members", members},
                                       {"version", 2},
                                       {"by", ustr(w.id())},
                                       {"ts", 1}})),
            Json{{"t", "gmsg"}, {"env", "not an object"}},
            Json{{"t", "ginfo"}},
            Json{{"t", "gsync"}, {"gid", ustr(g->id)}, {"have", "all"}},
        };
        for (const Json& message : bad) {
            w.send(message);
            // The failure message shows the first 120 characters of the entry that got an answer.
            QVERIFY2(w.quietFor(60), message.dump().substr(0, 120).c_str());
        }
        QCOMPARE(b.messages(conv(g->id)).size(), items);
        // No item was stored and the document stayed at version 1 after every entry.
        QCOMPARE(b.group(g->id)->version, qint64(1));

        // The node keeps serving: a good message is stored and acknowledged.
        const Envelope good = signedEnvelope(*w.identity, groupMessageLabel, fine);
        w.send(postOf(good));
        QVERIFY(spinUntil([&] { return !w.received("gack").isEmpty(); }));
        QVERIFY(b.find(conv(g->id), QString::fromStdString(fine["id"].get<std::string>())));
        // ... and 16 versions ahead is still a valid step.
        w.send(infoOf(Group::create(*w.identity, b.id(), g->id, g->members, "H", 17).envelope));
        QVERIFY(spinUntil([&] { return holdsVersion(b, g->id, 17); }));
    }

    void newGroupsStopAt500() {
        NodeFixture f;
        ChatNode& b = f.add(QStringLiteral("b"));
        Wire w(QStringLiteral("w"));
        for (int i = 0; i < 499; ++i) {
            // Empty groups put straight into the store raise the count to 499 without any network
            // traffic.
            auto filler = std::make_shared<Group>();
            filler->id = newUuid();
            b.store->groups.insert(filler->id, filler);
        }
        w.open(b);
        auto offer = [&] {
            const Group g = Group::create(*w.identity, w.id(), newUuid(),
                                          {{b.id(), "b"}, {w.id(), "w"}}, "G", 1);
            w.send(infoOf(g.envelope));
            return g.id;
        };
        // The 500th group is still taken from the network.
        const QString five = offer();
        QVERIFY(spinUntil([&] { return b.group(five) != nullptr; }));
        QCOMPARE(b.store->groups.size(), 500);
        // Counting matching log lines beforehand lets the check require exactly one new warning.
        const int warned =
            logLinesWith(QStringLiteral("Bỏ qua nhóm mới: đã đạt giới hạn 500 nhóm"));
        const QString more = offer();
        QVERIFY(spinUntil([&] {
            return logLinesWith(QStringLiteral("Bỏ qua nhóm mới: đã đạt giới hạn 500 nhóm")) ==
                   warned + 1;
        }));
        QVERIFY(!b.group(more));
        // Groups made here are not limited.
        QVERIFY(run(b.createGroup(QStringLiteral("local"), {w.id()})));
        QCOMPARE(b.store->groups.size(), 501);
    }

    void groupsSurviveARestart() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        mesh({&a, &b});
        const auto g = run(a.createGroup(QStringLiteral("Bền"), {b.id()}));
        const auto text = run(a.sendGroupText(g->id, QStringLiteral("lưu")));
        QVERIFY(spinUntil([&] { return b.find(conv(g->id), text->id); }));
        run(b.stop());
        // Adding a node under the same name after stop is expected to find the group document and
        // the text that b had stored before.
        ChatNode& again = f.add(QStringLiteral("b"));
        QVERIFY(again.group(g->id));
        QCOMPARE(again.group(g->id)->envelope, g->envelope);
        QCOMPARE(again.find(conv(g->id), text->id)->env, text->env);
        // The window after the restart holds just the one text.
        QCOMPARE(again.recentGroupMessages(*g).size(), 1);
    }
};

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestNodeGroups)
#include "test_node_groups.moc"
