// Known-answer tests for the cryptographic wrapper, with the published vectors of
// RFC 8032 (Ed25519), RFC 7748 (X25519), RFC 5869 (HKDF), RFC 8439 (ChaCha20-Poly1305),
// RFC 7914 (PBKDF2-HMAC-SHA256) and RFC 4231 (HMAC-SHA256), plus the wrapper's own rules.

#include "util/crypto.h"

#include <QTest>

using namespace velorin::crypto;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a typo in a vector gives
// different bytes and a failed comparison rather than an error.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// Both ends are included: range(0x00, 0x0c) is 13 bytes and range(0x80, 0x9f) is 32.
QByteArray range(int from, int to) {
    QByteArray out;
    for (int i = from; i <= to; ++i)
        out.append(char(i));
    return out;
}

}  // namespace

class TestCrypto : public QObject {
    Q_OBJECT

private slots:
    void sha256Vectors() {
        QCOMPARE(sha256("abc").toHex(),
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QCOMPARE(sha256("").toHex(),
                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        // Feeding the text in pieces, including an empty one, must give the same digest as hashing
        // it at once.
        Sha256 pieces;
        pieces.add("a");
        pieces.add("");
        pieces.add("bc");
        QCOMPARE(pieces.finish(), sha256("abc"));
    }

    void ed25519Vectors_data() {
        QTest::addColumn<QByteArray>("seed");
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::newRow("test 1, empty message")
            << hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
            << hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
            << QByteArray()
            << hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                   "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QTest::newRow("test 2, one byte")
            << hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
            << hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c") << hex("72")
            << hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15"
                   "996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
        QTest::newRow("test 3, two bytes")
            << hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
            << hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")
            << hex("af82")
            << hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16"
                   "f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
        QTest::newRow("SHA(abc)")
            << hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42")
            << hex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf")
            << hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274f"
                   "c1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")
            << hex("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90"
                   "b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704");
    }

    void ed25519Vectors() {
        QFETCH(QByteArray, seed);
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);

        // The key pair is derived from the 32-byte seed alone, and seed() gives the same bytes
        // back.
        const Ed25519Key key = Ed25519Key::fromSeed(seed);
        QCOMPARE(key.seed(), seed);
        QCOMPARE(key.publicKey(), publicKey);
        QCOMPARE(key.sign(message), signature);
        // The signing context is reused: a second signature is the same.
        QCOMPARE(key.sign(message), signature);
        // Ed25519 signing is deterministic, so the repeated equal signature shows no state carries
        // over between calls.
        QVERIFY(ed25519Verify(publicKey, message, signature));

        // Appending one byte changes the message; for the empty-message row it becomes one byte
        // long.
        QByteArray changedMessage = message + 'x';
        QVERIFY(!ed25519Verify(publicKey, changedMessage, signature));
        QByteArray flipped = signature;
        // Flips the lowest bit of byte 10 of the 64-byte signature.
        flipped[10] = char(flipped[10] ^ 0x01);
        QVERIFY(!ed25519Verify(publicKey, message, flipped));
        // A freshly generated key stands for the wrong signer.
        QVERIFY(!ed25519Verify(Ed25519Key::generate().publicKey(), message, signature));
        // A signature one byte short, or a public key one byte short, makes verification return
        // false rather than throw.
        QVERIFY(!ed25519Verify(publicKey, message, signature.first(63)));
        QVERIFY(!ed25519Verify(publicKey.first(31), message, signature));
    }

    void ed25519RejectsBadSeed() {
        // Seeds must be exactly 32 bytes; 31 or 33 bytes throw CryptoError.
        QVERIFY_THROWS_EXCEPTION(CryptoError, Ed25519Key::fromSeed(QByteArray(31, 'a')));
        QVERIFY_THROWS_EXCEPTION(CryptoError, Ed25519Key::fromSeed(QByteArray(33, 'a')));
        const Ed25519Key a = Ed25519Key::generate();
        const Ed25519Key b = Ed25519Key::generate();
        // Two generated keys come from fresh random seeds, so their public keys differ.
        QVERIFY(a.publicKey() != b.publicKey());
        // Rebuilding from a generated key's seed gives the same public key.
        QCOMPARE(Ed25519Key::fromSeed(a.seed()).publicKey(), a.publicKey());
    }

    void x25519Vectors_data() {
        QTest::addColumn<QByteArray>("scalar");
        QTest::addColumn<QByteArray>("u");
        QTest::addColumn<QByteArray>("result");
        QTest::newRow("5.2 first")
            << hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4")
            << hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")
            << hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
        // The u-coordinate has its top bit set, which must be ignored.
        QTest::newRow("5.2 second")
            << hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d")
            << hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")
            << hex("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
    }

    void x25519Vectors() {
        QFETCH(QByteArray, scalar);
        QFETCH(QByteArray, u);
        QFETCH(QByteArray, result);
        // agree multiplies the peer's u-coordinate by the private scalar and returns the 32-byte
        // result.
        QCOMPARE(X25519Key::fromPrivate(scalar).agree(u), result);
    }

    void x25519Iterated() {
        // k and u both start as the base point 9; each round k, u = X25519(k, u), k.
        QByteArray k = hex("0900000000000000000000000000000000000000000000000000000000000000");
        // k and u start as the same bytes.
        QByteArray u = k;
        // i counts completed rounds, so the check at i == 1 sees the result of one round and the
        // final check that of 1000.
        for (int i = 1; i <= 1000; ++i) {
            QByteArray next = X25519Key::fromPrivate(k).agree(u);
            // u must take the old k before k is overwritten; swapping these two lines would feed
            // the new value into both.
            u = k;
            k = next;
            if (i == 1)
                QCOMPARE(k.toHex(),
                         "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
        QCOMPARE(k.toHex(), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
    }

    void x25519DiffieHellman() {
        const X25519Key alice = X25519Key::fromPrivate(
            hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
        const X25519Key bob = X25519Key::fromPrivate(
            hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
        QCOMPARE(alice.publicKey().toHex(),
                 "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
        QCOMPARE(bob.publicKey().toHex(),
                 "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
        const QByteArray shared =
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
        // Both sides reach the same shared value from their own private key and the other's public
        // key.
        QCOMPARE(alice.agree(bob.publicKey()), shared);
        QCOMPARE(bob.agree(alice.publicKey()), shared);
        // privateKey returns the scalar bytes exactly as given to fromPrivate.
        QCOMPARE(alice.privateKey().toHex(),
                 "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    }

    void x25519RejectsBadKeys() {
        const X25519Key key = X25519Key::generate();
        // A peer key of 31 bytes throws instead of being padded.
        QVERIFY_THROWS_EXCEPTION(CryptoError, key.agree(QByteArray(31, '\x09')));
        // A low-order point gives the all-zero secret, which is refused.
        QVERIFY_THROWS_EXCEPTION(CryptoError, key.agree(QByteArray(32, '\0')));
        // A private key must also be 32 bytes; 16 throws.
        QVERIFY_THROWS_EXCEPTION(CryptoError, X25519Key::fromPrivate(QByteArray(16, 'a')));
    }

    void hkdfVectors_data() {
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("okm");
        // The input key is 22 bytes, the salt 13 and the info 10.
        QTest::newRow("case 1")
            << QByteArray(22, '\x0b') << range(0x00, 0x0c) << range(0xf0, 0xf9)
            << hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8"
                   "87185865");
        QTest::newRow("case 2, long inputs")
            << range(0x00, 0x4f) << range(0x60, 0xaf) << range(0xb0, 0xff)
            << hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99ca"
                   "c7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c"
                   "01d5c1f3434f1d87");
        // An empty salt and empty info are accepted.
        QTest::newRow("case 3, empty salt and info")
            << QByteArray(22, '\x0b') << QByteArray() << QByteArray()
            << hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395fa"
                   "a4b61a96c8");
    }

    void hkdfVectors() {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, okm);
        // The output length is taken from each expected result, so every row sets it by its
        // vector's size.
        QCOMPARE(hkdfSha256(ikm, salt, info, int(okm.size())), okm);
    }

    void chachaPolyVector() {
        const QByteArray plaintext(
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
            "the future, sunscreen would be it.");
        // The ciphertext has the same 114 bytes, and the 16-byte tag follows it.
        QCOMPARE(plaintext.size(), 114);
        const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
        // 32 bytes, the key size ChaChaPoly requires.
        const QByteArray key = range(0x80, 0x9f);
        // The nonce is 12 bytes.
        const QByteArray nonce = hex("070000004041424344454647");
        const QByteArray ciphertext =
            hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282"
                "fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab3"
                "24e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
        const QByteArray tag = hex("1ae10b594f09e26a7e902ecbd0600691");

        ChaChaPoly cipher(key);
        // seal returns the ciphertext with the tag appended; open returns an optional, and value()
        // throws on an empty result, which fails the test.
        QCOMPARE(cipher.seal(nonce, plaintext, aad), ciphertext + tag);
        QCOMPARE(cipher.open(nonce, ciphertext + tag, aad).value(), plaintext);

        // Room for a header in front of the result, filled with zeros.
        const QByteArray withRoom = cipher.seal(nonce, plaintext, aad, 4);
        // The last argument reserves that many zero bytes in front of the ciphertext.
        QCOMPARE(withRoom, QByteArray(4, '\0') + ciphertext + tag);

        // Any change to the ciphertext, tag, nonce or associated data is refused.
        QByteArray flipped = ciphertext + tag;
        // Flips the top bit of ciphertext byte 5.
        flipped[5] = char(flipped[5] ^ 0x80);
        QVERIFY(!cipher.open(nonce, flipped, aad));
        QByteArray badTag = ciphertext + tag;
        badTag[badTag.size() - 1] = char(badTag[badTag.size() - 1] ^ 0x01);
        QVERIFY(!cipher.open(nonce, badTag, aad));
        // Only the last nonce byte differs from the sealing nonce.
        QVERIFY(!cipher.open(hex("070000004041424344454648"), ciphertext + tag, aad));
        // Opening with empty associated data, though the text was sealed with some, is refused.
        QVERIFY(!cipher.open(nonce, ciphertext + tag, QByteArray()));
        // Input of 15 bytes, shorter than a tag, is refused without an exception; the associated
        // data defaults to empty.
        QVERIFY(!cipher.open(nonce, tag.first(15)));
        // A failed open leaves the cipher usable.
        QCOMPARE(cipher.open(nonce, ciphertext + tag, aad).value(), plaintext);
    }

    void chachaPolyReusesContext() {
        // One instance used many times gives what a fresh instance gives each time.
        const QByteArray key(32, '\x42');
        ChaChaPoly reused(key);
        // Each round uses a different nonce byte and a different length, 1, 101, 201, 301 and 401
        // bytes, so no nonce repeats under the key.
        for (quint8 counter = 0; counter < 5; ++counter) {
            QByteArray nonce(12, '\0');
            nonce[11] = char(counter);
            const QByteArray plaintext = QByteArray(counter * 100 + 1, char('a' + counter));
            ChaChaPoly fresh(key);
            const QByteArray sealed = reused.seal(nonce, plaintext);
            QCOMPARE(sealed, fresh.seal(nonce, plaintext));
            // With no room requested, the output is the plaintext length plus tagSize.
            QCOMPARE(sealed.size(), plaintext.size() + ChaChaPoly::tagSize);
            QCOMPARE(reused.open(nonce, sealed).value(), plaintext);
        }
        // Empty plaintext: the tag alone.
        const QByteArray nonce(12, '\0');
        const QByteArray sealed = reused.seal(nonce, {});
        QCOMPARE(sealed.size(), ChaChaPoly::tagSize);
        QCOMPARE(reused.open(nonce, sealed).value(), QByteArray());
        // A 31-byte key is refused in the constructor.
        QVERIFY_THROWS_EXCEPTION(CryptoError, ChaChaPoly(QByteArray(31, 'k')));
    }

    void chachaPolySealsPieces() {
        // Pieces of any size, split inside ChaCha20 blocks, seal as one plaintext.
        ChaChaPoly cipher(range(0x80, 0x9f));
        const QByteArray nonce = hex("000000000000000000000007");
        // 70000 random bytes span many 64-byte ChaCha20 blocks and hold no repeating pattern that
        // could hide a misplaced piece.
        const QByteArray plaintext = randomBytes(70000);
        const QByteArray joined = cipher.seal(nonce, plaintext, {}, 4);
        // The pieces are 1, 0, 36, 65 and 69898 bytes, cut at offsets 1, 37 and 102, none a
        // multiple of 64; with the same 4 bytes of room the output must match the single seal byte
        // for byte.
        QCOMPARE(cipher.sealParts(nonce,
                                  {plaintext.first(1), QByteArrayView(), plaintext.sliced(1, 36),
                                   plaintext.sliced(37, 65), plaintext.sliced(102)},
                                  4),
                 joined);
        // The 4 bytes of room are dropped before opening.
        QCOMPARE(cipher.open(nonce, QByteArrayView(joined).sliced(4)).value(), plaintext);
    }

    void pbkdf2Vectors_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<int>("iterations");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("passwd/salt, 1 iteration")
            << QByteArray("passwd") << QByteArray("salt") << 1
            << hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179"
                   "b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
        // The 80000-iteration row is the slow one in this file.
        QTest::newRow("Password/NaCl, 80000 iterations")
            << QByteArray("Password") << QByteArray("NaCl") << 80000
            << hex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a12258"
                   "33549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    }

    void pbkdf2Vectors() {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(int, iterations);
        QFETCH(QByteArray, key);
        // The output length comes from the expected key's size.
        QCOMPARE(pbkdf2Sha256(password, salt, iterations, int(key.size())), key);
    }

    // The key is only 4 bytes, far shorter than the hash block.
    void hmacVector() {
        QCOMPARE(hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    }

    void constantTimeCompare() {
        QVERIFY(constantTimeEquals("", ""));
        QVERIFY(constantTimeEquals("secret", "secret"));
        QVERIFY(!constantTimeEquals("secret", "secreT"));
        QVERIFY(!constantTimeEquals("Secret", "secret"));
        // The explicit length keeps the trailing zero byte; inputs that differ only in length
        // compare unequal.
        QVERIFY(!constantTimeEquals("secret", QByteArray("secret\0", 7)));
        // An empty input equals only another empty input.
        QVERIFY(!constantTimeEquals("", "a"));
    }

    void base64Strict_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray("") << true << QByteArray("");
        QTest::newRow("no padding needed") << QByteArray("Zm9v") << true << QByteArray("foo");
        QTest::newRow("one pad") << QByteArray("Zm8=") << true << QByteArray("fo");
        QTest::newRow("two pads") << QByteArray("Zg==") << true << QByteArray("f");
        // Uses the two non-alphanumeric characters of the standard alphabet, which the url
        // alphabet row replaces.
        QTest::newRow("binary") << QByteArray("+/8=") << true << hex("fbff");
        QTest::newRow("missing padding") << QByteArray("Zm8") << false << QByteArray();
        QTest::newRow("missing both pads") << QByteArray("Zg") << false << QByteArray();
        QTest::newRow("url alphabet") << QByteArray("-_8=") << false << QByteArray();
        QTest::newRow("space inside") << QByteArray("Zm9v Zm9v") << false << QByteArray();
        QTest::newRow("line break") << QByteArray("Zm9v\n") << false << QByteArray();
        QTest::newRow("bad character") << QByteArray("Zm9!") << false << QByteArray();
        // Padding is allowed only at the very end, at most two characters, and never as the whole
        // text.
        QTest::newRow("padding inside") << QByteArray("Zg==Zg==") << false << QByteArray();
        QTest::newRow("too much padding") << QByteArray("Zg===") << false << QByteArray();
        QTest::newRow("lone padding") << QByteArray("====") << false << QByteArray();
    }

    void base64Strict() {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(QByteArray, bytes);
        const auto decoded = base64Decode(text);
        QCOMPARE(decoded.has_value(), valid);
        // Encoding the decoded bytes must give back the exact text, so only the canonical padded
        // form is accepted.
        if (valid) {
            QCOMPARE(*decoded, bytes);
            QCOMPARE(base64Encode(bytes), QString::fromLatin1(text));
        }
    }

    void randomBytesDiffer() {
        // A count of 0 gives an empty array.
        QCOMPARE(randomBytes(0).size(), 0);
        const QByteArray a = randomBytes(32);
        QCOMPARE(a.size(), 32);
        // Two 32-byte draws are compared; equal output would mean the source is not random.
        QVERIFY(a != randomBytes(32));
    }
};

// Runs the slots under a core application without a GUI; the moc include supplies the meta-object
// code for the Q_OBJECT class in this file.
QTEST_GUILESS_MAIN(TestCrypto)
#include "test_crypto.moc"
