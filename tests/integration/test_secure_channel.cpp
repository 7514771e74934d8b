// The secure channel over real loopback TCP: handshakes between two identities, the
// errors a bad hello produces, the trust given to mailbox keys and profiles, and the
// encrypted frames with their failures. A "raw peer" is a plain socket driven by the
// test that writes hand-made frames.

#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "test_support.h"
#include "transport.h"
#include "util/clock.h"
#include "util/crypto.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <deque>
#include <memory>
#include <vector>

using namespace velorin;
using velorin::testing::run;
using velorin::testing::spinUntil;

namespace {

// Turns a hex literal into raw bytes so the fixed keys, derived keys and expected ciphertexts can
// be written inline.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// Fixed keys: two Ed25519 seeds and two X25519 private keys with published public keys.
const QByteArray seedA = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const QByteArray seedB = hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const QByteArray x25519A = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray x25519B = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

// The 36-character file id used for every chunk, so a chunk's plaintext header is 1 kind byte plus
// 36 id bytes, which is 37 bytes before any data.
const QString fileId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Twelve zero bytes, the same value the test expects from channelNonce(0), so a frame sealed under
// it is the first one a key ever protects.
QByteArray zeroNonce() {
    return QByteArray(12, '\0');
}

// Base64 as Latin-1 bytes, so hand-edited hello fields can be written back into the Json as
// strings with toStdString().
QByteArray b64(QByteArrayView bytes) {
    return crypto::base64Encode(bytes).toLatin1();
}

// A plain socket on the far side of a channel, driven by hand.
class RawPeer {
public:
    // Takes ownership of the socket; the accepted or dialled QTcpSocket is freed when the RawPeer
    // goes away.
    explicit RawPeer(QTcpSocket* socket) : socket(socket) {}

    // The next whole frame from the channel side, or nothing when none came in time.
    std::optional<QByteArray> frame(int ms = 5000) {
        // Keeps draining the socket through the decoder until at least one frame is queued or the
        // wait runs out; frames that arrived together stay queued for later calls.
        spinUntil(
            [&] {
                pump();
                return !frames.empty();
            },
            ms);
        // A timeout gives nullopt rather than failing, so callers such as rawChannel decide
        // whether silence is fatal.
        if (frames.empty())
            return std::nullopt;
        QByteArray f = frames.front();
        frames.pop_front();
        return f;
    }

    // Adds the length framing with encodeFrame, while sendRaw writes bytes unframed so tests can
    // send truncated or oversized frames.
    void sendPayload(QByteArrayView payload) { sendRaw(encodeFrame(payload)); }
    void sendRaw(const QByteArray& bytes) {
        socket->write(bytes);
        // Flushing pushes the bytes out now, so the channel side can read them while the test
        // spins the event loop.
        socket->flush();
    }

    // True once the channel side has dropped the connection.
    bool waitClosed() {
        // Reading during the wait lets the socket notice the remote close; the state check alone
        // would not change without pumping events.
        return spinUntil([&] {
            pump();
            return socket->state() == QAbstractSocket::UnconnectedState;
        });
    }

    // Public so tests can close the raw side directly to simulate a peer that hangs up.
    std::unique_ptr<QTcpSocket> socket;

private:
    // One readAll may hold several frames or part of one; the decoder buffers the remainder and
    // next() yields only whole frames.
    void pump() {
        if (socket->bytesAvailable() > 0) {
            decoder.feed(socket->readAll());
            while (auto f = decoder.next())
                frames.push_back(f->toByteArray());
        }
    }

    // Keeps partial frame bytes between pumps.
    FrameDecoder decoder;
    // Whole frames already read but not yet taken by frame().
    std::deque<QByteArray> frames;
};

// The raw peer's side of an established channel: it speaks the frame format with the
// cipher primitives directly.
struct RawSession {
    // The key the raw peer seals with, which the channel must open with; receiveKey is the reverse
    // direction.
    QByteArray sendKey;
    QByteArray receiveKey;
    // Message counters that double as nonces; each seal or open uses the current value and then
    // increments it, even when open fails.
    quint64 sent = 0;
    quint64 received = 0;

    // Puts the counter big-endian into the last 8 of 12 bytes, leaving the first 4 zero; counter
    // 0x0102030405060708 gives 000000000102030405060708, as the key-schedule test pins.
    static QByteArray nonce(quint64 counter) {
        QByteArray n(12, '\0');
        qToBigEndian<quint64>(counter, n.data() + 4);
        return n;
    }
    QByteArray seal(QByteArrayView plaintext) {
        crypto::ChaChaPoly cipher(sendKey);
        // Post-increment means the first frame sealed uses nonce 0, the second nonce 1, and so on,
        // matching the channel's own counting.
        return cipher.seal(nonce(sent++), plaintext);
    }
    std::optional<QByteArray> open(QByteArrayView frame) {
        crypto::ChaChaPoly cipher(receiveKey);
        return cipher.open(nonce(received++), frame);
    }
};

// Both tasks have already started by the time they are passed in, so awaiting them in turn does
// not serialise them: a dialling and an accepting handshake progress together, and the second may
// be finished when it is awaited.
template <typename A, typename B>
QCoro::Task<std::pair<A, B>> both(QCoro::Task<A> a, QCoro::Task<B> b) {
    A first = co_await std::move(a);
    B second = co_await std::move(b);
    co_return std::pair<A, B>{std::move(first), std::move(second)};
}

// Runs a read to completion and returns the exception text; a read that ends normally, with a
// message or with end of input, gives the sentinel "<no error>", which callers check is never the
// result.
QString errorOf(QCoro::Task<std::optional<ChannelMessage>>&& task) {
    try {
        run(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

}  // namespace

class TestSecureChannel : public QObject {
    Q_OBJECT

    QTcpServer server;
    // Fixed identities built once in initTestCase and shared by every test.
    std::shared_ptr<Identity> alice;
    std::shared_ptr<Identity> bob;

    // A connected pair of sockets over loopback: (dialling side, accepting side).
    std::pair<QTcpSocket*, QTcpSocket*> socketPair() {
        // Created without a parent; ownership passes to a SocketTransport or a RawPeer.
        auto* client = new QTcpSocket;
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        // Waits for both ends, since the server queues the connection independently of the client
        // reaching ConnectedState; a failure aborts the run because no later test can work without
        // loopback.
        const bool ok = spinUntil([&] {
            return server.hasPendingConnections() &&
                   client->state() == QAbstractSocket::ConnectedState;
        });
        if (!ok)
            qFatal("loopback connection failed");
        QTcpSocket* accepted = server.nextPendingConnection();
        // QTcpServer parents accepted sockets to itself; detaching lets the transport or RawPeer
        // that receives it be its only owner.
        accepted->setParent(nullptr);
        return {client, accepted};
    }

    using ChannelPair = std::pair<std::shared_ptr<SecureChannel>, std::shared_ptr<SecureChannel>>;

    // Alice dials Bob; both handshakes run at once.
    ChannelPair connectAliceToBob(std::optional<QString> aliceAvatar = QStringLiteral("av-hash")) {
        // Alice passes Bob's id as the expected peer and true for the dialling role; Bob accepts
        // with no avatar and no expectation, so Alice sees no avatar while Bob sees "av-hash".
        auto [client, accepted] = socketPair();
        auto dialling = SecureChannel::handshake(std::make_unique<SocketTransport>(client), alice,
                                                 aliceAvatar, true, bob->id());
        auto accepting = SecureChannel::handshake(std::make_unique<SocketTransport>(accepted), bob,
                                                  std::nullopt, false);
        return run(both(std::move(dialling), std::move(accepting)));
    }

    // A channel for Bob whose far side is a raw peer.
    struct RawSetup {
        // Bob's end, to be handed to SecureChannel::handshake.
        std::unique_ptr<SocketTransport> transport;
        // The dialling end, driven by the test.
        RawPeer peer;
    };
    RawSetup rawSetup() {
        auto [client, accepted] = socketPair();
        return RawSetup{std::make_unique<SocketTransport>(accepted), RawPeer(client)};
    }

    // Runs Bob's handshake against a raw peer that sends `helloPayload` as its first
    // frame and gives the channel and the keys the raw peer derives.
    struct RawChannel {
        std::shared_ptr<SecureChannel> channel;
        RawSession session;
        std::unique_ptr<RawPeer> peer;
    };
    // Starts Bob's handshake before the raw peer speaks, since the channel sends its own hello
    // without waiting; the hand-built Alice hello, optionally altered by `change`, then completes
    // it.
    RawChannel rawChannel(const std::function<void(Json&)>& change = {}) {
        RawSetup setup = rawSetup();
        auto task = SecureChannel::handshake(std::move(setup.transport), bob, std::nullopt, false);
        auto peer = std::make_unique<RawPeer>(std::move(setup.peer));
        // A fresh ephemeral key per call, so each raw channel has its own keys.
        const crypto::X25519Key ephemeral = crypto::X25519Key::generate();
        Json hello = makeHello(*alice, QStringLiteral("av-hash"), ephemeral.publicKey());
        if (change)
            change(hello);
        peer->sendPayload(encodeJson(hello));
        const auto channel = run(std::move(task));

        // Bob's hello has been sitting in the raw peer's queue since the handshake began; its
        // "eph" field is the other half of the key agreement.
        const std::optional<QByteArray> bobHelloFrame = peer->frame();
        if (!bobHelloFrame)
            qFatal("no hello from the channel side");
        const Json bobHello = decodeJson(*bobHelloFrame);
        const QByteArray bobEphemeral =
            *crypto::base64Decode(QByteArray::fromStdString(bobHello["eph"].get<std::string>()));
        // Arguments follow Alice's view: own ephemeral, peer ephemeral, own identity key, peer
        // identity key, as in keyScheduleAndFramesHaveExactWireForm, so sendKey is what the raw
        // peer seals with and the channel opens with.
        const ChannelKeys keys =
            deriveChannelKeys(ephemeral.agree(bobEphemeral), ephemeral.publicKey(), bobEphemeral,
                              alice->publicKey(), bob->publicKey());
        return RawChannel{channel, RawSession{keys.sendKey, keys.receiveKey}, std::move(peer)};
    }

private slots:
    void initTestCase() {
        // Port 0 lets the system choose a free port; socketPair reads it back with serverPort().
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // Fixed seeds make every public key and Ed25519 signature deterministic, which the exact
        // wire-form comparisons below rely on.
        alice = Identity::fromSeeds(seedA, x25519B, QStringLiteral("Máy An"));
        bob = Identity::fromSeeds(seedB, x25519A, QStringLiteral("Bình"));
    }

    // ---- Wire format, pinned by values computed independently ----------------------

    void helloHasExactWireForm() {
        // The ephemeral key comes from a fixed private key so the "eph" field and the signature
        // over it are stable bytes.
        const QByteArray eph = crypto::X25519Key::fromPrivate(x25519A).publicKey();
        const Json hello = makeHello(*alice, QStringLiteral("0123abcd"), eph);
        // The comparison fixes key order as well as values: encodeJson must keep insertion order,
        // so reordering fields in makeHello breaks this test and the wire format.
        QCOMPARE(
            encodeJson(hello),
            QByteArray("{\"t\":\"hello\",\"app\":\"velorin\",\"v\":1,\"name\":\"Máy An\","
                       "\"pub\":\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\","
                       "\"eph\":\"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\","
                       "\"sig\":\"7oZHMkanZJONd7vRCJ1eejQ8S/9mTDR1VrEUXMRZjYWTyO+AWcuWXJPqZkqV2dTq+"
                       "fgXcumhjHWuH1PwpouNAA==\",\"av\":\"0123abcd\",\"ver\":\"0.14.4\","
                       "\"mbox\":\"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\","
                       "\"msig\":\"HqdaEzHs+G/cRZsT5tLi3mWfH3oNmEmPNY6O+KzKtlNE/Ky7aB7oM/"
                       "kRHCY0IE+LWjr+mzE92uPE/kfzaU2sBQ==\","
                       "\"psig\":\"o89HdzSj7O65v+hceT7eK+0RC2VcFltV/wE7aGZOiTXLC4kocrLlLdn1UK+"
                       "otdUdMR0A5Bsn7W4UDZmcpzYgBg==\"}"));

        // Without an avatar there is no "av" key, and the profile signature covers an
        // empty avatar.
        const Json plain = makeHello(*alice, std::nullopt, eph);
        QVERIFY(!plain.contains("av"));
        // Twelve keys with an avatar, so eleven without "av": t, app, v, name, pub, eph, sig, ver,
        // mbox, msig and psig.
        QCOMPARE(plain.size(), size_t(11));
        // Parsed with no expected peer id; the profile signature must still verify though the
        // avatar is absent.
        const PeerHello parsed = parseHello(encodeJson(plain), bob->id());
        QVERIFY(parsed.profileVerified);
        QVERIFY(!parsed.avatar);

        const PeerHello peer = parseHello(encodeJson(hello), bob->id(), alice->id());
        QCOMPARE(peer.peerId, QStringLiteral("21fe31dfa154a261626bf854046fd2271b7bed4b"));
        QCOMPARE(peer.name, QStringLiteral("Máy An"));
        QCOMPARE(peer.avatar, std::optional<QString>(QStringLiteral("0123abcd")));
        QCOMPARE(peer.version, QStringLiteral("0.14.4"));
        QCOMPARE(peer.mailboxKey, std::optional<QByteArray>(alice->mailboxPublicKey()));
        QCOMPARE(peer.ephemeralKey, eph);
        QVERIFY(peer.profileVerified);
    }

    void keyScheduleAndFramesHaveExactWireForm() {
        // A's ephemeral key (85 20 ...) is below B's (de 9e ...): A sends with the first
        // half of the derived bytes.
        const crypto::X25519Key ephA = crypto::X25519Key::fromPrivate(x25519A);
        const crypto::X25519Key ephB = crypto::X25519Key::fromPrivate(x25519B);
        const QByteArray pubA = crypto::Ed25519Key::fromSeed(seedA).publicKey();
        const QByteArray pubB = crypto::Ed25519Key::fromSeed(seedB).publicKey();
        // Independently computed expected keys: the dialling side's send key must equal the other
        // side's receive key, and the reverse.
        const QByteArray k1 =
            hex("728f021805627954773790d87c9656ed55d496dfcf264525aa3af1db37fcb43d");
        const QByteArray k2 =
            hex("145bcb9f73cc53f35b3aee0b22c51ca6b2977b2bdffe551d550b95249ffd3aa2");

        const ChannelKeys a = deriveChannelKeys(ephA.agree(ephB.publicKey()), ephA.publicKey(),
                                                ephB.publicKey(), pubA, pubB);
        const ChannelKeys b = deriveChannelKeys(ephB.agree(ephA.publicKey()), ephB.publicKey(),
                                                ephA.publicKey(), pubB, pubA);
        QCOMPARE(a.sendKey, k1);
        QCOMPARE(a.receiveKey, k2);
        QCOMPARE(b.sendKey, k2);
        QCOMPARE(b.receiveKey, k1);

        // Nonces are the counter alone, so both directions start at zero and are kept apart only
        // by their different keys.
        QCOMPARE(channelNonce(0), zeroNonce());
        QCOMPARE(channelNonce(0x0102030405060708ull), hex("000000000102030405060708"));

        FrameCipher sideA(a.sendKey, a.receiveKey);
        FrameCipher sideB(b.sendKey, b.receiveKey);
        const QByteArray ping = R"({"t":"ping"})";
        // Sealing the same ping twice gives different bytes because the send counter moves from 0
        // to 1. Each is 29 bytes: 1 kind byte plus 12 JSON bytes plus a 16-byte Poly1305 tag.
        const QByteArray a0 = hex("d811ca2b33c6aaf7f46c74bb37d4b1f65004f3d5db9e473a2136861be0");
        const QByteArray a1 = hex("1b154d21055b393a9f8196fbdc2569d6bccfeb20eadaa1552be88dabda");
        // A chunk frame of 56 bytes: 1 kind byte, the 36-byte file id, 3 data bytes and the
        // 16-byte tag.
        const QByteArray b0 =
            hex("6fb8c852bd0aa3e3fb179c35248d83dc847a6d89e734d2f3bcf7ece8b1036b4a8ab8db30068761ad95"
                "29983796d96064890f944b286ab84a");
        QCOMPARE(sideA.sealFrame(controlFrameKind, ping), encodeFrame(a0));
        QCOMPARE(sideA.sealFrame(controlFrameKind, ping), encodeFrame(a1));
        QCOMPARE(sideB.sealFrame(chunkFrameKind, fileId.toLatin1(), "abc"), encodeFrame(b0));
        QCOMPARE(sideA.sendCounter(), quint64(2));

        // sideB opens a0 and a1 in the order sent, its receive counter matching nonces 0 and 1;
        // any other order would fail authentication.
        QCOMPARE(sideB.openFrame(a0).json, std::optional<Json>(Json{{"t", "ping"}}));
        QCOMPARE(sideB.openFrame(a1).json, std::optional<Json>(Json{{"t", "ping"}}));
        // sideA opens b0 with its own receive counter still at 0, the value sideB used to seal its
        // first frame.
        const ChannelMessage chunk = sideA.openFrame(b0);
        QVERIFY(!chunk.json);
        QCOMPARE(chunk.fileId, fileId);
        QCOMPARE(chunk.data, QByteArray("abc"));
    }

    // ---- Handshakes between two nodes ----------------------------------------------

    void handshakeInBothRolesAndExchange() {
        // A manual clock lets the test check that lastReceived is stamped with the clock's time,
        // both at handshake and on each delivered message.
        ManualClock clock;
        ScopedClock useClock(clock);
        auto [a, b] = connectAliceToBob();

        QVERIFY(a->initiator);
        QVERIFY(!b->initiator);
        QCOMPARE(a->peerId, bob->id());
        QCOMPARE(b->peerId, alice->id());
        QCOMPARE(a->peerName, QStringLiteral("Bình"));
        QCOMPARE(b->peerName, QStringLiteral("Máy An"));
        QCOMPARE(a->peerMailboxKey, std::optional<QByteArray>(bob->mailboxPublicKey()));
        QCOMPARE(b->peerMailboxKey, std::optional<QByteArray>(alice->mailboxPublicKey()));
        QVERIFY(!a->peerAvatar);
        QCOMPARE(b->peerAvatar, std::optional<QString>(QStringLiteral("av-hash")));
        QCOMPARE(a->peerVersion, QStringLiteral("0.14.4"));
        QVERIFY(a->profileVerified && b->profileVerified);
        // The remote address as reported for a direct loopback socket.
        QCOMPARE(a->where(), QStringLiteral("127.0.0.1"));
        QVERIFY(!a->transport()->relayed());
        QCOMPARE(a->lastReceived(), clock.nowMs());
        QVERIFY(!a->closed() && !b->closed());

        // Both directions, both kinds, in order; sends are not awaited one by one.
        const QByteArray big = crypto::randomBytes(65536);
        // All 54 sends are created before any is awaited; they still reach the wire in creation
        // order, which the in-order reads below check.
        std::vector<QCoro::Task<>> sends;
        sends.push_back(a->sendJson(Json{{"t", "msg"}, {"text", "xin chào"}}));
        sends.push_back(a->sendChunk(fileId, big));
        sends.push_back(a->sendChunk(fileId, {}));
        for (int i = 0; i < 50; ++i)
            sends.push_back(a->sendJson(Json{{"t", "n"}, {"i", i}}));
        sends.push_back(b->sendJson(Json{{"t", "ack"}}));
        for (auto& send : sends)
            run(std::move(send));

        // Moving the clock before the first read shows that lastReceived moves with each delivered
        // frame, not just at handshake.
        clock.advanceMs(5000);
        auto first = run(b->next());
        QVERIFY(first && first->json);
        QCOMPARE((*first->json)["text"].get<std::string>(), std::string("xin chào"));
        QCOMPARE(b->lastReceived(), clock.nowMs());
        auto chunk = run(b->next());
        QVERIFY(chunk && !chunk->json);
        QCOMPARE(chunk->fileId, fileId);
        QCOMPARE(chunk->data, big);
        // A chunk of exactly 37 plaintext bytes carries no data.
        auto empty = run(b->next());
        QVERIFY(empty && !empty->json);
        QCOMPARE(empty->fileId, fileId);
        QVERIFY(empty->data.isEmpty());
        for (int i = 0; i < 50; ++i) {
            auto m = run(b->next());
            QVERIFY(m && m->json);
            QCOMPARE((*m->json)["i"].get<int>(), i);
        }
        // Alice's one incoming message arrives independently of the 53 outgoing ones, so each
        // direction keeps its own counter.
        auto ack = run(a->next());
        QVERIFY(ack && ack->json);
        QCOMPARE((*ack->json)["t"].get<std::string>(), std::string("ack"));
        // 1 text message, 2 chunks and 50 numbered messages make 53 frames from Alice, which is
        // also Bob's receive count.
        QCOMPARE(a->sendCounter(), quint64(53));
        QCOMPARE(b->receiveCounter(), quint64(53));
        QCOMPARE(b->sendCounter(), quint64(1));
    }

    void twoConnectionsAtOnce() {
        // Both nodes dial each other at the same moment: two independent channels.
        auto [c1, s1] = socketPair();
        auto [c2, s2] = socketPair();
        // Neither handshake names an expected peer, so both channels are accepted though Alice and
        // Bob each appear twice.
        auto a1 = SecureChannel::handshake(std::make_unique<SocketTransport>(c1), alice,
                                           std::nullopt, true);
        auto b2 = SecureChannel::handshake(std::make_unique<SocketTransport>(c2), bob, std::nullopt,
                                           true);
        auto b1 = SecureChannel::handshake(std::make_unique<SocketTransport>(s1), bob, std::nullopt,
                                           false);
        auto a2 = SecureChannel::handshake(std::make_unique<SocketTransport>(s2), alice,
                                           std::nullopt, false);
        // Each pair is driven to completion separately; the two connections share no state, so
        // finishing one first does not stall the other.
        auto [aliceDialled, bobAccepted] = run(both(std::move(a1), std::move(b1)));
        auto [bobDialled, aliceAccepted] = run(both(std::move(b2), std::move(a2)));

        run(aliceDialled->sendJson(Json{{"t", "one"}}));
        run(aliceAccepted->sendJson(Json{{"t", "two"}}));
        // Each message comes out only on the channel it went in on, and each receiving channel
        // counts just one frame.
        QCOMPARE((*run(bobAccepted->next())->json)["t"].get<std::string>(), std::string("one"));
        QCOMPARE((*run(bobDialled->next())->json)["t"].get<std::string>(), std::string("two"));
        QCOMPARE(bobAccepted->receiveCounter(), quint64(1));
        QCOMPARE(bobDialled->receiveCounter(), quint64(1));
        QVERIFY(bobDialled->initiator && !bobAccepted->initiator);
    }

    void closeEndsBothSides() {
        auto [a, b] = connectAliceToBob();
        // A second close is harmless and throws nothing.
        a->close();
        a->close();
        QVERIFY(a->closed());
        try {
            run(a->sendJson(Json{{"t", "ping"}}));
            QFAIL("send after close succeeded");
        } catch (const SocketError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Channel closed"));
        }
        // Chunk sends fail the same way as JSON sends once the channel is closed.
        QVERIFY_THROWS_EXCEPTION(SocketError, run(a->sendChunk(fileId, "x")));
        // A closed channel reads as ended, nullopt, not as an error.
        QVERIFY(!run(a->next()));
        // The other side sees its input end; it is not closed until its owner says so.
        QVERIFY(!run(b->next()));
        QVERIFY(!b->closed());
    }

    void pendingReadEndsWhenChannelIsDropped() {
        auto [a, b] = connectAliceToBob();
        // The read is started before the channel is destroyed and must finish with nullopt rather
        // than hang.
        auto pending = b->next();
        b.reset();  // the channel goes away while a read waits
        QVERIFY(!run(std::move(pending)));
        // Destroying Bob's channel drops its transport, which Alice's transport observes as the
        // end of its input.
        QVERIFY(spinUntil([&] { return a->transport()->inputEnded(); }));
    }

    void closeWhileSendsAreQueued() {
        auto [a, b] = connectAliceToBob();
        // Twenty chunks of 900000 bytes queue about 18 MB, enough that some sends are still
        // pending when close runs; those must fail with SocketError instead of completing.
        const QByteArray big(900000, 'x');
        std::vector<QCoro::Task<>> sends;
        for (int i = 0; i < 20; ++i)
            sends.push_back(a->sendChunk(fileId, big));
        a->close();
        int failed = 0;
        for (auto& send : sends) {
            try {
                run(std::move(send));
            } catch (const SocketError&) {
                ++failed;
            }
        }
        QVERIFY(failed > 0);
    }

    void invalidChunkIdIsRefused() {
        auto [a, b] = connectAliceToBob();
        // An id shorter than 36 characters and a 36-character id ending in a non-ASCII letter are
        // both refused before sealing.
        QVERIFY_THROWS_EXCEPTION(FormatError, run(a->sendChunk("short", "x")));
        QVERIFY_THROWS_EXCEPTION(
            FormatError,
            run(a->sendChunk(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950é"), "x")));
        // A refused chunk consumes no nonce, so the next valid frame still goes out with counter
        // 0.
        QCOMPARE(a->sendCounter(), quint64(0));
    }

    // ---- A bad hello ----------------------------------------------------------------

    void badHello_data() {
        // Each row is a small edit script: "-key" removes a field, "key=json" sets one, "raw:"
        // sends the rest as the whole payload, and other words name special cases in badHello. An
        // expected "*" accepts any non-empty message.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wrong t") << "t=\"helo\""
                                 << "Not a Velorin peer";
        QTest::newRow("wrong app") << "app=\"other\""
                                   << "Not a Velorin peer";
        QTest::newRow("t missing") << "-t"
                                   << "Not a Velorin peer";
        QTest::newRow("v 2") << "v=2"
                             << "Unsupported protocol version 2";
        // A missing version is reported as null, and non-numeric versions are echoed in the
        // message.
        QTest::newRow("v missing") << "-v"
                                   << "Unsupported protocol version null";
        QTest::newRow("v text") << "v=\"abc\""
                                << "Unsupported protocol version abc";
        // The expected text shows the line break replaced by a space, so a hello cannot inject
        // extra lines into the message.
        QTest::newRow("v text with a line break") << "v=\"1\\nWARN forged\""
                                                  << "Unsupported protocol version 1 WARN forged";
        QTest::newRow("short pub") << "pub31"
                                   << "Malformed keys";
        QTest::newRow("long eph") << "eph33"
                                  << "Malformed keys";
        QTest::newRow("pub not a string") << "pub=5"
                                          << "Expected a string at \"pub\"";
        QTest::newRow("eph not base64") << "eph=\"%%%%\""
                                        << "Invalid base64 at \"eph\"";
        QTest::newRow("sig missing") << "-sig"
                                     << "Expected a string at \"sig\"";
        QTest::newRow("expected id mismatch") << "expect-other"
                                              << "Peer identity mismatch";
        QTest::newRow("connect to self") << "self"
                                         << "Connected to self";
        QTest::newRow("bad sig") << "sig-other-eph"
                                 << "Bad handshake signature";
        QTest::newRow("short sig") << "sig63"
                                   << "Bad handshake signature";
        QTest::newRow("non-object json") << "raw:[1,2]"
                                         << "Expected a JSON object";
        QTest::newRow("not json") << "raw:hello"
                                  << "*";
        QTest::newRow("bad utf-8") << "raw:{\"t\":\"\xff\"}"
                                   << "*";
        // The header announces more than the limit while only 100 bytes follow, so the channel
        // must reject the frame from its header alone.
        QTest::newRow("frame too large") << "too-large"
                                         << "Frame too large: 1048577 bytes";
        QTest::newRow("closed before hello") << "close"
                                             << "Connection closed during handshake";
        QTest::newRow("closed in the middle of the hello") << "half-close"
                                                           << "Connection closed during handshake";
    }

    void badHello() {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        RawSetup setup = rawSetup();
        std::optional<QString> expectedPeer;
        // A freshly generated identity, so Alice's valid hello cannot match the expected id.
        if (change == "expect-other")
            expectedPeer = Identity::generate("x")->id();
        auto task = SecureChannel::handshake(std::move(setup.transport), bob, std::nullopt, false,
                                             expectedPeer);
        RawPeer& peer = setup.peer;

        const crypto::X25519Key eph = crypto::X25519Key::generate();
        // For "self" the hello is Bob's own, signed correctly, so only the self-connection check
        // can reject it.
        Json hello = makeHello(change == "self" ? *bob : *alice, std::nullopt, eph.publicKey());
        if (change.startsWith("raw:")) {
            peer.sendPayload(change.mid(4).toUtf8());
        } else if (change == "too-large") {
            // Written raw, since encodeFrame would describe the 100 bytes honestly.
            peer.sendRaw(hex("00100001") + QByteArray(100, 'x'));
        } else if (change == "close") {
            peer.socket->close();
        } else if (change == "half-close") {
            // Only the first 20 bytes of a framed hello go out before the socket closes, so the
            // decoder never completes a frame.
            peer.sendRaw(encodeFrame(encodeJson(hello)).first(20));
            peer.socket->close();
        } else {
            if (change.startsWith('-')) {
                hello.erase(change.mid(1).toStdString());
            } else if (change.contains('=')) {
                // Splitting on '=' assumes one '=' in the row; the value part is parsed as JSON,
                // so quoted text becomes a string and bare numbers stay numbers.
                const QStringList kv = change.split('=');
                hello[kv[0].toStdString()] = Json::parse(kv[1].toStdString());
            } else if (change == "pub31") {
                // A 31-byte identity key, one byte short.
                hello["pub"] = b64(alice->publicKey().first(31)).toStdString();
            } else if (change == "eph33") {
                // One byte appended to a valid ephemeral key gives 33 bytes.
                hello["eph"] = b64(eph.publicKey() + 'x').toStdString();
            } else if (change == "sig-other-eph") {
                const QByteArray other = crypto::X25519Key::generate().publicKey();
                // A valid signature from Alice, but over a different ephemeral key than the one
                // sent, so verification against the hello must fail.
                hello["sig"] = b64(alice->sign(helloSignedBytes(other))).toStdString();
            } else if (change == "sig63") {
                // The correct signature with its last byte cut off is reported as a bad signature,
                // not as malformed input.
                hello["sig"] =
                    b64(alice->sign(helloSignedBytes(eph.publicKey())).first(63)).toStdString();
            }
            peer.sendPayload(encodeJson(hello));
        }

        try {
            run(std::move(task));
            QFAIL("the handshake succeeded");
        } catch (const HandshakeException& e) {
            if (expected != "*")
                QCOMPARE(e.text(), expected);
            QVERIFY(!e.text().isEmpty());
            // what() prefixes the text with "HandshakeException: ", so both forms stay in step.
            QCOMPARE(QString::fromUtf8(e.what()), "HandshakeException: " + e.text());
        }
        // Every failure destroys the transport.
        if (change != "close" && change != "half-close")
            QVERIFY(peer.waitClosed());
    }

    void helloTimesOut() {
        RawSetup setup = rawSetup();
        // A 200 ms hello timeout; the raw peer reads Bob's hello and never answers.
        auto task = SecureChannel::handshake(std::move(setup.transport), bob, std::nullopt, false,
                                             std::nullopt, std::chrono::milliseconds(200));
        // frame() waits up to 5 seconds, well past the 200 ms handshake timeout.
        QVERIFY(setup.peer.frame());  // our hello went out; the raw peer says nothing
        try {
            run(std::move(task));
            QFAIL("the handshake succeeded");
        } catch (const HandshakeException& e) {
            QVERIFY2(e.text().contains("Timed out"), qPrintable(e.text()));
        }
        // The timed-out handshake also destroys its transport.
        QVERIFY(setup.peer.waitClosed());
    }

    // ---- What the hello's optional signatures prove --------------------------------

    void profileTrust_data() {
        QTest::addColumn<QString>("change");
        // Whether the mailbox key is kept; it is only exposed when its own signature checks out.
        QTest::addColumn<bool>("mailboxVerified");
        // Whether name and avatar are covered by a valid profile signature; an unverified name is
        // still used, as the "Mallory" row shows.
        QTest::addColumn<bool>("profileVerified");
        QTest::addColumn<QString>("peerName");
        QTest::newRow("untouched") << "" << true << true << "Máy An";
        // A hello with none of the three optional fields still connects, with nothing beyond
        // identity proven.
        QTest::newRow("older peer") << "old" << false << false << "Máy An";
        QTest::newRow("name changed in transit") << "name" << true << false << "Mallory";
        QTest::newRow("avatar changed") << "av" << true << false << "Máy An";
        QTest::newRow("avatar removed") << "-av" << true << false << "Máy An";
        QTest::newRow("psig missing") << "-psig" << true << false << "Máy An";
        // A bad mailbox signature drops the key and also clears profile trust, while the handshake
        // still succeeds.
        QTest::newRow("msig bad") << "msig" << false << false << "Máy An";
        QTest::newRow("mbox short") << "mbox" << false << false << "Máy An";
        QTest::newRow("mbox not a string") << "mbox-number" << false << false << "Máy An";
        // With no name, the peer is shown by the fingerprint of its id.
        QTest::newRow("no name") << "-name" << true << false << fingerprint(alice->id());
        // Tab and newline become spaces and the edge spaces are trimmed, so "\ta\nb  " shows as "a
        // b"; the cleaned name is still unverified.
        QTest::newRow("name with control characters") << "dirty-name" << true << false << "a b";
    }

    void profileTrust() {
        QFETCH(QString, change);
        QFETCH(bool, mailboxVerified);
        QFETCH(bool, profileVerified);
        QFETCH(QString, peerName);
        RawChannel raw = rawChannel([&](Json& hello) {
            if (change == "old") {
                hello.erase("mbox");
                hello.erase("msig");
                hello.erase("psig");
            } else if (change == "name") {
                hello["name"] = "Mallory";
            } else if (change == "av") {
                hello["av"] = "other-hash";
            } else if (change.startsWith('-')) {
                hello.erase(change.mid(1).toStdString());
            } else if (change == "msig") {
                hello["msig"] = b64(alice->sign("something else")).toStdString();
            } else if (change == "mbox") {
                hello["mbox"] = b64(alice->mailboxPublicKey().first(16)).toStdString();
            } else if (change == "mbox-number") {
                hello["mbox"] = 7;
            } else if (change == "dirty-name") {
                hello["name"] = "\ta\nb  ";
            }
        });
        // The mailbox key is exposed only when verified, and then must be Alice's real one.
        QCOMPARE(raw.channel->peerMailboxKey.has_value(), mailboxVerified);
        if (mailboxVerified)
            QCOMPARE(*raw.channel->peerMailboxKey, alice->mailboxPublicKey());
        QCOMPARE(raw.channel->profileVerified, profileVerified);
        QCOMPARE(raw.channel->peerName, peerName);
        // The peer id follows from the signed identity key, unaffected by any optional field.
        QCOMPARE(raw.channel->peerId, alice->id());
    }

    // ---- Encrypted frames ----------------------------------------------------------

    void firstFramesUseNonceZeroUnderDifferentKeys() {
        // The raw peer is an older node and speaks with the primitives alone.
        RawChannel raw = rawChannel([](Json& hello) {
            // With mbox, msig and psig removed the hello has only the core fields, yet frames use
            // the same key schedule.
            hello.erase("mbox");
            hello.erase("msig");
            hello.erase("psig");
        });
        // Opposite directions have distinct keys, so reusing nonce 0 in both is allowed.
        QVERIFY(raw.session.sendKey != raw.session.receiveKey);

        run(raw.channel->sendJson(Json{{"t", "ping"}}));
        const auto frame = raw.peer->frame();
        QVERIFY(frame);
        // The channel's first outgoing frame opens with the peer's receive key at nonce zero;
        // plaintext is a zero kind byte followed by the 12-byte JSON.
        crypto::ChaChaPoly channelToPeer(raw.session.receiveKey);
        QCOMPARE(channelToPeer.open(zeroNonce(), *frame).value(),
                 QByteArray("\0{\"t\":\"ping\"}", 13));
        crypto::ChaChaPoly wrongKey(raw.session.sendKey);
        // The same nonce under the other direction's key fails, showing the directions really
        // differ.
        QVERIFY(!wrongKey.open(zeroNonce(), *frame));

        crypto::ChaChaPoly peerToChannel(raw.session.sendKey);
        // Sealed by hand, not via RawSession, so it is the peer's first frame at nonce zero.
        raw.peer->sendPayload(
            peerToChannel.seal(zeroNonce(), QByteArray("\0{\"t\":\"pong\"}", 13)));
        const auto pong = run(raw.channel->next());
        QVERIFY(pong && pong->json);
        QCOMPARE((*pong->json)["t"].get<std::string>(), std::string("pong"));
    }

    void badFrameEndsTheStream_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("flipped bit") << "flip"
                                     << "Frame authentication failed";
        QTest::newRow("replayed frame") << "replay"
                                        << "Frame authentication failed";
        QTest::newRow("frame skipped") << "skip"
                                       << "Frame authentication failed";
        QTest::newRow("short frame") << "short"
                                     << "Short frame";
        QTest::newRow("empty frame") << "empty"
                                     << "Short frame";
        QTest::newRow("unknown kind") << "kind"
                                      << "Unknown frame kind 7";
        QTest::newRow("short chunk") << "chunk36"
                                     << "Short chunk";
        QTest::newRow("non-ascii file id") << "chunk-id"
                                           << "File id of a chunk is not ASCII";
        QTest::newRow("control not an object") << "array"
                                               << "Expected a JSON object";
        QTest::newRow("control not json") << "garbage"
                                          << "*";
    }

    void badFrameEndsTheStream() {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        // Each row starts on a fresh channel with both counters at zero.
        RawChannel raw = rawChannel();
        RawSession& s = raw.session;

        // One good frame first.
        const QByteArray good = s.seal(QByteArray("\0{\"t\":\"ok\"}", 11));
        raw.peer->sendPayload(good);
        QVERIFY(run(raw.channel->next())->json);

        QByteArray bad;
        if (fault == "flip") {
            bad = s.seal(QByteArray("\0{\"t\":\"ok\"}", 11));
            // Flipping one bit of a properly sealed frame must fail the tag check.
            bad[3] = char(bad[3] ^ 0x10);
        } else if (fault == "replay") {
            // The first frame sent again carries nonce 0 while the channel expects 1.
            bad = good;
        } else if (fault == "skip") {
            // Seals and discards, so the frame sent next uses nonce 2 while the channel expects 1.
            s.seal("\0{}");
            bad = s.seal(QByteArray("\0{}", 3));
        } else if (fault == "short") {
            // Sixteen bytes, no more than a bare tag, reported as a short frame rather than an
            // authentication failure.
            bad = QByteArray(16, 'x');
        } else if (fault == "kind") {
            // Authenticates correctly but its first plaintext byte is 7, a kind the channel does
            // not know.
            bad = s.seal("\x07payload");
        } else if (fault == "chunk36") {
            // Kind 1 plus 35 id bytes is 36 bytes, one short of the 37 a chunk needs.
            bad = s.seal("\x01" + fileId.toLatin1().first(35));
        } else if (fault == "chunk-id") {
            QByteArray id = fileId.toLatin1();
            // Replacing one id character with the byte 0xc3 keeps the length at 36 but makes the
            // id non-ASCII.
            id[5] = char(0xc3);
            bad = s.seal("\x01" + id + "data");
        } else if (fault == "array") {
            // Valid JSON under the control kind but an array, where an object is required.
            bad = s.seal(QByteArray("\0[1]", 4));
        } else if (fault == "garbage") {
            bad = s.seal(QByteArray("\0{oops", 6));
        }
        raw.peer->sendPayload(bad);
        // A good frame follows; it must never be delivered.
        raw.peer->sendPayload(s.seal(QByteArray("\0{\"t\":\"late\"}", 13)));

        // The first failure surfaces as an exception from next(), never as a message or a normal
        // end.
        const QString error = errorOf(raw.channel->next());
        if (expected != "*")
            QCOMPARE(error, expected);
        QVERIFY(error != "<no error>");
        // The stream is over: the same error again, nothing more.
        QCOMPARE(errorOf(raw.channel->next()), error);
        // The owner closes the channel; the far side sees the connection go.
        raw.channel->close();
        QVERIFY(raw.peer->waitClosed());
        // Closing does not reset the failure: reads still raise the original error, not a normal
        // end.
        QCOMPARE(errorOf(raw.channel->next()), error);
    }

    void peerClosingEndsTheStream() {
        RawChannel raw = rawChannel();
        // The plaintext is a zero kind byte plus 11 JSON bytes, 12 in all, sealed under nonce 0.
        raw.peer->sendPayload(raw.session.seal(QByteArray("\0{\"t\":\"bye\"}", 12)));
        raw.peer->socket->close();
        // The frame that arrived before the close is still delivered; only then does the stream
        // end.
        QVERIFY(run(raw.channel->next())->json);
        // After end of input every further read gives nullopt again, with no error.
        QVERIFY(!run(raw.channel->next()));
        QVERIFY(!run(raw.channel->next()));
    }
};

// Runs the tests under a QCoreApplication, giving the event loop that the sockets and spinUntil
// need without any GUI.
QTEST_GUILESS_MAIN(TestSecureChannel)
#include "test_secure_channel.moc"
