// The relay mailbox between real nodes on loopback: a text for a node that is offline is
// kept by a third node and handed over when the recipient connects; what a keeper
// stores, answers and refuses; its limits, its pruning and its queues across a restart;
// and what a recipient files from envelopes handed to it.

#include "node_fixture.h"
#include "node_process.h"
#include "protocol.h"
#include "sealed.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

constexpr qint64 day = 24LL * 3600 * 1000;

Json relayMessage(const char* type, const Json& envelope) {
    Json m = Json::object();
    m["t"] = type;
    m["env"] = envelope;
    return m;
}

// The body of a relayed text.
Json textBody(const QString& id, qint64 ts, const QString& text) {
    Json b = Json::object();
    b["id"] = ustr(id);
    b["ts"] = ts;
    b["text"] = ustr(text);
    return b;
}

// A text sealed by `from` for the node `to` with mailbox key `mailboxKey`.
Json sealedText(const Identity& from, const QString& to, const QByteArray& mailboxKey,
                const QString& text, QString id = {}) {
    if (id.isEmpty())
        id = newUuid();
    return SealedMessage::seal(from, id, textBody(id, Clock::ms(), text), to, mailboxKey);
}

QStringList idsOf(const QList<Json>& list) {
    QStringList ids;
    for (const Json& j : list)
        ids << qstr(j.value("id", std::string()));
    return ids;
}

QStringList typesOf(const QList<Json>& list) {
    QStringList types;
    for (const Json& j : list)
        types << qstr(j.value("t", std::string()));
    return types;
}

// A bare peer speaking to a node over its own secure channel, so that a test sees every
// answer the node sends.
class Probe {
public:
    explicit Probe(const QString& name = QStringLiteral("Probe"))
        : identity(Identity::generate(name)) {}

    bool connect(ChatNode& node) {
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, quint16(node.port()));
        if (!spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }))
            return false;
        channel = run(SecureChannel::handshake(std::make_unique<SocketTransport>(socket), identity,
                                               std::nullopt, true, node.id()));
        return spinUntil([&] {
            const auto p = node.peer(identity->id());
            return p && p->connected();
        });
    }

    void send(const Json& message) { run(channel->sendJson(message)); }

    // Sends "ping" and gives every relay message the node sent before its "pong": the
    // node handles one channel's messages in order, so these are all its answers to what
    // was sent before.
    QList<Json> relayAnswers() {
        send(Json{{"t", "ping"}});
        QList<Json> out;
        while (true) {
            std::optional<ChannelMessage> message = run(channel->next());
            if (!message) {
                QTest::qFail("the node closed the channel", __FILE__, __LINE__);
                return out;
            }
            if (!message->json)
                continue;
            const std::string type = message->json->value("t", std::string());
            if (type == "pong")
                return out;
            if (type.rfind("relay-", 0) == 0)
                out.append(*message->json);
        }
    }

    std::shared_ptr<Identity> identity;
    std::shared_ptr<SecureChannel> channel;
};

QByteArray mailboxKeyOf(const ChatNode& node) {
    return node.identity->mailboxPublicKey();
}

int queueSize(const ChatNode& node, const QString& recipient) {
    const QList<Json>* queue = node.store->relayQueues.get(recipient);
    return queue ? int(queue->size()) : 0;
}

// Runs the node's tick until its 30-second duties have run once.
void runThirtySecondDuties(ChatNode& node) {
    do
        node.onTick();
    while (node.tickCount % 15 != 0);
}

}  // namespace

class TestNodeMailbox : public QObject {
    Q_OBJECT

private slots:
    void offlineTextReachesItsRecipientThroughAKeeper() {
        NodeFixture f;
        ChatNode* a = &f.add(QStringLiteral("a"));
        ChatNode* b = &f.add(QStringLiteral("b"));
        ChatNode& r = f.add(QStringLiteral("r"));
        const QString aId = a->id();
        const QString bId = b->id();

        // A learns B's mailbox key from their first connection; then B goes offline.
        NodeFixture::connect(*a, *b);
        QVERIFY(a->peer(bId)->contact.mbox);
        run(b->stop());
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(*a, *b); }));
        NodeFixture::connect(*a, r);

        const qint64 sentAt = Clock::ms();
        const ChatItem sent = run(a->sendText(bId, QStringLiteral("Gửi lúc bạn vắng")));
        QCOMPARE_STATUS(sent.status, MessageStatus::pending);
        QVERIFY(spinUntil([&] { return queueSize(r, bId) == 1; }));
        const Json kept = r.store->relayQueues.get(bId)->first();
        QCOMPARE(qstr(kept["id"].get<std::string>()), sent.id);
        QCOMPARE(qstr(kept["from"].get<std::string>()), aId);
        // The keeper cannot read it, and the sender's item stays pending.
        QVERIFY(!QByteArray::fromStdString(kept.dump()).contains("vắng"));
        QCOMPARE_STATUS(a->find(bId, sent.id)->status, MessageStatus::pending);

        // A goes away; later B comes back and meets only the keeper.
        run(a->stop());
        f.clock.advanceMs(60'000);
        b = &f.add(QStringLiteral("b"));
        QSignalSpy incoming(b, &ChatNode::incoming);
        NodeFixture::connect(*b, r);
        QVERIFY(spinUntil([&] { return queueSize(r, bId) == 0; }));

        QList<ChatItem> received = b->messages(aId);
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].id, sent.id);
        QCOMPARE(received[0].text.value_or(QString()), QStringLiteral("Gửi lúc bạn vắng"));
        QCOMPARE(received[0].ts, sentAt);  // the sender's time, not the arrival
        QVERIFY(!received[0].out);
        QCOMPARE(incoming.size(), 1);
        QCOMPARE(b->unread(aId), 1);
        QVERIFY(b->arrivedThrough(aId, sent.id) == r.id());
        // The emptied queue's file goes too.
        run(r.store->flush());
        QVERIFY(!QFile::exists(r.store->relayFile(bId)));

        // A and B meet directly: A's text becomes delivered, B keeps one copy.
        a = &f.add(QStringLiteral("a"));
        NodeFixture::connect(*a, *b);
        QVERIFY(
            spinUntil([&] { return a->find(bId, sent.id)->status == MessageStatus::delivered; }));
        QCOMPARE(b->messages(aId).size(), 1);
        QCOMPARE(incoming.size(), 1);
    }

    void senderHandsOnlyFreshTextsToAtMostThreeKeepers() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        std::vector<ChatNode*> keepers;
        for (const char* name : {"r1", "r2", "r3", "r4"})
            keepers.push_back(&f.add(QString::fromLatin1(name)));
        const QString bId = b.id();
        NodeFixture::connect(a, b);
        run(b.stop());
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(a, b); }));

        // With no other node connected, nothing can be handed over.
        ChatItem early =
            textItem(bId, Clock::ms(), QStringLiteral("sớm"), true, MessageStatus::pending);
        a.addItem(early);
        run(a.relayPendingTo(bId));
        QVERIFY(a.relayedVia.isEmpty());

        for (ChatNode* keeper : keepers)
            NodeFixture::connect(a, *keeper);

        // Only a pending text under seven days old travels: not a recall marker, not a
        // file offer, not a text already delivered, not one eight days old.
        ChatItem marker =
            textItem(bId, Clock::ms(), "recall:" + early.id, true, MessageStatus::pending);
        marker.system = true;
        a.addItem(marker);
        ChatItem offer = textItem(bId, Clock::ms(), QString(), true, MessageStatus::pending);
        offer.file = FileInfo{};
        offer.file->name = QStringLiteral("a.txt");
        offer.file->size = 3;
        a.addItem(offer);
        a.addItem(
            textItem(bId, Clock::ms(), QStringLiteral("đã tới"), true, MessageStatus::delivered));
        a.addItem(textItem(bId, Clock::ms() - 8 * day, QStringLiteral("cũ"), true,
                           MessageStatus::pending));

        // The 30-second tick hands the pending text over.
        runThirtySecondDuties(a);
        for (int i = 0; i < 3; ++i)
            QVERIFY(spinUntil([&] { return queueSize(*keepers[size_t(i)], bId) == 1; }));
        QCOMPARE(queueSize(*keepers[3], bId), 0);  // only the first three in table order
        const Json first = keepers[0]->store->relayQueues.get(bId)->first();
        const Json second = keepers[1]->store->relayQueues.get(bId)->first();
        QCOMPARE(qstr(first["id"].get<std::string>()), early.id);
        QVERIFY(first["epk"] != second["epk"]);  // a new seal for every keeper

        // The same item is not handed to the same keeper twice in a run.
        run(a.relayPendingTo(bId));
        runThirtySecondDuties(a);
        QTest::qWait(50);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(queueSize(*keepers[size_t(i)], bId), 1);
        QCOMPARE(a.relayedVia.size(), 3);
        QCOMPARE_STATUS(a.find(bId, early.id)->status, MessageStatus::pending);

        // A person whose mailbox key is unknown gets nothing relayed.
        const auto stranger = Identity::generate(QStringLiteral("Lạ"));
        a.addContact(stranger->id(), QStringLiteral("Lạ"));
        a.addItem(textItem(stranger->id(), Clock::ms(), QStringLiteral("chào"), true,
                           MessageStatus::pending));
        run(a.relayPendingTo(stranger->id()));
        QCOMPARE(a.relayedVia.size(), 3);
        QCOMPARE(queueSize(*keepers[0], stranger->id()), 0);
    }

    void keeperAnswersKeepsOnceAndFilesItsOwnMail() {
        NodeFixture f;
        ChatNode& r = f.add(QStringLiteral("r"));
        Probe sender(QStringLiteral("Gửi"));
        QVERIFY(sender.connect(r));
        const auto absent = Identity::generate(QStringLiteral("Vắng"));

        // The same item arriving twice (a sender that restarted seals it anew) is kept
        // once and answered both times.
        const QString itemId = newUuid();
        const Json firstSeal =
            sealedText(*sender.identity, absent->id(), absent->mailboxPublicKey(), "x", itemId);
        sender.send(relayMessage("relay-put", firstSeal));
        sender.send(relayMessage("relay-put", sealedText(*sender.identity, absent->id(),
                                                         absent->mailboxPublicKey(), "x", itemId)));
        QList<Json> answers = sender.relayAnswers();
        QCOMPARE(typesOf(answers), QStringList({"relay-ok", "relay-ok"}));
        QCOMPARE(idsOf(answers), QStringList({itemId, itemId}));
        QCOMPARE(queueSize(r, absent->id()), 1);
        QVERIFY(r.store->relayQueues.get(absent->id())->first() == firstSeal);  // as received

        // Mail for the keeper itself, whichever way it comes, is filed and acknowledged.
        const QString ownId = newUuid();
        sender.send(relayMessage(
            "relay-put", sealedText(*sender.identity, r.id(), mailboxKeyOf(r), "cho bạn", ownId)));
        answers = sender.relayAnswers();
        QCOMPARE(typesOf(answers), QStringList({"relay-ack"}));
        QCOMPARE(idsOf(answers), QStringList({ownId}));
        QVERIFY(r.find(sender.identity->id(), ownId));
        QCOMPARE(queueSize(r, r.id()), 0);

        // The acknowledgement of another node's envelope removes nothing; the recipient's
        // own does.
        sender.send(Json{{"t", "relay-ack"}, {"id", ustr(itemId)}});
        sender.relayAnswers();
        QCOMPARE(queueSize(r, absent->id()), 1);
    }

    void recipientConnectedToTheKeeperGetsTheTextAtOnce() {
        NodeFixture f;
        ChatNode& r = f.add(QStringLiteral("r"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(b, r);
        // A sender that reaches the keeper but not the recipient.
        Probe sender(QStringLiteral("Xa"));
        QVERIFY(sender.connect(r));
        const QString itemId = newUuid();
        sender.send(relayMessage(
            "relay-put", sealedText(*sender.identity, b.id(), mailboxKeyOf(b), "ngay", itemId)));
        QCOMPARE(sender.relayAnswers().size(), 1);
        QVERIFY(spinUntil([&] { return b.find(sender.identity->id(), itemId) != nullptr; }));
        QVERIFY(spinUntil([&] { return queueSize(r, b.id()) == 0; }));
        QVERIFY(b.arrivedThrough(sender.identity->id(), itemId) == r.id());
    }

    void keeperIgnoresBadEnvelopesWithoutAnswer() {
        NodeFixture f;
        ChatNode& r = f.add(QStringLiteral("r"));
        Probe sender;
        QVERIFY(sender.connect(r));
        const auto absent = Identity::generate(QStringLiteral("Vắng"));
        const auto other = Identity::generate(QStringLiteral("Khác"));
        const auto good = [&] {
            return sealedText(*sender.identity, absent->id(), absent->mailboxPublicKey(), "x");
        };

        Json forged = good();  // signed by the probe, claiming another sender
        forged["from"] = ustr(other->id());
        forged["fpub"] = ustr(crypto::base64Encode(other->publicKey()));
        Json altered = good();
        altered["ts"] = altered["ts"].get<qint64>() - 1;
        const QString big(SealedMessage::maxBodyBytes, u'x');
        const Json oversized =
            sealedText(*sender.identity, absent->id(), absent->mailboxPublicKey(), big);
        // Addressed to the keeper but sealed to another node's mailbox key: unreadable.
        const Json unreadable =
            sealedText(*sender.identity, r.id(), other->mailboxPublicKey(), "x");
        Json notObject = relayMessage("relay-put", Json());
        notObject["env"] = "text";

        sender.send(relayMessage("relay-put", forged));
        sender.send(relayMessage("relay-put", altered));
        sender.send(relayMessage("relay-put", oversized));
        sender.send(relayMessage("relay-put", unreadable));
        sender.send(relayMessage("relay-deliver", good()));  // a delivery for someone else
        sender.send(notObject);
        sender.send(Json{{"t", "relay-ok"}, {"id", "x"}});
        QCOMPARE(sender.relayAnswers().size(), 0);
        QVERIFY(r.store->relayQueues.isEmpty());
        QVERIFY(r.messages(sender.identity->id()).isEmpty());
    }

    void keeperLimitsRecipientsAndEnvelopes() {
        NodeFixture f;
        ChatNode& r = f.add(QStringLiteral("r"));
        Probe sender;
        QVERIFY(sender.connect(r));
        const auto absent = Identity::generate(QStringLiteral("Vắng"));

        // 201 envelopes for one recipient leave the newest 200.
        QStringList ids;
        for (int i = 0; i < 201; ++i) {
            ids << newUuid();
            sender.send(
                relayMessage("relay-put", sealedText(*sender.identity, absent->id(),
                                                     absent->mailboxPublicKey(), "x", ids.back())));
        }
        QCOMPARE(sender.relayAnswers().size(), 201);
        QCOMPARE(idsOf(*r.store->relayQueues.get(absent->id())), ids.mid(1));

        // Queues for 200 recipients; a new one beyond that is refused without an answer,
        // while known recipients are still served.
        const QByteArray anyKey = absent->mailboxPublicKey();
        for (int i = 1; i < 200; ++i) {
            const QString to = hexEncode(crypto::randomBytes(20));
            sender.send(relayMessage("relay-put", sealedText(*sender.identity, to, anyKey, "x")));
        }
        QCOMPARE(sender.relayAnswers().size(), 199);
        QCOMPARE(r.store->relayQueues.size(), 200);
        const QString refused = hexEncode(crypto::randomBytes(20));
        sender.send(relayMessage("relay-put", sealedText(*sender.identity, refused, anyKey, "x")));
        QCOMPARE(sender.relayAnswers().size(), 0);
        QVERIFY(!r.store->relayQueues.contains(refused));
        sender.send(relayMessage("relay-put", sealedText(*sender.identity, absent->id(),
                                                         absent->mailboxPublicKey(), "x")));
        QCOMPARE(sender.relayAnswers().size(), 1);
        QCOMPARE(queueSize(r, absent->id()), 200);
    }

    void queuesSurviveARestartAndAgeOut() {
        NodeFixture f;
        ChatNode* r = &f.add(QStringLiteral("r"));
        const auto absent = Identity::generate(QStringLiteral("Vắng"));
        const QString to = absent->id();
        const qint64 start = Clock::ms();
        {
            Probe sender;
            QVERIFY(sender.connect(*r));
            sender.send(relayMessage(
                "relay-put", sealedText(*sender.identity, to, absent->mailboxPublicKey(), "x")));
            f.clock.advanceMs(2 * day);
            sender.send(relayMessage(
                "relay-put", sealedText(*sender.identity, to, absent->mailboxPublicKey(), "y")));
            QCOMPARE(sender.relayAnswers().size(), 2);
        }
        const QStringList kept = idsOf(*r->store->relayQueues.get(to));

        run(r->stop());
        r = &f.add(QStringLiteral("r"));
        QCOMPARE(idsOf(*r->store->relayQueues.get(to)), kept);

        // Eight days after the first envelope was sealed, only the second is left.
        f.clock.setMs(start + 8 * day);
        runThirtySecondDuties(*r);
        QCOMPARE(idsOf(*r->store->relayQueues.get(to)), kept.mid(1));

        // Once the last one is too old as well, the queue and its file are gone.
        f.clock.setMs(start + 10 * day);
        runThirtySecondDuties(*r);
        QVERIFY(!r->store->relayQueues.contains(to));
        run(r->store->flush());
        QVERIFY(!QFile::exists(r->store->relayFile(to)));
    }

    void recipientFilesOnceAndAcknowledgesEveryDelivery() {
        NodeFixture f;
        ChatNode& b = f.add(QStringLiteral("b"));
        b.settings.reachPolicy = ReachRule::everyone;
        Probe keeper(QStringLiteral("Giữ hộ"));
        QVERIFY(keeper.connect(b));
        QSignalSpy incoming(&b, &ChatNode::incoming);
        const auto author = Identity::generate(QStringLiteral("Tác giả"));

        // Delivered twice before the acknowledgement arrives: filed once, acked twice.
        const QString itemId = newUuid();
        const Json envelope =
            sealedText(*author, b.id(), mailboxKeyOf(b), QStringLiteral("hai lần"), itemId);
        keeper.send(relayMessage("relay-deliver", envelope));
        keeper.send(relayMessage("relay-deliver", envelope));
        const QList<Json> answers = keeper.relayAnswers();
        QCOMPARE(typesOf(answers), QStringList({"relay-ack", "relay-ack"}));
        QCOMPARE(idsOf(answers), QStringList({itemId, itemId}));
        QCOMPARE(b.messages(author->id()).size(), 1);
        QCOMPARE_STATUS(b.messages(author->id())[0].status, MessageStatus::delivered);
        QCOMPARE(incoming.size(), 1);
        QCOMPARE(b.unread(author->id()), 1);
        QVERIFY(b.arrivedThrough(author->id(), itemId) == keeper.identity->id());

        // A sender who may not reach this node is filed silently, still acknowledged.
        b.settings.reachPolicy = ReachRule::nobody;
        const auto quiet = Identity::generate(QStringLiteral("Im lặng"));
        keeper.send(
            relayMessage("relay-deliver", sealedText(*quiet, b.id(), mailboxKeyOf(b), "khẽ")));
        QCOMPARE(keeper.relayAnswers().size(), 1);
        QCOMPARE(b.messages(quiet->id()).size(), 1);
        QCOMPARE(incoming.size(), 1);
        QCOMPARE(b.unread(quiet->id()), 0);

        // A blocked sender, a body whose id differs from the envelope's, and a text the
        // node sealed itself are neither filed nor acknowledged.
        const auto blocked = Identity::generate(QStringLiteral("Chặn"));
        run(b.block(blocked->id()));
        keeper.send(
            relayMessage("relay-deliver", sealedText(*blocked, b.id(), mailboxKeyOf(b), "chặn")));
        const QString envelopeId = newUuid();
        keeper.send(relayMessage(
            "relay-deliver",
            SealedMessage::seal(*author, envelopeId, textBody(newUuid(), Clock::ms(), "lệch"),
                                b.id(), mailboxKeyOf(b))));
        keeper.send(relayMessage("relay-deliver",
                                 sealedText(*b.identity, b.id(), mailboxKeyOf(b), "mình")));
        QCOMPARE(keeper.relayAnswers().size(), 0);
        QVERIFY(b.messages(blocked->id()).isEmpty());
        QCOMPARE(b.messages(author->id()).size(), 1);
        QVERIFY(b.messages(b.id()).isEmpty());
    }

    // velorin-node as the office's always-on keeper: it lists what it keeps, and marks a
    // text that reached it through another node.
    void headlessNodeListsKeptMailAndMarksArrivals() {
        QVERIFY2(QFile::exists(nodeProgram()), "build the velorin-node target first");
        NodeFixture f;
        f.clock.setMs(QDateTime::currentMSecsSinceEpoch());
        NodeProcess r(prepareProfileRoot(f.dir.filePath(QStringLiteral("r"))));
        QVERIFY(r.start());
        ChatNode* a = &f.add(QStringLiteral("a"));
        ChatNode* b = &f.add(QStringLiteral("b"));
        const QString bId = b->id();
        NodeFixture::connect(*a, *b);
        run(b->stop());
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(*a, *b); }));
        run(a->connectTo(QStringLiteral("127.0.0.1"), r.port));

        const ChatItem first = run(a->sendText(bId, QStringLiteral("một")));
        f.clock.advanceMs(5000);
        run(a->sendText(bId, QStringLiteral("hai")));
        Json row;
        QVERIFY(spinUntil([&] {
            const Json answer = r.command(QStringLiteral("mailbox"));
            const Json rows = answer.value("recipients", Json::array());
            if (rows.size() != 1 || number(rows[0], "count") != 2)
                return false;
            row = rows[0];
            return true;
        }));
        QCOMPARE(QString::fromStdString(text(row, "id")), bId);
        QCOMPARE(number(row, "oldest"), first.ts);
        QCOMPARE(number(row, "newest"), first.ts + 5000);

        // B comes back and collects; the keeper's list empties.
        b = &f.add(QStringLiteral("b"));
        run(b->connectTo(QStringLiteral("127.0.0.1"), r.port));
        QVERIFY(spinUntil([&] { return b->messages(a->id()).size() == 2; }));
        QVERIFY(spinUntil([&] {
            return r.command(QStringLiteral("mailbox")).value("recipients", Json::array()).empty();
        }));

        // Now the headless node is away and A writes to it; B keeps the text.
        const QString rId = r.id;
        QCOMPARE(r.command(QStringLiteral("quit")).value("ok", false), true);
        QCOMPARE(r.finish(), 0);
        QVERIFY(spinUntil([&] {
            const auto p = a->peer(rId);
            return p && !p->connected();
        }));
        NodeFixture::connect(*a, *b);
        const ChatItem forR = run(a->sendText(rId, QStringLiteral("cho máy trực")));
        QVERIFY(spinUntil([&] { return queueSize(*b, rId) == 1; }));

        QVERIFY(r.start());
        r.command(QStringLiteral("connect 127.0.0.1 ") + QString::number(b->port()));
        const Json* arrived = r.event("incoming", [&](const Json& e) {
            return text(e.value("item", Json::object()), "id") == ustr(forR.id);
        });
        QVERIFY(arrived);
        QCOMPARE(QString::fromStdString(text(arrived->value("from", Json::object()), "id")),
                 a->id());
        QCOMPARE(QString::fromStdString(text(arrived->value("via", Json::object()), "id")),
                 b->id());
        QVERIFY(spinUntil([&] { return queueSize(*b, rId) == 0; }));
    }
};

QTEST_GUILESS_MAIN(TestNodeMailbox)
#include "test_node_mailbox.moc"
