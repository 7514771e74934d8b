/*
 * Runs a peer-to-peer channel in two phases: an authenticating hello exchange, then a stream of
 * ChaCha20-Poly1305 frames. handshake sends the hello built by makeHello and reads the peer's
 * through FrameReader. It checks that hello with parseHello, derives one key per direction with
 * deriveChannelKeys, and stores a FrameCipher in the shared State. After that, next() opens
 * incoming frames in arrival order with openFrame. send and sendChunk seal each frame when called
 * and pass it through a SerialQueue, so frames are written in nonce order. Pending reads and sends
 * hold State through a shared_ptr, so they outlive the SecureChannel object.
 */
#include "secure_channel.h"

#include "protocol.h"
#include "util/clock.h"
#include "util/serial_queue.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string_view>

namespace velorin {

namespace {

// Each signed byte string starts with its own label, so a signature made over a hello cannot pass
// as a mailbox or profile signature; keySalt is the HKDF salt used in deriveChannelKeys.
constexpr std::string_view helloLabel = "velorin-hello-v1";
constexpr std::string_view mailboxLabel = "velorin-mailbox-v1";
constexpr std::string_view profileLabel = "velorin-hello-profile-v1";
constexpr std::string_view keySalt = "velorin-v1";
// The length of Ed25519 public keys, X25519 keys and each derived direction key; checkHello
// rejects other sizes.
constexpr int keySize = 32;
constexpr int signatureSize = 64;
// One plaintext kind byte plus the tag; openFrame rejects anything shorter before decrypting,
// which also guarantees that an opened plaintext has a byte at index 0.
constexpr int minFrameSize = 1 + crypto::ChaChaPoly::tagSize;

// helloTimeoutText is used both when the read ends after the timer fired and when any other error
// follows a timeout.
const QString channelClosedText = QStringLiteral("Channel closed");
const QString helloTimeoutText = QStringLiteral("Timed out waiting for the peer's hello");

// The view borrows the text without copying, so the string must outlive every use of the view.
QByteArrayView view(std::string_view text) {
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

QByteArrayView view(const std::string& text) {
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

// The string at `key`, or null when absent or not a string.
const std::string* stringAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

// The bytes of a base64 string field that must be present.
QByteArray requireBase64(const Json& object, const char* key) {
    const std::string* text = stringAt(object, key);
    if (!text)
        throw FormatError(std::string("Expected a string at \"") + key + "\"");
    auto bytes = crypto::base64Decode(view(*text));
    if (!bytes)
        throw FormatError(std::string("Invalid base64 at \"") + key + "\"");
    return std::move(*bytes);
}

// The bytes of an optional base64 string field; nothing when absent or not valid.
std::optional<QByteArray> optionalBase64(const Json& object, const char* key) {
    const std::string* text = stringAt(object, key);
    if (!text)
        return std::nullopt;
    return crypto::base64Decode(view(*text));
}

// Accepts 1 written in any JSON number form (1, 1u or 1.0) and rejects everything else, including
// the string "1" and true.
bool isVersionOne(const Json& v) {
    if (v.is_number_integer())
        return v.is_number_unsigned() ? v.get<std::uint64_t>() == 1 : v.get<std::int64_t>() == 1;
    if (v.is_number_float())
        return v.get<double>() == 1.0;
    return false;
}

// A JSON value the way it reads in a sentence: 2 for the number 2, the text of a
// string, null for null. The text ends up in log lines, so what the peer chose is kept
// short and free of control characters.
QString plainText(const Json& v) {
    // Strings are shown without quotes, so "x" reads as x.
    if (v.is_string())
        return cleanDisplayName(qstr(v.get_ref<const std::string&>()));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // A whole float such as 2.0 prints as 2; the 1e15 bound keeps the cast inside qint64, and
        // NaN, infinities and fractions such as 2.5 fall through to dump().
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
            return QString::number(qint64(d));
    }
    return cleanDisplayName(qstr(v.dump()));
}

// The mailbox signature depends only on the long-term keys, and Ed25519 signatures are
// deterministic, so each side's is made and checked once and remembered: a node
// reconnects to the same peers again and again, and each saved signature or check
// saves a good part of a handshake's cost.
class MailboxSignatures {
public:
    // The own signature for this identity's mailbox key.
    QByteArray own(const Identity& identity) {
        // The cache key is the identity's public key followed by its mailbox key, so two
        // identities never share an entry.
        const QByteArray key = identity.publicKey() + identity.mailboxPublicKey();
        {
            QMutexLocker lock(&mutex);
            if (const auto it = ownSignatures.constFind(key); it != ownSignatures.cend())
                return *it;
        }
        // Signing happens outside the lock, so other threads are not held up; if two threads race
        // here, both produce the same deterministic signature.
        const QByteArray signature = identity.sign(mailboxSignedBytes(identity.mailboxPublicKey()));
        QMutexLocker lock(&mutex);
        // Clearing the whole map instead of evicting one entry is cheap at 16 entries, and a node
        // with one identity never fills it.
        if (ownSignatures.size() >= ownCapacity)
            ownSignatures.clear();
        ownSignatures.insert(key, signature);
        return signature;
    }

    // True when `signature` by `publicKey` covers `mailboxKey`.
    bool verify(const QByteArray& publicKey, const QByteArray& mailboxKey,
                const QByteArray& signature) {
        // The signature is part of the key, so a different signature for the same pair of keys is
        // verified afresh.
        const QByteArray entry = publicKey + mailboxKey + signature;
        {
            QMutexLocker lock(&mutex);
            if (verified.contains(entry))
                return true;
        }
        // Only successful checks are cached; a failing signature is verified again each time it is
        // seen.
        if (!Identity::verify(mailboxSignedBytes(mailboxKey), signature, publicKey))
            return false;
        QMutexLocker lock(&mutex);
        // Another thread may have added the same entry while this one was verifying; checking
        // again keeps each entry at most once in order, so eviction stays in step with verified.
        if (!verified.contains(entry)) {
            // FIFO eviction: adding the 513th distinct entry drops the oldest one.
            if (order.size() >= capacity) {
                verified.remove(order.front());
                order.pop_front();
            }
            verified.insert(entry);
            order.push_back(entry);
        }
        return true;
    }

private:
    static constexpr std::size_t capacity = 512;
    static constexpr qsizetype ownCapacity = 16;
    QMutex mutex;
    // public key || mailbox key -> signature; a node has one identity, tests a few
    QHash<QByteArray, QByteArray> ownSignatures;
    // public key || mailbox key || signature, and the order in which they were added
    QSet<QByteArray> verified;
    std::deque<QByteArray> order;
};

MailboxSignatures& mailboxSignatures() {
    // A function-local static, built on first use with thread-safe initialisation and shared by
    // every channel in the process.
    static MailboxSignatures cache;
    return cache;
}

}  // namespace

HandshakeException::HandshakeException(const QString& text)
    : std::runtime_error(("HandshakeException: " + text).toStdString()), bareText(text) {}

// ---- Protocol pieces ----------------------------------------------------------------

QByteArray helloSignedBytes(QByteArrayView ephemeralKey) {
    QByteArray out;
    out.reserve(qsizetype(helloLabel.size()) + ephemeralKey.size());
    out.append(view(helloLabel)).append(ephemeralKey);
    return out;
}

QByteArray mailboxSignedBytes(QByteArrayView mailboxKey) {
    QByteArray out;
    out.reserve(qsizetype(mailboxLabel.size()) + mailboxKey.size());
    out.append(view(mailboxLabel)).append(mailboxKey);
    return out;
}

QByteArray profileBytes(QByteArrayView name, QByteArrayView avatar, QByteArrayView mailboxKey,
                        QByteArrayView ephemeralKey) {
    QByteArray out;
    // The 3 counts the three '\n' separators, which keep the variable-length name and avatar
    // apart; the two keys at the end are fixed-size in practice (checkHello requires 32 bytes).
    out.reserve(qsizetype(profileLabel.size()) + name.size() + avatar.size() + 3 +
                mailboxKey.size() + ephemeralKey.size());
    out.append(view(profileLabel))
        .append('\n')
        .append(name)
        .append('\n')
        .append(avatar)
        .append('\n')
        .append(mailboxKey)
        .append(ephemeralKey);
    return out;
}

Json makeHello(const Identity& identity, const std::optional<QString>& avatarHash,
               QByteArrayView ephemeralKey) {
    // Name and avatar are encoded to UTF-8 once, and those same bytes go into both the JSON and
    // profileBytes, so the peer can rebuild exactly what was signed.
    const QByteArray name = identity.name.toUtf8();
    const QByteArray avatar = avatarHash ? avatarHash->toUtf8() : QByteArray();
    const QByteArray& mailboxKey = identity.mailboxPublicKey();

    Json hello;
    hello["t"] = "hello";
    hello["app"] = "velorin";
    hello["v"] = channelProtocolVersion;
    hello["name"] = name.toStdString();
    hello["pub"] = ustr(crypto::base64Encode(identity.publicKey()));
    hello["eph"] = ustr(crypto::base64Encode(ephemeralKey));
    hello["sig"] = ustr(crypto::base64Encode(identity.sign(helloSignedBytes(ephemeralKey))));
    // Without an avatar, "av" is left out and the profile signature covers an empty avatar;
    // checkHello uses an empty view when "av" is missing, so the two sides match.
    if (avatarHash)
        hello["av"] = avatar.toStdString();
    hello["ver"] = channelAppVersion;
    hello["mbox"] = ustr(crypto::base64Encode(mailboxKey));
    // Served from the MailboxSignatures cache after the first hello of this identity.
    hello["msig"] = ustr(crypto::base64Encode(mailboxSignatures().own(identity)));
    hello["psig"] = ustr(
        crypto::base64Encode(identity.sign(profileBytes(name, avatar, mailboxKey, ephemeralKey))));
    return hello;
}

namespace {

PeerHello checkHello(QByteArrayView frame, const QString& ownId,
                     const std::optional<QString>& expectedPeerId) {
    // Checks run from cheap to costly: shape and version, key sizes, identity, and only then
    // signature verification.
    const Json hello = decodeJson(frame);

    const std::string* type = stringAt(hello, "t");
    const std::string* app = stringAt(hello, "app");
    if (!type || *type != "hello" || !app || *app != "velorin")
        throw HandshakeException(QStringLiteral("Not a Velorin peer"));

    const auto version = hello.find("v");
    if (version == hello.end() || !isVersionOne(*version))
        throw HandshakeException(
            QStringLiteral("Unsupported protocol version ") +
            (version == hello.end() ? QStringLiteral("null") : plainText(*version)));

    PeerHello peer;
    peer.publicKey = requireBase64(hello, "pub");
    peer.ephemeralKey = requireBase64(hello, "eph");
    const QByteArray signature = requireBase64(hello, "sig");
    // The hello signature's size is checked separately, just before it is verified.
    if (peer.publicKey.size() != keySize || peer.ephemeralKey.size() != keySize)
        throw HandshakeException(QStringLiteral("Malformed keys"));

    // The id comes from the claimed key before any signature is checked, so a hello carrying
    // someone else's key fails with "Peer identity mismatch" rather than a signature error.
    peer.peerId = idFromPublicKey(peer.publicKey);
    if (expectedPeerId && *expectedPeerId != peer.peerId)
        throw HandshakeException(QStringLiteral("Peer identity mismatch"));
    if (peer.peerId == ownId)
        throw HandshakeException(QStringLiteral("Connected to self"));

    if (signature.size() != signatureSize ||
        !Identity::verify(helloSignedBytes(peer.ephemeralKey), signature, peer.publicKey))
        throw HandshakeException(QStringLiteral("Bad handshake signature"));

    // The mailbox key and the profile are optional: an older peer sends neither, and a
    // bad signature only means they are not trusted.
    const std::optional<QByteArray> mailboxKey = optionalBase64(hello, "mbox");
    const std::optional<QByteArray> mailboxSignature = optionalBase64(hello, "msig");
    // A mailbox key is kept only if it is 32 bytes and its signature verifies under the hello's
    // key; otherwise it is dropped without raising an error.
    if (mailboxKey && mailboxKey->size() == keySize && mailboxSignature &&
        mailboxSignatures().verify(peer.publicKey, *mailboxKey, *mailboxSignature))
        peer.mailboxKey = *mailboxKey;

    const std::string* name = stringAt(hello, "name");
    const std::string* avatar = stringAt(hello, "av");
    // The profile signature covers the mailbox key, so it can only be checked when one was
    // accepted; otherwise profileVerified stays false.
    if (peer.mailboxKey) {
        const std::optional<QByteArray> profileSignature = optionalBase64(hello, "psig");
        peer.profileVerified =
            profileSignature &&
            Identity::verify(profileBytes(name ? view(*name) : QByteArrayView(),
                                          avatar ? view(*avatar) : QByteArrayView(),
                                          *peer.mailboxKey, peer.ephemeralKey),
                             *profileSignature, peer.publicKey);
    }

    // Cleaning happens after verification because the signature covers the raw bytes; an empty
    // name, or one that cleaning empties, is replaced by the fingerprint.
    peer.name = name ? cleanDisplayName(qstr(*name)) : QString();
    if (peer.name.isEmpty())
        peer.name = fingerprint(peer.peerId);
    if (avatar)
        peer.avatar = qstr(*avatar);
    if (const std::string* ver = stringAt(hello, "ver"))
        peer.version = cleanDisplayName(qstr(*ver));
    return peer;
}

}  // namespace

PeerHello parseHello(QByteArrayView frame, const QString& ownId,
                     const std::optional<QString>& expectedPeerId) {
    // Any other exception, such as a FormatError from decodeJson or requireBase64, becomes a
    // HandshakeException with the same text, so callers catch a single type; one that is already a
    // HandshakeException is rethrown unchanged.
    try {
        return checkHello(frame, ownId, expectedPeerId);
    } catch (const HandshakeException&) {
        throw;
    } catch (const std::exception& e) {
        throw HandshakeException(errorText(e));
    }
}

ChannelKeys deriveChannelKeys(QByteArrayView sharedSecret, QByteArrayView ownEphemeralKey,
                              QByteArrayView peerEphemeralKey, QByteArrayView ownPublicKey,
                              QByteArrayView peerPublicKey) {
    // Both sides must build identical info bytes and split the output the same way. Example: if
    // our ephemeral key starts 0x01 and the peer's starts 0x02, we are lower and send with the
    // first 32 bytes. The peer sees itself as higher, builds the same info in the same order, and
    // sends with the second 32 bytes.
    const bool ownIsLower =
        std::memcmp(ownEphemeralKey.data(), peerEphemeralKey.data(),
                    size_t(std::min(ownEphemeralKey.size(), peerEphemeralKey.size()))) <= 0;
    QByteArray info;
    info.reserve(4 * keySize);
    if (ownIsLower)
        info.append(ownEphemeralKey)
            .append(peerEphemeralKey)
            .append(ownPublicKey)
            .append(peerPublicKey);
    else
        info.append(peerEphemeralKey)
            .append(ownEphemeralKey)
            .append(peerPublicKey)
            .append(ownPublicKey);
    // 64 bytes of output are split into two 32-byte keys, one per direction.
    const QByteArray okm = crypto::hkdfSha256(sharedSecret, view(keySalt), info, 2 * keySize);
    const QByteArray first = okm.first(keySize);
    const QByteArray second = okm.sliced(keySize);
    return ownIsLower ? ChannelKeys{first, second} : ChannelKeys{second, first};
}

namespace {

// The nonce of `counter`, written into a caller's 12 bytes.
void writeNonce(char* nonce, quint64 counter) {
    // The caller must provide 12 bytes: 4 zero bytes and 8 counter bytes; counter 1 gives 11 zero
    // bytes followed by 0x01.
    std::memset(nonce, 0, 4);
    qToBigEndian<quint64>(counter, nonce + 4);
}

}  // namespace

QByteArray channelNonce(quint64 counter) {
    // Left uninitialised because writeNonce fills all 12 bytes.
    QByteArray nonce(crypto::ChaChaPoly::nonceSize, Qt::Uninitialized);
    writeNonce(nonce.data(), counter);
    return nonce;
}

FrameCipher::FrameCipher(QByteArrayView sendKey, QByteArrayView receiveKey)
    : sender(sendKey), receiver(receiveKey) {}

QByteArray FrameCipher::sealFrame(quint8 kind, QByteArrayView payload, QByteArrayView more) {
    char nonce[crypto::ChaChaPoly::nonceSize];
    // Post-increment, so the first frame uses counter 0; the receiver counts the same way, so no
    // nonce travels on the wire.
    writeNonce(nonce, sent++);
    const char kindByte = char(kind);
    QByteArray frame =
        sender.sealParts(QByteArrayView(nonce, sizeof nonce),
                         {QByteArrayView(&kindByte, 1), payload, more}, frameHeaderSize);
    // Writes the length prefix that the header says heads each frame ready for the transport.
    setFrameLength(frame);
    return frame;
}

ChannelMessage FrameCipher::openFrame(QByteArrayView frame) {
    if (frame.size() < minFrameSize)
        throw FormatError(QStringLiteral("Short frame"));
    char nonce[crypto::ChaChaPoly::nonceSize];
    // The counter advances even if authentication fails; next() then records the error and the
    // stream is over, so the counters are never used out of step.
    writeNonce(nonce, received++);
    std::optional<QByteArray> plaintext = receiver.open(QByteArrayView(nonce, sizeof nonce), frame);
    if (!plaintext)
        throw FormatError(QStringLiteral("Frame authentication failed"));

    const quint8 kind = quint8(plaintext->at(0));
    ChannelMessage message;
    switch (kind) {
        case controlFrameKind:
            // The rest of the plaintext is the control message; JSON errors propagate to the
            // caller.
            message.json = decodeJson(QByteArrayView(*plaintext).sliced(1));
            return message;
        case chunkFrameKind: {
            if (plaintext->size() < 1 + chunkFileIdSize)
                throw FormatError(QStringLiteral("Short chunk"));
            const char* id = plaintext->constData() + 1;
            // Requiring ASCII means fromLatin1 yields the same 36 characters that sendChunk
            // accepted on the sending side.
            for (int i = 0; i < chunkFileIdSize; ++i)
                if (quint8(id[i]) > 127)
                    throw FormatError(QStringLiteral("File id of a chunk is not ASCII"));
            message.fileId = QString::fromLatin1(id, chunkFileIdSize);
            // Dropping the front of an unshared array only moves its start: no copy.
            plaintext->remove(0, 1 + chunkFileIdSize);
            message.data = std::move(*plaintext);
            return message;
        }
        default:
            throw FormatError(QStringLiteral("Unknown frame kind %1").arg(kind));
    }
}

// ---- The channel --------------------------------------------------------------------

// Everything a pending read or send needs; they hold it, so the channel object may go
// away while they wait.
struct SecureChannel::State {
    // reader is built with a reference to *transport, so transport must stay declared before
    // reader to be initialised first.
    explicit State(std::unique_ptr<Transport> t) : transport(std::move(t)), reader(*transport) {}

    std::unique_ptr<Transport> transport;
    FrameReader reader;
    // Empty until the handshake succeeds; every constructed SecureChannel has one.
    std::optional<FrameCipher> cipher;
    // Runs the queued writes one at a time, in the order they were queued.
    SerialQueue sendChain;
    qint64 lastReceived = 0;
    bool closed = false;
    bool inputEnded = false;
    std::exception_ptr failure;  // the error that ended the incoming stream
};

SecureChannel::SecureChannel(std::shared_ptr<State> state, bool initiator, PeerHello peer)
    : initiator(initiator),
      peerId(std::move(peer.peerId)),
      peerName(std::move(peer.name)),
      peerMailboxKey(std::move(peer.mailboxKey)),
      peerAvatar(std::move(peer.avatar)),
      peerVersion(std::move(peer.version)),
      profileVerified(peer.profileVerified),
      state(std::move(state)) {}

SecureChannel::~SecureChannel() {
    // Pending tasks keep State alive, but destroying the transport here ends their waits.
    close();
}

QCoro::Task<std::shared_ptr<SecureChannel>> SecureChannel::handshake(
    std::unique_ptr<Transport> transport, std::shared_ptr<const Identity> identity,
    std::optional<QString> ownAvatarHash, bool initiator, std::optional<QString> expectedPeerId,
    std::chrono::milliseconds helloTimeout) {
    Q_ASSERT(transport && identity);
    // Shared from the start so it can be moved into the channel on success without copying.
    auto state = std::make_shared<State>(std::move(transport));

    // The wait for the other side's hello (and for our own to leave) is bounded: when
    // the time is up the transport is destroyed, which ends both waits.
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    // The timer is declared after state, so it is destroyed first and the raw pointer never
    // outlives State.
    QObject::connect(&timer, &QTimer::timeout, [&timedOut, s = state.get()] {
        timedOut = true;
        s->transport->destroy();
    });

    std::exception_ptr failure;
    try {
        // Started before our own hello is sent, so it bounds both the flush and the read.
        timer.start(helloTimeout);
        // A fresh ephemeral key for each handshake, so every channel gets new keys.
        const crypto::X25519Key ephemeral = crypto::X25519Key::generate();
        const QByteArray ephemeralKey = ephemeral.publicKey();
        state->transport->add(
            encodeFrame(encodeJson(makeHello(*identity, ownAvatarHash, ephemeralKey))));
        co_await state->transport->flush();

        const std::optional<QByteArrayView> frame = co_await state->reader.next();
        // No frame means the input ended; timedOut tells a timer-destroyed transport apart from a
        // peer that closed the connection.
        if (!frame)
            throw HandshakeException(
                timedOut ? helloTimeoutText : QStringLiteral("Connection closed during handshake"));
        // Stopped before parsing and key derivation, so slow signature checks cannot be cut off by
        // the timer.
        timer.stop();

        PeerHello peer = parseHello(*frame, identity->id(), expectedPeerId);
        const ChannelKeys keys =
            deriveChannelKeys(ephemeral.agree(peer.ephemeralKey), ephemeralKey, peer.ephemeralKey,
                              identity->publicKey(), peer.publicKey);
        state->cipher.emplace(keys.sendKey, keys.receiveKey);
        state->lastReceived = Clock::ms();
        co_return std::shared_ptr<SecureChannel>(
            new SecureChannel(std::move(state), initiator, std::move(peer)));
    } catch (const HandshakeException&) {
        failure = std::current_exception();
    } catch (const std::exception& e) {
        // Other errors become HandshakeException; after a timeout, whatever error the destroyed
        // transport produced is reported as the timeout instead.
        failure =
            std::make_exception_ptr(HandshakeException(timedOut ? helloTimeoutText : errorText(e)));
    }
    timer.stop();
    // Every failure path ends here, so the transport is always destroyed before the error reaches
    // the caller.
    state->transport->destroy();
    std::rethrow_exception(failure);
}

QCoro::Task<std::optional<ChannelMessage>> SecureChannel::next() {
    // A local copy keeps State alive across the co_await even if the channel is destroyed
    // meanwhile.
    std::shared_ptr<State> s = state;
    // Once a failure is recorded, every later call rethrows that same exception.
    if (s->failure)
        std::rethrow_exception(s->failure);
    if (s->closed || s->inputEnded)
        co_return std::nullopt;
    try {
        const std::optional<QByteArrayView> frame = co_await s->reader.next();
        // Frames that were already buffered when the channel closed are not delivered.
        if (!frame || s->closed) {
            s->inputEnded = true;
            co_return std::nullopt;
        }
        s->lastReceived = Clock::ms();
        // Decryption or parse errors are caught below and stored: the receive counter has moved
        // on, so no later frame could be opened.
        co_return s->cipher->openFrame(*frame);
    } catch (...) {
        s->failure = std::current_exception();
        throw;
    }
}

QCoro::Task<> SecureChannel::writeFrame(std::shared_ptr<State> s, QByteArray frame) {
    // Checked when the queued step actually runs, so sends queued before close() fail with this
    // error when their turn comes.
    if (s->closed)
        throw SocketError(channelClosedText);
    s->transport->add(frame);
    // Drops this coroutine's reference to the bytes before a flush that may take a long time.
    frame = QByteArray();
    co_await s->transport->flush();
}

QCoro::Task<> SecureChannel::queueFrame(std::shared_ptr<State> s, QByteArray frame) {
    // The step and its task are named locals: g++ 12 destroys a lambda that is a temporary
    // of a co_await expression twice.
    auto step = [s, frame = std::move(frame)]() mutable { return writeFrame(s, std::move(frame)); };
    // The step starts only after every earlier step on the chain has finished.
    QCoro::Task<> queued = s->sendChain.run(std::move(step));
    co_await std::move(queued);
}

QCoro::Task<> SecureChannel::send(quint8 kind, QByteArrayView payload) {
    std::shared_ptr<State> s = state;
    if (s->closed)
        throw SocketError(channelClosedText);
    // Encrypted now, while the payload is sure to be alive; frames are numbered in call
    // order, which is the order in which the chain writes them.
    co_await queueFrame(s, s->cipher->sealFrame(kind, payload));
}

QCoro::Task<> SecureChannel::sendJson(const Json& message) {
    // The encoded JSON is a temporary that lives only until send returns its task; it is still
    // alive because send seals the payload before its first suspension.
    return send(controlFrameKind, encodeJson(message));
}

QCoro::Task<> SecureChannel::sendChunk(const QString& fileId, QByteArrayView data) {
    std::shared_ptr<State> s = state;
    if (s->closed)
        throw SocketError(channelClosedText);
    // fileId.size() counts UTF-16 units, and this check keeps every unit below 128, so toLatin1
    // gives exactly 36 bytes. Example: a 36-character lower-case UUID passes, while 35 characters
    // or any "é" fail.
    const bool ascii =
        std::all_of(fileId.begin(), fileId.end(), [](QChar c) { return c.unicode() < 128; });
    if (fileId.size() != chunkFileIdSize || !ascii)
        throw FormatError(QStringLiteral("Invalid file id for a chunk: ") + fileId);
    co_await queueFrame(s, s->cipher->sealFrame(chunkFrameKind, fileId.toLatin1(), data));
}

void SecureChannel::close() {
    // Repeat calls return here; queued sends are not waited for.
    if (state->closed)
        return;
    state->closed = true;
    state->transport->destroy();
}

bool SecureChannel::closed() const {
    return state->closed;
}

qint64 SecureChannel::lastReceived() const {
    return state->lastReceived;
}

QString SecureChannel::where() const {
    return state->transport->where();
}

Transport* SecureChannel::transport() const {
    return state->transport.get();
}

quint64 SecureChannel::sendCounter() const {
    // A channel only exists after handshake has set the cipher, so this dereference always finds
    // one.
    return state->cipher->sendCounter();
}

quint64 SecureChannel::receiveCounter() const {
    return state->cipher->receiveCounter();
}

}  // namespace velorin
