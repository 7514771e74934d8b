#pragma once

// The node's long-term identity: an Ed25519 key pair that proves who the node is,
// an X25519 "mailbox" key pair that others seal messages to, and a display name.
// The node id is derived from the Ed25519 public key and is never stored.

#include "util/crypto.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <stdexcept>

namespace velorin {

// Each byte as two lower-case hexadecimal digits, no separators.
QString hexEncode(QByteArrayView bytes);
// The node id: the first 20 bytes of SHA-256 of the 32-byte Ed25519 public key, in hex.
QString idFromPublicKey(QByteArrayView publicKey);
// What people see for an id: its first 12 characters in upper case as "XXXX-XXXX-XXXX".
QString fingerprint(const QString& id);

// Reading or writing the identity file failed; the text names the file and the cause.
class IdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit IdentityError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

class Identity {
public:
    // New random key pairs.
    static std::shared_ptr<Identity> generate(const QString& name);
    // Rebuilds the key pairs deterministically from the 32-byte Ed25519 seed and the
    // 32-byte X25519 private key; throws crypto::CryptoError for a wrong length.
    static std::shared_ptr<Identity> fromSeeds(QByteArrayView seed, QByteArrayView mailboxSeed,
                                               const QString& name);
    // Loads `file`, or creates, saves and gives a new identity when the file does not exist.
    // A file without a mailbox key gets a new one and is saved again. Any other problem
    // with the file throws IdentityError and leaves the file untouched.
    static QCoro::Task<std::shared_ptr<Identity>> loadOrCreate(QString file, QString defaultName);

    // Writes the identity file atomically ("<file>.tmp", then renamed over the file),
    // readable only by the current user. Throws IdentityError.
    QCoro::Task<> save(QString file) const;
    // The same write, without a coroutine frame.
    void saveNow(const QString& file) const;

    // 64-byte Ed25519 signature of `message` (pure Ed25519).
    QByteArray sign(QByteArrayView message) const;
    // True when `signature` is a valid Ed25519 signature of `message` by `publicKey`.
    static bool verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey);
    // The 32-byte X25519 secret shared with the owner of `otherMailboxPublicKey`;
    // throws crypto::CryptoError for a malformed or low-order key.
    QByteArray mailboxSecret(QByteArrayView otherMailboxPublicKey) const;

    const crypto::Ed25519Key& signingKeys() const { return signingKeys_; }
    const crypto::X25519Key& mailboxKeys() const { return mailboxKeys_; }
    const QByteArray& publicKey() const { return publicKey_; }
    const QByteArray& mailboxPublicKey() const { return mailboxPublicKey_; }
    const QString& id() const { return id_; }

    // The display name; the only part that changes during a run.
    QString name;

    Identity(crypto::Ed25519Key signingKeys, crypto::X25519Key mailboxKeys, QString name);
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

private:
    crypto::Ed25519Key signingKeys_;
    QByteArray publicKey_;
    crypto::X25519Key mailboxKeys_;
    QByteArray mailboxPublicKey_;
    QString id_;
};

}  // namespace velorin
