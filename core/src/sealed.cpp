/*
 * Builds and checks sealed envelopes. seal() encodes the body and passes it, with a fresh
 * ephemeral key and the current time, to sealBytes(), which derives the key through sealKey(),
 * encrypts, signs sealSignedBytes() and writes the Base64 fields. On the receiving side,
 * isWellFormed() and open() both rely on checkedParts(), which runs the field checks and the
 * signature check in one fixed order and returns the decoded bytes. open() also requires the
 * envelope to be addressed to the identity, then decrypts with its mailbox secret. Both catch
 * every exception and report failure as false or none.
 */
#include "sealed.h"

#include "identity.h"
#include "protocol.h"
#include "util/clock.h"
#include "util/crypto.h"

namespace velorin {

namespace {

// The label serves twice: without its terminating NUL as the HKDF salt, and followed by a newline
// as the first line of the signed bytes.
constexpr char sealLabel[] = "velorin-seal-v1";
constexpr int keySize = 32;
// The same all-zero nonce is used by every seal and every open; only the key changes from one seal
// to the next.
const QByteArray zeroNonce(crypto::ChaChaPoly::nonceSize, '\0');

// The string at `key` as its raw UTF-8 bytes; null when absent or not a string.
const std::string* stringAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    // The returned pointer refers into `object`, so it stays valid only while that Json lives
    // unchanged.
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

QByteArrayView view(const std::string& s) {
    return QByteArrayView(s.data(), qsizetype(s.size()));
}

// The decoded Base64 fields of an envelope that passed every check but the signature.
struct Parts {
    QByteArray senderKey;
    QByteArray ephemeralKey;
    QByteArray ciphertext;
};

// The checks of isWellFormed in their order; the decoded parts when all pass.
std::optional<Parts> checkedParts(const Json& envelope) {
    // The cheap text checks, the ciphertext length among them, come before any Base64 decoding and
    // before signature verification.
    if (!envelope.is_object())
        return std::nullopt;
    const std::string* to = stringAt(envelope, "to");
    const std::string* id = stringAt(envelope, "id");
    const auto ts = envelope.find("ts");
    if (!to || !isPeerId(qstr(*to)) || !id || !isUuid(qstr(*id)) || ts == envelope.end() ||
        !ts->is_number_integer())
        return std::nullopt;
    const std::string* ct = stringAt(envelope, "ct");
    // The limit is on the Base64 text, not on the decoded bytes: 32768 characters decode to at
    // most 24576 bytes.
    if (!ct || qsizetype(ct->size()) > SealedMessage::maxCiphertextChars)
        return std::nullopt;
    const std::string* from = stringAt(envelope, "from");
    if (!from || !isPeerId(qstr(*from)))
        return std::nullopt;
    const std::string* fpub = stringAt(envelope, "fpub");
    if (!fpub)
        return std::nullopt;
    std::optional<QByteArray> senderKey = crypto::base64Decode(view(*fpub));
    // The id must be derived from the very key in "fpub", so a signature that verifies under that
    // key also proves it came from the node named in "from".
    if (!senderKey || idFromPublicKey(*senderKey) != qstr(*from))
        return std::nullopt;
    const std::string* epk = stringAt(envelope, "epk");
    const std::string* sig = stringAt(envelope, "sig");
    if (!epk || !sig)
        return std::nullopt;
    std::optional<QByteArray> ephemeralKey = crypto::base64Decode(view(*epk));
    std::optional<QByteArray> ciphertext = crypto::base64Decode(view(*ct));
    std::optional<QByteArray> signature = crypto::base64Decode(view(*sig));
    if (!ephemeralKey || !ciphertext || !signature)
        return std::nullopt;
    // An integer "ts" prints in decimal, exactly as the sender signed it.
    const QByteArray signedBytes =
        sealSignedBytes(qstr(*to), qstr(*id), qstr(ts->dump()), *ephemeralKey, *ciphertext);
    if (!Identity::verify(signedBytes, *signature, *senderKey))
        return std::nullopt;
    return Parts{std::move(*senderKey), std::move(*ephemeralKey), std::move(*ciphertext)};
}

}  // namespace

QByteArray sealSignedBytes(const QString& to, const QString& id, const QString& ts,
                           QByteArrayView ephemeralKey, QByteArrayView ciphertext) {
    QByteArray out;
    // The 3 covers three of the four newlines; the fourth fits in sizeof sealLabel, which counts
    // the NUL that is never appended.
    out.reserve(qsizetype(sizeof sealLabel) + to.size() + id.size() + ts.size() + 3 +
                ephemeralKey.size() + ciphertext.size());
    out.append(sealLabel).append('\n');
    out.append(to.toUtf8()).append('\n');
    out.append(id.toUtf8()).append('\n');
    // A ts of 1234 is written as the digits "1234"; checkedParts rebuilds the same digits from the
    // integer with dump().
    out.append(ts.toUtf8()).append('\n');
    out.append(ephemeralKey).append(ciphertext);
    return out;
}

QByteArray sealKey(QByteArrayView sharedSecret, QByteArrayView ephemeralKey,
                   QByteArrayView recipientMailboxKey, QByteArrayView senderPublicKey) {
    QByteArray info;
    info.reserve(ephemeralKey.size() + recipientMailboxKey.size() + senderPublicKey.size());
    info.append(ephemeralKey).append(recipientMailboxKey).append(senderPublicKey);
    // The info binds the key to the ephemeral key, the mailbox key and the sender's signing key,
    // so the same shared secret under another sender key gives another key.
    return crypto::hkdfSha256(
        sharedSecret, QByteArrayView(sealLabel, qsizetype(sizeof sealLabel) - 1), info, keySize);
}

Json SealedMessage::seal(const Identity& sender, const QString& id, const Json& body,
                         const QString& to, QByteArrayView recipientMailboxKey) {
    return sealBytes(sender, id, encodeJson(body), to, recipientMailboxKey,
                     crypto::X25519Key::generate(), Clock::ms());
}

Json SealedMessage::sealBytes(const Identity& sender, const QString& id, QByteArrayView plaintext,
                              const QString& to, QByteArrayView recipientMailboxKey,
                              const crypto::X25519Key& ephemeral, qint64 ts) {
    const QByteArray epk = ephemeral.publicKey();
    const QByteArray secret = ephemeral.agree(recipientMailboxKey);
    const QByteArray key = sealKey(secret, epk, recipientMailboxKey, sender.publicKey());
    crypto::ChaChaPoly cipher(key);
    const QByteArray ct = cipher.seal(zeroNonce, plaintext);
    // The signature covers the ciphertext, not the plaintext, so a relay can verify it without the
    // key.
    const QByteArray signature = sender.sign(sealSignedBytes(to, id, QString::number(ts), epk, ct));

    Json envelope = Json::object();
    envelope["id"] = ustr(id);
    envelope["to"] = ustr(to);
    envelope["from"] = ustr(sender.id());
    envelope["fpub"] = ustr(crypto::base64Encode(sender.publicKey()));
    envelope["epk"] = ustr(crypto::base64Encode(epk));
    envelope["ct"] = ustr(crypto::base64Encode(ct));
    envelope["sig"] = ustr(crypto::base64Encode(signature));
    // Stored as a JSON integer; checkedParts refuses "ts" in any other number form.
    envelope["ts"] = ts;
    return envelope;
}

bool SealedMessage::isWellFormed(const Json& envelope) {
    try {
        return checkedParts(envelope).has_value();
    } catch (...) {
        return false;
    }
}

std::optional<SealedMessage> SealedMessage::open(const Identity& identity, const Json& envelope) {
    try {
        if (!envelope.is_object())
            return std::nullopt;
        const std::string* to = stringAt(envelope, "to");
        // An envelope for another node is refused here, before any decoding or signature work.
        if (!to || qstr(*to) != identity.id())
            return std::nullopt;
        std::optional<Parts> parts = checkedParts(envelope);
        if (!parts)
            return std::nullopt;
        // The recipient gets, from its mailbox private key and "epk", the same secret the sender
        // got from the ephemeral private key and the mailbox public key; the mailbox public key
        // then rebuilds the same HKDF info.
        const QByteArray secret = identity.mailboxSecret(parts->ephemeralKey);
        const QByteArray key =
            sealKey(secret, parts->ephemeralKey, identity.mailboxPublicKey(), parts->senderKey);
        crypto::ChaChaPoly cipher(key);
        // A wrong key or altered ciphertext fails the tag check and gives none.
        std::optional<QByteArray> plaintext = cipher.open(zeroNonce, parts->ciphertext);
        if (!plaintext)
            return std::nullopt;
        SealedMessage message;
        // decodeJson throws on a body that is not an object; the catch below turns that into none.
        message.body = decodeJson(*plaintext);
        // Both dereferences hold because checkedParts already required "id" and "from" to be
        // strings.
        message.id = qstr(*stringAt(envelope, "id"));
        message.from = qstr(*stringAt(envelope, "from"));
        return message;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velorin
