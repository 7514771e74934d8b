#pragma once

// The one wrapper around the cryptographic library. Every module that signs,
// hashes, encrypts or draws random bytes goes through these functions.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velorin::crypto {

// Raised when the library reports a failure; the text names the operation.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cryptographically secure random bytes.
QByteArray randomBytes(int count);

// SHA-256 of a whole buffer.
QByteArray sha256(QByteArrayView data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(QByteArrayView data);
    QByteArray finish();  // 32 bytes; the object may not be used afterwards

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// An Ed25519 key pair built from its 32-byte private seed (RFC 8032).
class Ed25519Key {
public:
    static Ed25519Key generate();
    static Ed25519Key fromSeed(QByteArrayView seed);  // throws CryptoError unless 32 bytes
    Ed25519Key(Ed25519Key&&) noexcept;
    Ed25519Key& operator=(Ed25519Key&&) noexcept;
    ~Ed25519Key();

    QByteArray seed() const;
    QByteArray publicKey() const;
    QByteArray sign(QByteArrayView message) const;  // 64 bytes

private:
    Ed25519Key();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Pure Ed25519 verification; false for any malformed key or signature.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// An X25519 key pair built from 32 private bytes (the scalar is clamped as usual).
class X25519Key {
public:
    static X25519Key generate();
    static X25519Key fromPrivate(QByteArrayView privateKey);  // throws CryptoError unless 32 bytes
    X25519Key(X25519Key&&) noexcept;
    X25519Key& operator=(X25519Key&&) noexcept;
    ~X25519Key();

    QByteArray privateKey() const;
    QByteArray publicKey() const;
    // The 32-byte shared secret with another public key; throws CryptoError when the
    // other key is malformed or of low order.
    QByteArray agree(QByteArrayView otherPublicKey) const;

private:
    X25519Key();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// HKDF-SHA256 (RFC 5869).
QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, int length);

// PBKDF2 with HMAC-SHA256.
QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, int length);

// HMAC-SHA256.
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);

// HMAC-SHA1, only where an outside protocol asks for it (TURN REST credentials).
QByteArray hmacSha1(QByteArrayView key, QByteArrayView data);

// ChaCha20-Poly1305 AEAD (RFC 8439) with one fixed key; the cipher context is reused
// between calls, so one instance serves one direction of a channel.
class ChaChaPoly {
public:
    static constexpr int keySize = 32;
    static constexpr int nonceSize = 12;
    static constexpr int tagSize = 16;

    explicit ChaChaPoly(QByteArrayView key);  // throws CryptoError unless 32 bytes
    ~ChaChaPoly();
    ChaChaPoly(const ChaChaPoly&) = delete;
    ChaChaPoly& operator=(const ChaChaPoly&) = delete;

    // ciphertext || tag. `prefix` bytes of room are reserved in front of the result
    // (filled with zeros) so callers can put a frame header there without a copy.
    QByteArray seal(QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {},
                    int prefix = 0);
    // The same without associated data, for a plaintext given as consecutive pieces that
    // are sealed as one (so callers need not join them first).
    QByteArray sealParts(QByteArrayView nonce, std::initializer_list<QByteArrayView> plaintext,
                         int prefix = 0);
    // The plaintext, or nothing when the tag does not verify.
    std::optional<QByteArray> open(QByteArrayView nonce, QByteArrayView sealed,
                                   QByteArrayView aad = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Byte comparison whose time does not depend on where the inputs differ.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// Strict standard base64 (RFC 4648 with "=" padding); nothing when the text is not valid.
std::optional<QByteArray> base64Decode(QByteArrayView text);
QString base64Encode(QByteArrayView bytes);

}  // namespace velorin::crypto
