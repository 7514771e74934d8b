#pragma once

// The authenticated, encrypted channel between two nodes over one Transport.
//
// Both sides send a plain, signed hello frame at once and read the other's. The hello
// proves the sender's node id (the id is derived from the Ed25519 key that signs a fresh
// X25519 ephemeral key), and carries its display name, avatar hash, application version
// and mailbox key. Both sides then derive one key per direction from the ephemeral
// agreement, and every later frame is ChaCha20-Poly1305 under that key with a counter
// nonce that is never sent: a dropped, repeated, reordered or changed frame breaks the
// channel for good.

#include "identity.h"
#include "transport.h"
#include "util/crypto.h"
#include "util/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velorin {

// A handshake that failed; what() is "HandshakeException: " + text().
class HandshakeException : public std::runtime_error {
public:
    explicit HandshakeException(const QString& text);
    const QString& text() const { return bareText; }

private:
    QString bareText;
};

// One decrypted incoming message: either `json` (a control message) or `fileId` and
// `data` (a chunk of file data).
struct ChannelMessage {
    std::optional<Json> json;
    QString fileId;
    QByteArray data;
};

// The protocol version in the hello ("v") and the application version it announces.
constexpr int channelProtocolVersion = 1;
inline constexpr char channelAppVersion[] = "0.14.4";
// How long a handshake waits for the other side's hello.
constexpr std::chrono::milliseconds defaultHelloTimeout{10000};

// Frame kinds (the first plaintext byte).
constexpr quint8 controlFrameKind = 0;
constexpr quint8 chunkFrameKind = 1;
// A file id in a chunk frame: a lower-case UUID as ASCII.
constexpr int chunkFileIdSize = 36;

// ---- The pieces of the protocol, usable on their own --------------------------------

// The byte strings the three hello signatures cover.
QByteArray helloSignedBytes(QByteArrayView ephemeralKey);
QByteArray mailboxSignedBytes(QByteArrayView mailboxKey);
// `name` and `avatar` are the UTF-8 texts exactly as sent (avatar empty when none).
QByteArray profileBytes(QByteArrayView name, QByteArrayView avatar, QByteArrayView mailboxKey,
                        QByteArrayView ephemeralKey);

// The own hello, keys in wire order, with all three signatures.
Json makeHello(const Identity& identity, const std::optional<QString>& avatarHash,
               QByteArrayView ephemeralKey);

// What a checked hello tells about the other node.
struct PeerHello {
    QString peerId;
    QByteArray publicKey;                  // Ed25519, 32 bytes
    QByteArray ephemeralKey;               // X25519, 32 bytes
    QString name;                          // cleaned; the fingerprint of the id when empty
    std::optional<QByteArray> mailboxKey;  // only when its signature verified
    std::optional<QString> avatar;
    QString version;  // cleaned; empty when absent
    bool profileVerified = false;
};

// Checks the first frame of the other side and gives what it says. Throws
// HandshakeException with the handshake's error texts ("Not a Velorin peer",
// "Unsupported protocol version <v>", "Malformed keys", "Peer identity mismatch",
// "Connected to self", "Bad handshake signature", or the decoding error's text).
PeerHello parseHello(QByteArrayView frame, const QString& ownId,
                     const std::optional<QString>& expectedPeerId = std::nullopt);

// The two directions' keys from the ephemeral agreement. The side with the smaller
// ephemeral key (byte-wise) sends with the first half of the derived bytes.
struct ChannelKeys {
    QByteArray sendKey;
    QByteArray receiveKey;
};
ChannelKeys deriveChannelKeys(QByteArrayView sharedSecret, QByteArrayView ownEphemeralKey,
                              QByteArrayView peerEphemeralKey, QByteArrayView ownPublicKey,
                              QByteArrayView peerPublicKey);

// The 12-byte nonce of frame number `counter`: four zero bytes, then the counter as a
// 64-bit big-endian number.
QByteArray channelNonce(quint64 counter);

// The encryption state of one channel: one cipher and one frame counter per direction.
class FrameCipher {
public:
    FrameCipher(QByteArrayView sendKey, QByteArrayView receiveKey);

    // A whole frame ready for the transport (4-byte length, ciphertext, tag) holding the
    // kind byte, `payload` and `more` (the payload may come in two pieces); uses the next
    // send nonce.
    QByteArray sealFrame(quint8 kind, QByteArrayView payload, QByteArrayView more = {});
    // Decrypts and parses one received frame payload (without its length prefix); uses
    // the next receive nonce. Throws FormatError ("Short frame", "Frame authentication
    // failed", "Short chunk", "Unknown frame kind <k>", or the JSON decoding error).
    ChannelMessage openFrame(QByteArrayView frame);

    quint64 sendCounter() const { return sent; }
    quint64 receiveCounter() const { return received; }

private:
    crypto::ChaChaPoly sender;
    crypto::ChaChaPoly receiver;
    quint64 sent = 0;
    quint64 received = 0;
};

// ---- The channel --------------------------------------------------------------------

class SecureChannel : public QObject {
    Q_OBJECT
public:
    // Runs the handshake over `transport` and gives the ready channel, or throws
    // HandshakeException; the transport has then been destroyed. `helloTimeout` bounds
    // the wait for the other side's hello.
    static QCoro::Task<std::shared_ptr<SecureChannel>> handshake(
        std::unique_ptr<Transport> transport, std::shared_ptr<const Identity> identity,
        std::optional<QString> ownAvatarHash, bool initiator,
        std::optional<QString> expectedPeerId = std::nullopt,
        std::chrono::milliseconds helloTimeout = defaultHelloTimeout);

    ~SecureChannel() override;
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // This node dialled the connection.
    const bool initiator;
    // The other node's id, derived from the key that signed its hello.
    const QString peerId;
    // Its display name (cleaned), or its fingerprint when it sent none.
    QString peerName;
    // Its mailbox key, only when the hello's mailbox signature verified.
    std::optional<QByteArray> peerMailboxKey;
    std::optional<QString> peerAvatar;
    QString peerVersion;
    // The name, avatar hash and mailbox key are signed for this handshake.
    bool profileVerified = false;

    // The next decrypted message in arrival order; std::nullopt once the input ended
    // (also after close()). Throws when a frame cannot be decrypted or parsed (or the
    // input failed); the stream is then over and every later call throws the same.
    // One reader at a time.
    QCoro::Task<std::optional<ChannelMessage>> next();

    // Sends one frame of `kind` with `payload`. The payload is encrypted before the call
    // returns, so it need not outlive it. Frames leave in call order; completes when the
    // frame has been handed to the transport and flushed. Fails with
    // SocketError("Channel closed") once the channel is closed.
    QCoro::Task<> send(quint8 kind, QByteArrayView payload);
    // A control message (kind 0).
    QCoro::Task<> sendJson(const Json& message);
    // A chunk of a file (kind 1): the 36-character file id, then the data. A file id that
    // is not 36 ASCII characters fails with FormatError.
    QCoro::Task<> sendChunk(const QString& fileId, QByteArrayView data);

    // Marks the channel closed and destroys the transport; further calls do nothing.
    void close();
    bool closed() const;

    // When the last frame arrived (ms, Clock); initially when the channel was made.
    qint64 lastReceived() const;
    // How the other node is reached (the transport's where()).
    QString where() const;
    Transport* transport() const;
    // Frames sent and received so far (the next nonces' counters).
    quint64 sendCounter() const;
    quint64 receiveCounter() const;

private:
    struct State;
    SecureChannel(std::shared_ptr<State> state, bool initiator, PeerHello peer);
    static QCoro::Task<> writeFrame(std::shared_ptr<State> s, QByteArray frame);
    static QCoro::Task<> queueFrame(std::shared_ptr<State> s, QByteArray frame);

    std::shared_ptr<State> state;
};

}  // namespace velorin
