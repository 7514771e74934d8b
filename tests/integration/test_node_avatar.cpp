// Profile pictures between two real nodes on loopback: fetched when the advertised hash
// is new, replaced and removed as the owner changes it, requests answered at most once
// per five seconds for one picture, and pictures that are damaged or too large refused.

#include "node_fixture.h"
#include "protocol.h"
#include "test_files.h"
#include "util/crypto.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <vector>

using namespace velorin;
using namespace velorin::testing;

namespace {

// Waits until `to` has handled everything `from` sent before (and what `from` sent in
// answer to it): the text's acknowledgement comes back after both.
void barrier(ChatNode& from, ChatNode& to) {
    const ChatItem text = run(from.sendText(to.id(), QStringLiteral("barrier")));
    QVERIFY(spinUntil([&] {
        const ChatItem* now = from.find(to.id(), text.id);
        return now && now->status == MessageStatus::delivered;
    }));
}

Json avatarGet() {
    Json m;
    m["t"] = "avatar-get";
    return m;
}

// `b` holds `a`'s current picture.
bool holdsPicture(ChatNode& b, ChatNode& a, const QByteArray& picture) {
    const std::shared_ptr<PeerState> p = b.peer(a.id());
    const std::optional<QString> file = b.avatarFor(a.id());
    return p && p->contact.av == ChatNode::avatarHashOf(picture) && file &&
           readFile(*file) == picture;
}

}  // namespace

class TestNodeAvatar : public QObject {
    Q_OBJECT

private slots:
    void pictureFollowsItsOwner() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        QVERIFY(!a.ownAvatarHash);
        QVERIFY(!a.avatarFor(a.id()));

        const QByteArray first = noise(4000, 1);
        run(a.setAvatar(first));
        QCOMPARE(a.ownAvatarHash, ChatNode::avatarHashOf(first));
        QCOMPARE(a.ownAvatarHash->size(), 16);
        QCOMPARE(readFile(a.myAvatarFile()), first);
        QCOMPARE(a.avatarFor(a.id()), std::optional<QString>(a.myAvatarFile()));

        // The hello advertises the hash; the other side fetches the picture.
        NodeFixture::connect(a, b);
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, first); }));
        QCOMPARE(b.avatarFor(a.id()), std::optional<QString>(b.cachedAvatarFile(a.id())));

        // A new picture spreads at once to connected peers.
        const QByteArray second = noise(6000, 2);
        run(a.setAvatar(second));
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, second); }));

        // Removed: gone on both sides.
        run(a.setAvatar(std::nullopt));
        QVERIFY(!a.ownAvatarHash);
        QVERIFY(!QFile::exists(a.myAvatarFile()));
        QVERIFY(!a.avatarFor(a.id()));
        QVERIFY(spinUntil([&] { return !b.peer(a.id())->contact.av; }));
        QVERIFY(!QFile::exists(b.cachedAvatarFile(a.id())));
        QVERIFY(!b.avatarFor(a.id()));

        // The own hash is read back at the next start.
        run(a.setAvatar(first));
        a.ownAvatarHash.reset();
        run(a.loadOwnAvatarHash());
        QCOMPARE(a.ownAvatarHash, ChatNode::avatarHashOf(first));

        QVERIFY(!b.avatarFor(QStringLiteral("g_") + newUuid()));
        QVERIFY(!b.avatarFor(QStringLiteral("../../etc/passwd")));
    }

    void requestsAreAnsweredOncePerFiveSeconds() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        const QByteArray picture = noise(3000, 3);
        run(a.setAvatar(picture));
        NodeFixture::connect(a, b);
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, picture); }));
        const QString cached = b.cachedAvatarFile(a.id());

        // Within five seconds of the answer, with the picture unchanged: no new answer.
        QFile::remove(cached);
        f.clock.advanceMs(4000);
        run(NodeFixture::channel(b, a)->sendJson(avatarGet()));
        barrier(b, a);
        QVERIFY(!QFile::exists(cached));

        // Five seconds later it is answered.
        f.clock.advanceMs(1000);
        run(NodeFixture::channel(b, a)->sendJson(avatarGet()));
        barrier(b, a);
        QCOMPARE(readFile(cached), picture);

        // A changed picture is sent at once, although the last answer is recent.
        const QByteArray changed = noise(3500, 4);
        run(a.setAvatar(changed));
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, changed); }));
    }

    void knownHashIsNotFetchedAgain() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        const QByteArray picture = noise(3000, 5);
        run(a.setAvatar(picture));
        NodeFixture::connect(a, b);
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, picture); }));

        const std::shared_ptr<SecureChannel> toA = NodeFixture::channel(b, a);
        const quint64 sentBefore = toA->sendCounter();
        run(b.syncAvatar(b.peer(a.id()), toA, a.ownAvatarHash));
        QCOMPARE(toA->sendCounter(), sentBefore);

        // Without the cached file the next connection (a while later) fetches the picture
        // again.
        QFile::remove(b.cachedAvatarFile(a.id()));
        f.clock.advanceMs(ChatNode::avatarAnswerPause);
        toA->close();
        QVERIFY(spinUntil(
            [&] { return !NodeFixture::connected(a, b) && !NodeFixture::connected(b, a); }));
        NodeFixture::connect(a, b);
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, picture); }));
    }

    void refusesDamagedPictures_data() {
        QTest::addColumn<QByteArray>("png");  // the text sent as "png"
        QTest::addColumn<QString>("hash");
        const QByteArray other = noise(2000, 7);
        const QByteArray tooLarge = noise(ChatNode::maxAvatarBytes + 1, 8);
        QTest::newRow("hash of other bytes")
            << other.toBase64() << ChatNode::avatarHashOf(noise(2000, 9));
        QTest::newRow("not base64") << QByteArray("@@@@") << ChatNode::avatarHashOf("@@@@");
        QTest::newRow("over 512 KiB") << tooLarge.toBase64() << ChatNode::avatarHashOf(tooLarge);
        QTest::newRow("text too long")
            << QByteArray(ChatNode::maxAvatarText + 4, 'A') << ChatNode::avatarHashOf("x");
    }

    void refusesDamagedPictures() {
        QFETCH(QByteArray, png);
        QFETCH(QString, hash);
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        const QByteArray picture = noise(3000, 6);
        run(a.setAvatar(picture));
        NodeFixture::connect(a, b);
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, picture); }));

        Json m;
        m["t"] = "avatar";
        m["hash"] = ustr(hash);
        m["png"] = png.toStdString();
        run(NodeFixture::channel(a, b)->sendJson(m));
        barrier(a, b);
        QVERIFY(holdsPicture(b, a, picture));
    }

    void oversizedPictureChangesNothing() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        const QByteArray picture = noise(3000, 10);
        run(a.setAvatar(picture));
        NodeFixture::connect(a, b);
        QVERIFY(spinUntil([&] { return holdsPicture(b, a, picture); }));

        const quint64 sentBefore = NodeFixture::channel(a, b)->sendCounter();
        run(a.setAvatar(noise(600000, 11)));
        QCOMPARE(a.ownAvatarHash, ChatNode::avatarHashOf(picture));
        QCOMPARE(readFile(a.myAvatarFile()), picture);
        QCOMPARE(NodeFixture::channel(a, b)->sendCounter(), sentBefore);
    }
};

QTEST_GUILESS_MAIN(TestNodeAvatar)
#include "test_node_avatar.moc"
