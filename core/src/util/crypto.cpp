/*
 * Wraps OpenSSL's EVP interface for random bytes, SHA-256, Ed25519 signatures, X25519 key
 * agreement, HKDF, PBKDF2, HMAC, ChaCha20-Poly1305, constant-time comparison and strict base64.
 * OpenSSL objects live in unique_ptrs with custom deleters, mostly inside pimpl structs, so they
 * are freed on every path, including when an error throws. Operations that produce something throw
 * CryptoError through fail() when OpenSSL reports an error or a size is wrong. Checks of outside
 * input instead answer false or std::nullopt. ChaChaPoly sets its key once in the constructor, and
 * each seal or open call supplies only a nonce.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <QtEndian>

#include <cstring>

namespace velorin::crypto {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw CryptoError(std::string("Cryptographic failure: ") + what);
}

// An empty view may have a null data pointer, so it is mapped to the address of a static byte;
// OpenSSL then always gets a valid pointer, together with length 0.
const unsigned char* bytes(QByteArrayView v)
{
    static const unsigned char empty = 0;
    return v.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(v.data());
}

// For output buffers only; callers size the array first, so the pointer covers every byte OpenSSL
// writes.
unsigned char* bytes(QByteArray& b)
{
    return reinterpret_cast<unsigned char*>(b.data());
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// len is the buffer size going in and the exported size coming out; anything but 32 bytes is
// treated as a failure. For an Ed25519 key these bytes are the seed that fromSeed takes back.
QByteArray rawPrivate(EVP_PKEY* key)
{
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 32;
    if (EVP_PKEY_get_raw_private_key(key, bytes(out), &len) != 1 || len != 32)
        fail("private key export");
    return out;
}

QByteArray rawPublic(EVP_PKEY* key)
{
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key, bytes(out), &len) != 1 || len != 32)
        fail("public key export");
    return out;
}

// The size is checked before OpenSSL is called, and `what` becomes the error text for a wrong size
// and for a rejected key alike.
Pkey privateKeyOf(int type, QByteArrayView raw, const char* what)
{
    if (raw.size() != 32)
        fail(what);
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), 32));
    if (!key)
        fail(what);
    return key;
}

}  // namespace

// A count of 0 gives an empty array without calling RAND_bytes.
QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        fail("random bytes");
    return out;
}

QByteArray sha256(QByteArrayView data)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 32;
    if (EVP_Digest(bytes(data), size_t(data.size()), bytes(out), &len, EVP_sha256(), nullptr) != 1)
        fail("sha256");
    return out;
}

// The context is initialised once in the constructor; add() and finish() both use it.
struct Sha256::Impl {
    MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl(std::make_unique<Impl>())
{
    if (!impl->ctx || EVP_DigestInit_ex(impl->ctx.get(), EVP_sha256(), nullptr) != 1)
        fail("sha256 init");
}

Sha256::~Sha256() = default;

// Can be called any number of times; the digest covers all the data added, in the order it was
// added.
void Sha256::add(QByteArrayView data)
{
    if (EVP_DigestUpdate(impl->ctx.get(), data.data(), size_t(data.size())) != 1)
        fail("sha256 update");
}

QByteArray Sha256::finish()
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 32;
    if (EVP_DigestFinal_ex(impl->ctx.get(), bytes(out), &len) != 1)
        fail("sha256 final");
    return out;
}

// ---- Ed25519 ----

struct Ed25519Key::Impl {
    // signCtx is kept for reuse, so sign() does not allocate a context for each signature.
    Pkey key;
    MdCtx signCtx{EVP_MD_CTX_new()};
};

// impl starts with a null key; only fromSeed, which generate also goes through, gives it a usable
// key.
Ed25519Key::Ed25519Key() : impl(std::make_unique<Impl>()) {}
Ed25519Key::Ed25519Key(Ed25519Key&&) noexcept = default;
Ed25519Key& Ed25519Key::operator=(Ed25519Key&&) noexcept = default;
Ed25519Key::~Ed25519Key() = default;

// A fresh key is built through the same path as restoring a saved seed, so seed() on it
// round-trips through fromSeed.
Ed25519Key Ed25519Key::generate()
{
    return fromSeed(randomBytes(32));
}

Ed25519Key Ed25519Key::fromSeed(QByteArrayView seed)
{
    Ed25519Key k;
    k.impl->key = privateKeyOf(EVP_PKEY_ED25519, seed, "Ed25519 seed must be 32 bytes");
    return k;
}

QByteArray Ed25519Key::seed() const
{
    return rawPrivate(impl->key.get());
}

QByteArray Ed25519Key::publicKey() const
{
    return rawPublic(impl->key.get());
}

// The reused context is reset first, so nothing from an earlier signature carries over. Ed25519
// takes no separate digest, hence the null digest argument, and the message is signed in one
// DigestSign call.
QByteArray Ed25519Key::sign(QByteArrayView message) const
{
    EVP_MD_CTX* ctx = impl->signCtx.get();
    if (!ctx || EVP_MD_CTX_reset(ctx) != 1 ||
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl->key.get()) != 1)
        fail("Ed25519 sign init");
    QByteArray sig(64, Qt::Uninitialized);
    size_t len = 64;
    if (EVP_DigestSign(ctx, bytes(sig), &len, bytes(message), size_t(message.size())) != 1 ||
        len != 64)
        fail("Ed25519 sign");
    return sig;
}

// Every malformed input (wrong sizes, a key OpenSSL refuses, a failed init) answers false instead
// of throwing, just like a bad signature.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), 32));
    if (!key)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only a return value of exactly 1 means the signature is valid; 0 and negative error codes
    // both count as false.
    return EVP_DigestVerify(ctx.get(), bytes(signature), 64, bytes(message),
                            size_t(message.size())) == 1;
}

// ---- X25519 ----

struct X25519Key::Impl {
    Pkey key;
};

X25519Key::X25519Key() : impl(std::make_unique<Impl>()) {}
X25519Key::X25519Key(X25519Key&&) noexcept = default;
X25519Key& X25519Key::operator=(X25519Key&&) noexcept = default;
X25519Key::~X25519Key() = default;

// Takes 32 random bytes as the private key through fromPrivate, the same path as loading a stored
// key.
X25519Key X25519Key::generate()
{
    return fromPrivate(randomBytes(32));
}

X25519Key X25519Key::fromPrivate(QByteArrayView privateKey)
{
    X25519Key k;
    k.impl->key = privateKeyOf(EVP_PKEY_X25519, privateKey, "X25519 private key must be 32 bytes");
    return k;
}

QByteArray X25519Key::privateKey() const
{
    return rawPrivate(impl->key.get());
}

QByteArray X25519Key::publicKey() const
{
    return rawPublic(impl->key.get());
}

// Unlike ed25519Verify, this throws for a wrong-size or refused peer key. Each call builds its own
// derive context, and the 32-byte shared secret is checked for its length.
QByteArray X25519Key::agree(QByteArrayView otherPublicKey) const
{
    if (otherPublicKey.size() != 32)
        fail("X25519 public key must be 32 bytes");
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(otherPublicKey), 32));
    if (!peer)
        fail("X25519 public key");
    PkeyCtx ctx(EVP_PKEY_CTX_new(impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        fail("X25519 agreement");
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 32;
    if (EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != 32)
        fail("X25519 agreement");
    return out;
}

// ---- KDFs and MACs ----

QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, int length)
{
    // Salt, input key and info are given separately, and len must come back equal to the requested
    // length. For example, length 64 yields exactly 64 bytes. Empty arguments reach OpenSSL
    // through the static byte with size 0.
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    QByteArray out(length, Qt::Uninitialized);
    size_t len = size_t(length);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), int(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(ikm), int(ikm.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), int(info.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != size_t(length))
        fail("HKDF");
    return out;
}

// A null password pointer is replaced by a literal empty string, so an empty password still passes
// a valid pointer.
QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, int length)
{
    QByteArray out(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.data() ? password.data() : "", int(password.size()),
                          bytes(salt), int(salt.size()), iterations, EVP_sha256(), length,
                          bytes(out)) != 1)
        fail("PBKDF2");
    return out;
}

// A one-shot HMAC through EVP_Q_mac. The output buffer is exactly 32 bytes, and any other reported
// length counts as a failure.
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data)
{
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, bytes(key), size_t(key.size()),
                   bytes(data), size_t(data.size()), bytes(out), 32, &len) ||
        len != 32)
        fail("HMAC");
    return out;
}

// Same as hmacSha256, but with SHA-1 and a 20-byte output.
QByteArray hmacSha1(QByteArrayView key, QByteArrayView data)
{
    QByteArray out(20, Qt::Uninitialized);
    size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, bytes(key), size_t(key.size()),
                   bytes(data), size_t(data.size()), bytes(out), 20, &len) ||
        len != 20)
        fail("HMAC");
    return out;
}

// ---- ChaCha20-Poly1305 ----

struct ChaChaPoly::Impl {
    // Separate encrypt and decrypt contexts, each keyed once in the constructor; every call then
    // only sets its nonce.
    struct Deleter {
        void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Deleter> enc{EVP_CIPHER_CTX_new()};
    std::unique_ptr<EVP_CIPHER_CTX, Deleter> dec{EVP_CIPHER_CTX_new()};

    // The output is laid out as `prefix` zero bytes, then ciphertext as long as all the parts
    // together, then the tag. For example, prefix 4 and parts of 10 and 5 bytes give 4 + 15 +
    // tagSize bytes, with the tag starting at offset 19.
    QByteArray seal(QByteArrayView nonce, std::initializer_list<QByteArrayView> plaintext,
                    QByteArrayView aad, int prefix)
    {
        if (nonce.size() != nonceSize)
            fail("ChaCha20-Poly1305 nonce must be 12 bytes");
        qsizetype total = 0;
        for (QByteArrayView part : plaintext)
            total += part.size();
        EVP_CIPHER_CTX* ctx = enc.get();
        QByteArray out(prefix + total + tagSize, Qt::Uninitialized);
        // The reserved prefix is zeroed so that the returned array holds no uninitialised bytes
        // there.
        std::memset(out.data(), 0, size_t(prefix));
        unsigned char* dst = bytes(out) + prefix;
        int len = 0;
        // The cipher and key are passed as null, which keeps the key from the constructor and sets
        // only the nonce for this message.
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce)) != 1)
            fail("ChaCha20-Poly1305 nonce");
        // The additional data goes in with a null output buffer before any plaintext, because
        // OpenSSL requires the AAD first.
        if (!aad.isEmpty() &&
            EVP_EncryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1)
            fail("ChaCha20-Poly1305 aad");
        // The parts are encrypted one after another into one stream. The result is therefore the
        // same as sealing their concatenation, without copying the parts together. Empty parts are
        // skipped.
        for (QByteArrayView part : plaintext) {
            if (part.isEmpty())
                continue;
            if (EVP_EncryptUpdate(ctx, dst, &len, bytes(part), int(part.size())) != 1 ||
                len != int(part.size()))
                fail("ChaCha20-Poly1305 encrypt");
            dst += len;
        }
        int tail = 0;
        // The tag is written directly after the ciphertext, at dst.
        if (EVP_EncryptFinal_ex(ctx, dst, &tail) != 1)
            fail("ChaCha20-Poly1305 final");
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagSize, dst) != 1)
            fail("ChaCha20-Poly1305 tag");
        return out;
    }
};

// keySize is checked before either context is keyed. A missing context or a failed init throws.
ChaChaPoly::ChaChaPoly(QByteArrayView key) : impl(std::make_unique<Impl>())
{
    if (key.size() != keySize)
        fail("ChaCha20-Poly1305 key must be 32 bytes");
    if (!impl->enc || !impl->dec ||
        EVP_EncryptInit_ex(impl->enc.get(), EVP_chacha20_poly1305(), nullptr, bytes(key),
                           nullptr) != 1 ||
        EVP_DecryptInit_ex(impl->dec.get(), EVP_chacha20_poly1305(), nullptr, bytes(key),
                           nullptr) != 1)
        fail("ChaCha20-Poly1305 init");
}

ChaChaPoly::~ChaChaPoly() = default;

QByteArray ChaChaPoly::seal(QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad,
                            int prefix)
{
    return impl->seal(nonce, {plaintext}, aad, prefix);
}

QByteArray ChaChaPoly::sealParts(QByteArrayView nonce,
                                 std::initializer_list<QByteArrayView> plaintext, int prefix)
{
    return impl->seal(nonce, plaintext, {}, prefix);
}

// Every failure answers std::nullopt and never throws: a wrong nonce size, input shorter than a
// tag, or failed authentication. sealed is the ciphertext followed by the tag, so a 30-byte input
// with a 16-byte tag yields 14 bytes of plaintext.
std::optional<QByteArray> ChaChaPoly::open(QByteArrayView nonce, QByteArrayView sealed,
                                           QByteArrayView aad)
{
    if (nonce.size() != nonceSize || sealed.size() < tagSize)
        return std::nullopt;
    EVP_CIPHER_CTX* ctx = impl->dec.get();
    const qsizetype n = sealed.size() - tagSize;
    QByteArray out(n, Qt::Uninitialized);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce)) != 1)
        return std::nullopt;
    if (!aad.isEmpty() && EVP_DecryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1)
        return std::nullopt;
    if (EVP_DecryptUpdate(ctx, bytes(out), &len, bytes(sealed), int(n)) != 1)
        return std::nullopt;
    // The tag is copied into a local buffer because the control call takes a non-const pointer.
    unsigned char tag[tagSize];
    std::memcpy(tag, sealed.data() + n, tagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tagSize, tag) != 1)
        return std::nullopt;
    int tail = 0;
    // This call checks the tag. If the ciphertext, nonce, key or AAD do not match, it fails and
    // the decrypted bytes are discarded.
    if (EVP_DecryptFinal_ex(ctx, bytes(out) + len, &tail) != 1)
        return std::nullopt;
    return out;
}

// The byte differences are ORed together over the whole length, so the time taken depends only on
// the length and not on where the inputs differ. Only a length mismatch returns early.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// AbortOnBase64DecodingErrors rejects invalid characters, and the length check below additionally
// rejects unpadded input. For example, a 3-character string that Qt would decode is refused.
std::optional<QByteArray> base64Decode(QByteArrayView text)
{
    auto result = QByteArray::fromBase64Encoding(text.toByteArray(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    // Qt accepts missing padding; the wire format requires it.
    if (text.size() % 4 != 0)
        return std::nullopt;
    return std::move(result.decoded);
}

// Standard alphabet with padding, which base64Decode accepts back.
QString base64Encode(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toBase64());
}

}  // namespace velorin::crypto
