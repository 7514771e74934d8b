#pragma once

// Sealed messages: a JSON object encrypted to one node's mailbox key and signed by its
// sender, so that any third node can keep and pass it on without reading it.
//
// The envelope (keys in this order):
//   "id"   message id (a UUID)          "to"   recipient's node id
//   "from" sender's node id             "fpub" Base64 of the sender's Ed25519 public key
//   "epk"  Base64 of a fresh X25519 public key
//   "ct"   Base64 of ChaCha20-Poly1305 ciphertext || tag (at most 32768 characters)
//   "sig"  Base64 of the sender's Ed25519 signature over signedBytes()
//   "ts"   sealing time, ms since the epoch
//
// The key is HKDF-SHA256 over the X25519 secret of "epk" and the recipient's mailbox key,
// with the salt "velorin-seal-v1" and the info epk || recipient mailbox key || sender's
// Ed25519 key; the nonce is twelve zero bytes, which is safe because every seal uses a
// new ephemeral key. Anyone can check that an envelope is well formed and genuinely
// signed by "from"; only the recipient can open it.

#include "util/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace velorin {

class Identity;
namespace crypto {
class X25519Key;
}

struct SealedMessage {
    // The longest "ct" text accepted (32768 Base64 characters carry 24576 bytes, so the
    // body's JSON text may have at most 24560 bytes).
    static constexpr qsizetype maxCiphertextChars = 32768;
    static constexpr qsizetype maxBodyBytes = maxCiphertextChars / 4 * 3 - 16;

    QString id;
    QString from;  // the verified sender's node id
    Json body;     // always an object

    // Seals `body` (a JSON object) as message `id` for the node `to` whose mailbox public
    // key is `recipientMailboxKey`. Throws crypto::CryptoError when that key is not a
    // usable X25519 key. A body whose JSON text exceeds maxBodyBytes gives an envelope
    // that no node accepts; callers check the size first.
    static Json seal(const Identity& sender, const QString& id, const Json& body, const QString& to,
                     QByteArrayView recipientMailboxKey);

    // The envelope of `plaintext` sealed with a given ephemeral key pair and time. seal()
    // is this with a fresh key pair, now, and the body's JSON text; tests and fuzzing use
    // it directly to get the same envelope every time.
    static Json sealBytes(const Identity& sender, const QString& id, QByteArrayView plaintext,
                          const QString& to, QByteArrayView recipientMailboxKey,
                          const crypto::X25519Key& ephemeral, qint64 ts);

    // Whether `envelope` has every field in its form and a valid signature by "from".
    // Never throws; relays use it, since they cannot open the message.
    static bool isWellFormed(const Json& envelope);

    // The message, when `envelope` is addressed to `identity`, well formed, and decrypts
    // to a JSON object; none otherwise. Never throws.
    static std::optional<SealedMessage> open(const Identity& identity, const Json& envelope);
};

// The bytes the sender signs: "velorin-seal-v1\n" + to + "\n" + id + "\n" + ts + "\n",
// then the raw ephemeral public key and the raw ciphertext with its tag.
QByteArray sealSignedBytes(const QString& to, const QString& id, const QString& ts,
                           QByteArrayView ephemeralKey, QByteArrayView ciphertext);

// The message key of one seal (see above).
QByteArray sealKey(QByteArrayView sharedSecret, QByteArrayView ephemeralKey,
                   QByteArrayView recipientMailboxKey, QByteArrayView senderPublicKey);

}  // namespace velorin
