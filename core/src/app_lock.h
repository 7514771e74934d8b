#pragma once

// The optional application password, kept only as a salted, slow verifier
// (PBKDF2-HMAC-SHA256, 120,000 rounds, 32-byte key, 16-byte salt, base64 texts).

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace velorin {

struct LockVerifier {
    QString hash;  // base64 of the 32-byte derived key (44 characters)
    QString salt;  // base64 of the 16-byte salt (24 characters)
};

class AppLock {
public:
    AppLock() = delete;

    static constexpr int iterations = 120000;
    static constexpr int keySize = 32;
    static constexpr int saltSize = 16;

    // A fresh salt and the key derived from `password` with it.
    static QCoro::Task<LockVerifier> create(QString password);
    // True when `password` derives `hash` with `salt`; false for any damaged verifier.
    // Never raises.
    static QCoro::Task<bool> verify(QString password, QString hash, QString salt);
    // The 32-byte key from the UTF-8 password as typed; runs off the event loop thread.
    static QCoro::Task<QByteArray> derive(QString password, QByteArray salt);
};

}  // namespace velorin
