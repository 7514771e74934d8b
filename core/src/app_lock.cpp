/*
 * Turns the application password into a salted PBKDF2-HMAC-SHA256 verifier and checks passwords
 * against it. `create` draws a fresh salt, derives the key and base64-encodes both. `verify`
 * decodes a stored pair, rejects a key of the wrong length, derives again with the stored salt and
 * compares in constant time. Both go through `derive`, so the 120,000 rounds run on the Qt thread
 * pool while the caller's coroutine waits.
 */
#include "app_lock.h"

#include "util/crypto.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace velorin {

QCoro::Task<QByteArray> AppLock::derive(QString password, QByteArray salt) {
    // 120,000 HMAC rounds take long enough to freeze the window; they run on the pool.
    QByteArray utf8 = password.toUtf8();
    // The lambda captures the UTF-8 bytes and the salt by value, so the pool thread owns its
    // inputs for as long as the coroutine is suspended; `iterations` and `keySize` are static
    // members and need no capture.
    QFuture<QByteArray> work = QtConcurrent::run(
        [utf8, salt] { return crypto::pbkdf2Sha256(utf8, salt, iterations, keySize); });
    co_return co_await std::move(work);
}

QCoro::Task<LockVerifier> AppLock::create(QString password) {
    QByteArray salt = crypto::randomBytes(saltSize);
    auto derivation = derive(password, salt);
    QByteArray key = co_await std::move(derivation);
    co_return LockVerifier{crypto::base64Encode(key), crypto::base64Encode(salt)};
}

QCoro::Task<bool> AppLock::verify(QString password, QString hash, QString salt) {
    // Any exception from decoding or from the derivation ends in `false`, which is how `verify`
    // keeps its promise never to raise.
    try {
        std::optional<QByteArray> saltBytes = crypto::base64Decode(salt.toLatin1());
        std::optional<QByteArray> stored = crypto::base64Decode(hash.toLatin1());
        // The length check runs before the expensive derivation, so a damaged verifier (for
        // example a hash that decodes to 31 bytes) is rejected without spending the 120,000
        // rounds.
        if (!saltBytes || !stored || stored->size() != keySize)
            co_return false;
        auto derivation = derive(password, *saltBytes);
        QByteArray key = co_await std::move(derivation);
        co_return crypto::constantTimeEquals(key, *stored);
    } catch (...) {
        co_return false;
    }
}

}  // namespace velorin
