/*
 * Checks password-lock key derivation and verification: derive against one fixed expected key,
 * create giving a new salt and hash on each call, and verify accepting only the exact password
 * with a well-formed salt and hash. Each AppLock result is taken through run before it is
 * compared.
 */
#include "app_lock.h"
#include "test_support.h"

#include "util/crypto.h"

using namespace velorin;
using velorin::testing::run;

class TestAppLock : public QObject {
    Q_OBJECT

private slots:
    void deriveMatchesKnownVector() {
        // PBKDF2-HMAC-SHA256 of the UTF-8 password, 120,000 rounds, 32 bytes.
        QByteArray salt;
        // Sixteen bytes 0 through 15 give a fixed salt, so the derived key can be compared with
        // one constant Base64 string.
        for (int i = 0; i < 16; ++i)
            salt.append(char(i));
        QByteArray key = run(AppLock::derive(QStringLiteral("mật khẩu"), salt));
        QCOMPARE(key.toBase64(), QByteArray("u92LE3Nx1siDQdSNq2mrNHaPSZ6qBiOmYuwiJZm5tIY="));
    }

    void createGivesFreshSaltEachTime() {
        const QString password = QStringLiteral("bí mật 123");
        LockVerifier first = run(AppLock::create(password));
        LockVerifier second = run(AppLock::create(password));

        // Base64 lengths: a 24-character string ending in "==" holds 16 bytes, and a 44-character
        // string ending in one "=" holds 32 bytes.
        QCOMPARE(first.salt.size(), 24);
        QCOMPARE(first.hash.size(), 44);
        QVERIFY(first.salt.endsWith(QLatin1String("==")));
        QVERIFY(first.hash.endsWith(QLatin1Char('=')));
        QVERIFY(first.salt != second.salt);
        QVERIFY(first.hash != second.hash);

        QVERIFY(run(AppLock::verify(password, first.hash, first.salt)));
        QVERIFY(run(AppLock::verify(password, second.hash, second.salt)));
        // Pairing the first hash with the second salt must fail, which shows the salt takes part
        // in the check.
        QVERIFY(!run(AppLock::verify(password, first.hash, second.salt)));
    }

    // Each row changes one thing in the known password, hash and salt triple, and verify must
    // reject every row.
    void verifyRejects_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("salt");

        // Known pair: "mật khẩu" with the salt 00 01 .. 0f.
        const QString hash = QStringLiteral("u92LE3Nx1siDQdSNq2mrNHaPSZ6qBiOmYuwiJZm5tIY=");
        const QString salt = QStringLiteral("AAECAwQFBgcICQoLDA0ODw==");
        const QString pw = QStringLiteral("mật khẩu");
        const QByteArray raw = QByteArray::fromBase64(hash.toLatin1());

        QTest::newRow("trailing space") << pw + QLatin1Char(' ') << hash << salt;
        QTest::newRow("other case") << QStringLiteral("MẬT KHẨU") << hash << salt;
        // Form D splits each accented letter into base letter plus combining marks, so the text
        // looks the same but its code points differ.
        QTest::newRow("decomposed accents")
            << pw.normalized(QString::NormalizationForm_D) << hash << salt;
        // Dropping the last four-character group leaves 40 characters, which decode to 30 bytes
        // instead of 32.
        QTest::newRow("hash cut by hand") << pw << hash.left(40) << salt;
        // The 31-byte and 33-byte hashes are re-encoded as proper Base64, so rejection rests on
        // length alone and not on malformed text.
        QTest::newRow("hash one byte short")
            << pw << QString::fromLatin1(raw.left(31).toBase64()) << salt;
        QTest::newRow("hash one byte long")
            << pw << QString::fromLatin1((raw + 'x').toBase64()) << salt;
        QTest::newRow("salt not base64") << pw << hash << QStringLiteral("không phải base64!");
        // Same salt bytes as the known pair but without the "==" padding.
        QTest::newRow("salt without padding")
            << pw << hash << QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
        QTest::newRow("empty verifier") << pw << QString() << QString();
    }

    void verifyRejects() {
        QFETCH(QString, password);
        QFETCH(QString, hash);
        QFETCH(QString, salt);
        QVERIFY(!run(AppLock::verify(password, hash, salt)));
    }

    void verifyAcceptsExactPassword() {
        QVERIFY(run(AppLock::verify(QStringLiteral("mật khẩu"),
                                    QStringLiteral("u92LE3Nx1siDQdSNq2mrNHaPSZ6qBiOmYuwiJZm5tIY="),
                                    QStringLiteral("AAECAwQFBgcICQoLDA0ODw=="))));
    }

    void emptyPasswordStillDerives() {
        LockVerifier v = run(AppLock::create(QString()));
        QVERIFY(run(AppLock::verify(QString(), v.hash, v.salt)));
        // A single space must not match a verifier made from the empty password.
        QVERIFY(!run(AppLock::verify(QStringLiteral(" "), v.hash, v.salt)));
    }
};

QTEST_GUILESS_MAIN(TestAppLock)
#include "test_app_lock.moc"
